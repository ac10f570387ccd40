import { act, cleanup, render } from "@testing-library/react";
import { StrictMode, type ReactNode } from "react";
import { DaemonContext, type DaemonClient } from "../engine";
import { createStore, initialAppState, reduceApp, SessionsProvider, StoreContext, type AppStore } from ".";

/**
 * A fresh application store for each test of a file, and the stream events a test feeds it. Call once at
 * the top of a test file; `store` names the current test's store.
 */
export function storeForEachTest() {
  let store: AppStore = createStore(reduceApp, initialAppState);
  let nextId = 0;
  beforeEach(() => {
    store = createStore(reduceApp, initialAppState);
    nextId = 0;
  });
  afterEach(cleanup);
  return {
    get store() {
      return store;
    },
    event(kind: string, payload: Record<string, unknown>) {
      act(() => store.dispatch({ type: "stream", message: { type: "event", id: ++nextId, kind, payload } }));
    },
    settle: () => act(async () => {}),
    /** Renders a screen as the application does: strict, over this test's store, the engine and its session list. */
    render(ui: ReactNode, client: DaemonClient) {
      return render(
        <StrictMode>
          <StoreContext.Provider value={store}>
            <DaemonContext.Provider value={client}>
              <SessionsProvider client={client}>{ui}</SessionsProvider>
            </DaemonContext.Provider>
          </StoreContext.Provider>
        </StrictMode>,
      );
    },
  };
}
