import { useCallback, useContext, useEffect, useRef, useState } from "react";
import type { DaemonClient } from "../engine";
import { StoreContext, type EngineEvent } from "../store";

export interface Readiness {
  state: "ready" | "not_ready" | "unknown";
  reasons: string[];
  pr: { url?: string; [field: string]: unknown } | null;
}

const UNKNOWN: Readiness = { state: "unknown", reasons: [], pr: null };

function relevant(e: EngineEvent, root: string): boolean {
  if (!(e.root_id == null || e.root_id === root || e.agent_id === root)) return false;
  if (e.kind.startsWith("session.pr") || e.kind.startsWith("autopilot.") || e.kind === "session.edited") return true;
  const kind = (e.payload as { job_kind?: unknown } | undefined)?.job_kind;
  return (e.kind === "job.done" || e.kind === "job.failed") && (kind === "session.pr" || kind === "goal.check");
}

/** The session's pull-request readiness, fetched again on the events that can change it. */
export function useSessionReadiness(client: DaemonClient, root: string): Readiness & { reload: () => Promise<void> } {
  const store = useContext(StoreContext);
  const [value, setValue] = useState<Readiness>(UNKNOWN);
  const generation = useRef(0);
  const reload = useCallback(async () => {
    const g = ++generation.current;
    try {
      const a = await client.prReadiness(root);
      if (g !== generation.current) return;
      const pr = a.pr && typeof a.pr === "object" ? (a.pr as Readiness["pr"]) : null;
      setValue({ state: a.ready ? "ready" : "not_ready", reasons: Array.isArray(a.reasons) ? a.reasons.map(String) : [], pr });
    } catch {
      if (g === generation.current) setValue(UNKNOWN);
    }
  }, [client, root]);

  useEffect(() => {
    setValue(UNKNOWN);
    void reload();
    if (!store) return;
    let seen = store.getState().lastEventId;
    let stale = store.getState().stale;
    const unsubscribe = store.subscribe(() => {
      const s = store.getState();
      if (s.stale && !stale) void reload();
      stale = s.stale;
      if (s.lastEventId < seen) seen = 0;
      if (s.lastEventId === seen) return;
      const fresh = s.recent.filter((e) => e.id > seen);
      seen = s.lastEventId;
      if (fresh.some((e) => relevant(e, root))) void reload();
    });
    return () => {
      generation.current++;
      unsubscribe();
    };
  }, [store, reload, root]);

  return { ...value, reload };
}
