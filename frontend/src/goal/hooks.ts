import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { DaemonClient } from "../engine/client";
import { coalesce } from "../store/coalesce";
import type { EngineEvent } from "../store/state";
import type { AppStore } from "../store/store";
import {
  goalEventRelevant,
  readinessEventRelevant,
  readinessOf,
  UNKNOWN_READINESS,
  type Goal,
  type Readiness,
} from "./model";

/** The slots hand the store down untyped; anything without the store's shape counts as no store. */
export function asStore(store: unknown): AppStore | null {
  if (typeof store !== "object" || store === null) return null;
  const s = store as Partial<AppStore>;
  return typeof s.getState === "function" && typeof s.subscribe === "function" ? (store as AppStore) : null;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const resolved = () => Promise.resolve();

/**
 * Calls `reload` when an event that `relevant` picks reaches the store's recent events, and each time
 * the store turns stale. Only events newer than the last one looked at count.
 */
export function useFollowStore(store: AppStore | null, reload: (() => unknown) | null, relevant: (e: EngineEvent) => boolean) {
  const relevantRef = useRef(relevant);
  relevantRef.current = relevant;
  const reloadRef = useRef(reload);
  reloadRef.current = reload;
  useEffect(() => {
    if (!store) return;
    let seen = store.getState().lastEventId;
    let stale = store.getState().stale;
    return store.subscribe(() => {
      const s = store.getState();
      let again = s.stale && !stale;
      stale = s.stale;
      if (s.lastEventId !== seen) {
        const since = seen;
        seen = s.lastEventId;
        if (!again) again = s.recent.some((e) => e.id > since && relevantRef.current(e));
      }
      if (again) reloadRef.current?.();
    });
  }, [store]);
}

interface Loaded<T> {
  value: T | undefined;
  error: string | null;
  from: unknown;
}

/**
 * One value the page follows from the engine: fetched at start and again on relevant events or a stale
 * store. Loads are coalesced (one running, at most one queued); an answer that comes after the fetcher
 * changed, or after the component went, is dropped. A failure keeps the last value.
 */
export function useFollowedValue<T>(
  store: AppStore | null,
  fetcher: (() => Promise<T>) | null,
  relevant: (e: EngineEvent) => boolean,
): { value: T | undefined; error: string | null; reload: () => Promise<void> } {
  const [loaded, setLoaded] = useState<Loaded<T>>({ value: undefined, error: null, from: null });
  const runner = useMemo(() => {
    if (!fetcher) return null;
    const life = { active: false };
    const loads = coalesce(async () => {
      if (!life.active) return;
      try {
        const value = await fetcher();
        if (life.active) setLoaded({ value, error: null, from: fetcher });
      } catch (e) {
        if (life.active)
          setLoaded((l) => ({ value: l.from === fetcher ? l.value : undefined, error: messageOf(e), from: fetcher }));
      }
    });
    return { life, run: loads.run };
  }, [fetcher]);
  useEffect(() => {
    if (!runner) return;
    runner.life.active = true;
    void runner.run();
    return () => {
      runner.life.active = false;
    };
  }, [runner]);
  useFollowStore(store, runner?.run ?? null, relevant);
  const mine = loaded.from === fetcher;
  return { value: mine ? loaded.value : undefined, error: mine ? loaded.error : null, reload: runner?.run ?? resolved };
}

/** The goal record with its load error and a reload, for the goal panel. */
export function useGoalRecord(client: DaemonClient | null, repo: string | null | undefined, root: string, store: unknown) {
  const fetcher = useMemo(
    () => (client ? () => client.goal(repo, root).then((g) => (g ?? null) as Goal | null) : null),
    [client, repo, root],
  );
  const relevant = useCallback((e: EngineEvent) => goalEventRelevant(e, root), [root]);
  const { value, error, reload } = useFollowedValue(asStore(store), fetcher, relevant);
  return { goal: value, error, reload };
}

/** The session's goal: undefined while the first answer is awaited, null when it has none. */
export function useGoal(client: DaemonClient | null, repo: string | null | undefined, root: string, store: unknown): Goal | null | undefined {
  return useGoalRecord(client, repo, root, store).goal;
}

export function useReadiness(client: DaemonClient | null, root: string, store: unknown): Readiness & { reload: () => Promise<void> } {
  const fetcher = useMemo(
    () => (client ? () => client.prReadiness(root).then(readinessOf, () => UNKNOWN_READINESS) : null),
    [client, root],
  );
  const relevant = useCallback((e: EngineEvent) => readinessEventRelevant(e, root), [root]);
  const { value, reload } = useFollowedValue(asStore(store), fetcher, relevant);
  return useMemo(() => ({ ...(value ?? UNKNOWN_READINESS), reload }), [value, reload]);
}
