import { useCallback, useEffect, useRef, useState } from "react";
import type { DaemonClient } from "../engine";
import type { UpgradeState } from "../routes/slots";
import type { AppStore, EngineEvent } from "../store";

export const UNFINISHED = "uv tool upgrade velmora didn't finish";

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** The upgrade state after the events of one job, in order; events of other jobs change nothing. */
export function applyUpgradeEvents(state: UpgradeState, events: readonly EngineEvent[]): UpgradeState {
  let s = state;
  for (const event of events) {
    if (s.kind !== "running") break;
    const payload = isObject(event.payload) ? event.payload : {};
    if (payload.job !== s.job) continue;
    if (event.kind === "job.progress") {
      const stage = typeof payload.stage === "string" ? payload.stage : typeof payload.text === "string" ? payload.text : null;
      s = { ...s, stage };
    } else if (event.kind === "job.done") {
      s = { kind: "done" };
    } else if (event.kind === "job.failed") {
      const error = isObject(payload.error) ? payload.error : {};
      const lines = Array.isArray(error.tail) ? error.tail.map((l) => String(l)) : [];
      const message = typeof error.message === "string" && error.message !== "" ? error.message : UNFINISHED;
      s = { kind: "failed", lines, message };
    }
  }
  return s;
}

/** Starts the engine's own upgrade and follows it through the event stream. */
export function useEngineUpgrade(client: DaemonClient, store: unknown) {
  const appStore = store as AppStore;
  const [state, setState] = useState<UpgradeState>({ kind: "idle" });
  const mark = useRef(0);
  // a dismissed or restarted job's late answer must not bring it back
  const generation = useRef(0);

  const start = useCallback(() => {
    const g = ++generation.current;
    // taken before the request, so that events the engine sends before its answer still count
    mark.current = appStore.getState().lastEventId;
    setState({ kind: "starting" });
    client.upgradeEngine().then(
      (answer) => {
        if (generation.current === g) setState({ kind: "running", job: String(answer?.job ?? ""), stage: null });
      },
      (e: unknown) => {
        if (generation.current === g) setState({ kind: "failed", lines: [], message: e instanceof Error ? e.message : String(e) });
      },
    );
  }, [client, appStore]);

  const dismiss = useCallback(() => {
    generation.current++;
    setState({ kind: "idle" });
  }, []);

  const job = state.kind === "running" ? state.job : null;
  useEffect(() => {
    if (job === null) return;
    const follow = () => {
      const fresh = appStore.getState().recent.filter((e) => e.id > mark.current);
      if (fresh.length === 0) return;
      mark.current = fresh[fresh.length - 1].id;
      setState((s) => (s.kind === "running" && s.job === job ? applyUpgradeEvents(s, fresh) : s));
    };
    follow();
    return appStore.subscribe(follow);
  }, [appStore, job]);

  return { state, start, dismiss };
}
