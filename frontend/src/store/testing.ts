import { act, cleanup } from "@testing-library/react";
import { createStore, initialAppState, reduceApp, type AppStore } from ".";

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
  };
}
