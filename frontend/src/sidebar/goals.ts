import { useEffect, useMemo, useRef, useState } from "react";
import type { DaemonClient } from "../engine/client";
import { goalEventRelevant, goalPhase, UNKNOWN_READINESS, type Goal } from "../goal";
import { coalesce } from "../store/coalesce";
import type { AppStore } from "../store/store";

/** What a row needs of its session's goal: whether it is done, absent, or anything else. */
export type GoalState = "unknown" | "none" | "done" | "open";

export function goalState(goal: Goal | null | undefined): GoalState {
  if (goal === undefined) return "unknown";
  if (goal === null) return "none";
  return goalPhase(goal, UNKNOWN_READINESS).phase === "done" ? "done" : "open";
}

const CONCURRENCY = 8;

/**
 * The goals of every listed session, for their rows, as one book: a relevant event refetches its
 * session's goal, a stale store after missed events all of them; the refetches wanted while a round runs
 * make at most one more round, and each round updates the rows once.
 */
export function useSessionGoals(
  client: DaemonClient | null,
  sessions: readonly { root: string; repo: string }[],
  store: AppStore | null,
): ReadonlyMap<string, GoalState> {
  const [states, setStates] = useState<ReadonlyMap<string, GoalState>>(new Map());
  const repos = useRef(new Map<string, string>());
  const dirty = useRef(new Set<string>());
  const life = useRef({ active: false });

  const rounds = useMemo(() => {
    if (!client) return null;
    return coalesce(async () => {
      const batch = [...dirty.current].filter((root) => repos.current.has(root));
      dirty.current.clear();
      if (batch.length === 0) return;
      const found = new Map<string, GoalState>();
      let next = 0;
      const worker = async () => {
        while (next < batch.length) {
          const root = batch[next++];
          try {
            const goal = (await client.goal(repos.current.get(root), root)) as Goal | null | undefined;
            found.set(root, goalState(goal ?? null));
          } catch {
            // a failed load keeps what the row shows
          }
        }
      };
      await Promise.all(Array.from({ length: Math.min(CONCURRENCY, batch.length) }, worker));
      if (!life.current.active || found.size === 0) return;
      setStates((old) => {
        let changed = false;
        for (const [root, state] of found) if (old.get(root) !== state) changed = true;
        if (!changed) return old;
        const merged = new Map(old);
        for (const [root, state] of found) merged.set(root, state);
        return merged;
      });
    });
  }, [client]);

  useEffect(() => {
    life.current.active = true;
    return () => {
      life.current.active = false;
    };
  }, []);

  // Sessions that join the list are asked for; those that leave are forgotten.
  const key = sessions.map((s) => `${s.repo}\n${s.root}`).join("\n");
  useEffect(() => {
    const now = new Map(sessions.map((s) => [s.root, s.repo]));
    let added = false;
    for (const [root, repo] of now) {
      if (repos.current.get(root) !== repo) {
        dirty.current.add(root);
        added = true;
      }
    }
    repos.current = now;
    if (added) void rounds?.run();
    // the key stands for the list's content
  }, [key, rounds]);

  // Every goal again only when events may have been missed: a stale store whose events this book saw one
  // by one has nothing more to tell about goals than those events did, and re-reading all of them at each
  // turn costs a request per session while events stream in.
  useEffect(() => {
    if (!store || !rounds) return;
    let seen = store.getState().lastEventId;
    let stale = store.getState().stale;
    let missed = false;
    return store.subscribe(() => {
      const s = store.getState();
      let want = false;
      if (s.lastEventId !== seen) {
        const since = seen;
        seen = s.lastEventId;
        const fresh = s.recent.filter((e) => e.id > since);
        // ids that went back (the engine started over) or skipped some: events never reached this book
        if (s.lastEventId < since || fresh.length === 0 || fresh[0].id !== since + 1) missed = true;
        for (const e of fresh) {
          if (e.root_id === null || e.root_id === undefined) {
            if (goalEventRelevant(e, "")) {
              for (const root of repos.current.keys()) dirty.current.add(root);
              want = true;
            }
          } else if (repos.current.has(e.root_id) && goalEventRelevant(e, e.root_id)) {
            dirty.current.add(e.root_id);
            want = true;
          }
        }
      }
      // an engine that started over leaves the store with no event at all
      if (s.stale && !stale && (missed || s.lastEventId === 0)) {
        missed = false;
        for (const root of repos.current.keys()) dirty.current.add(root);
        want = true;
      }
      stale = s.stale;
      if (want) void rounds.run();
    });
  }, [store, rounds]);

  return states;
}
