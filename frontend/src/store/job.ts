import { useCallback, useContext, useEffect, useRef, useState } from "react";
import type { EngineEvent } from "./state";
import { StoreContext } from "./store";

export interface Job {
  label: string;
  status: "starting" | "running" | "done" | "failed";
  id?: string;
  progress: string[];
  result?: unknown;
  error?: string;
}

function progressLine(payload: Record<string, unknown>): string | null {
  for (const key of ["text", "url", "line"]) {
    if (typeof payload[key] === "string") return payload[key] as string;
  }
  return null;
}

function failureMessage(payload: Record<string, unknown>): string {
  const error = payload.error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return "the job failed";
}

export function useJob() {
  const store = useContext(StoreContext);
  if (!store) throw new Error("useJob needs a <StoreContext.Provider>");
  const [job, setJob] = useState<Job | null>(null);
  const mark = useRef(0);
  const onDone = useRef<((result: unknown) => void) | undefined>(undefined);
  // each start gets a number, so that the answer of a forgotten or replaced job changes nothing
  const generation = useRef(0);

  const start = useCallback(
    (label: string, run: () => Promise<{ job: string } | undefined | null>, done?: (result: unknown) => void) => {
      const g = ++generation.current;
      mark.current = store.getState().lastEventId;
      onDone.current = done;
      setJob({ label, status: "starting", progress: [] });
      let answer: Promise<{ job: string } | undefined | null>;
      try {
        answer = Promise.resolve(run());
      } catch (e) {
        answer = Promise.reject(e);
      }
      answer.then(
        (a) => {
          if (generation.current === g) setJob({ label, status: "running", id: a?.job, progress: [] });
        },
        (e: unknown) => {
          if (generation.current === g)
            setJob({ label, status: "failed", progress: [], error: e instanceof Error ? e.message : String(e) });
        },
      );
    },
    [store],
  );

  const clear = useCallback(() => {
    generation.current++;
    setJob(null);
  }, []);

  const running = job?.status === "running" ? job.id : undefined;
  useEffect(() => {
    if (running === undefined) return;
    const check = () => {
      // The store forgot every id (the engine counts afresh): whatever comes now is after the mark.
      if (store.getState().lastEventId < mark.current) mark.current = 0;
      const fresh = store.getState().recent.filter((e: EngineEvent) => e.id > mark.current);
      if (fresh.length === 0) return;
      mark.current = fresh[fresh.length - 1].id;
      for (const event of fresh) {
        const payload = (event.payload ?? {}) as Record<string, unknown>;
        if (payload.job !== running) continue;
        if (event.kind === "job.progress") {
          const line = progressLine(payload);
          if (line !== null)
            setJob((j) => (j && j.id === running && j.status === "running" ? { ...j, progress: [...j.progress, line] } : j));
        } else if (event.kind === "job.done") {
          setJob((j) => (j && j.id === running ? { ...j, status: "done", result: payload.result } : j));
          onDone.current?.(payload.result);
          return;
        } else if (event.kind === "job.failed") {
          setJob((j) => (j && j.id === running ? { ...j, status: "failed", error: failureMessage(payload) } : j));
          return;
        }
      }
    };
    check();
    return store.subscribe(check);
  }, [store, running]);

  const busy = job?.status === "starting" || job?.status === "running";
  return { job, busy, start, clear };
}
