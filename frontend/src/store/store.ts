import { createContext, useCallback, useContext, useSyncExternalStore } from "react";
import type { AppAction, AppState } from "./state";

export interface Store<S, A> {
  getState(): S;
  dispatch(action: A): void;
  subscribe(listener: () => void): () => void;
}

export type AppStore = Store<AppState, AppAction>;

export function createStore<S, A>(reducer: (state: S, action: A) => S, start: S): Store<S, A> {
  let state = start;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    dispatch(action) {
      const next = reducer(state, action);
      if (next === state) return;
      state = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      // a wrapper per subscription, so that one function subscribed twice needs two unsubscribes
      const entry = () => listener();
      listeners.add(entry);
      return () => void listeners.delete(entry);
    },
  };
}

export const StoreContext = createContext<AppStore | null>(null);

export function useStore(): AppStore {
  const store = useContext(StoreContext);
  if (!store) throw new Error("useStore needs a <StoreContext.Provider>");
  return store;
}

export function useAppState<T>(selector: (state: AppState) => T): T {
  const store = useContext(StoreContext);
  if (!store) throw new Error("useAppState needs a <StoreContext.Provider>");
  const read = useCallback(() => selector(store.getState()), [store, selector]);
  return useSyncExternalStore(store.subscribe, read, read);
}
