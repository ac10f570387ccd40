import { useCallback, useContext, useEffect, useRef, useState } from "react";
import type { DaemonClient } from "../engine";
import { StoreContext, type EngineEvent } from "../store";
import type { InstallEntry } from "./catalogue";

// A provider install is an engine job. Its events can reach the store before the request that
// started it has answered with the job's id, so events that match no known job are held while some
// install still waits for its id, and applied once the id is known.

interface Token {
  job?: string;
}

export type Installs = Record<string, InstallEntry>;

function progressLine(payload: Record<string, unknown>): string | null {
  if (typeof payload.line === "string") return payload.line;
  if (typeof payload.text === "string") return payload.text;
  return null;
}

function failure(payload: Record<string, unknown>): string {
  const error = payload.error as { message?: unknown } | null | undefined;
  return error && typeof error.message === "string" ? error.message : "the installer failed";
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function useInstalls(client: DaemonClient | null, onDone?: (provider: string) => void) {
  const store = useContext(StoreContext);
  if (!store) throw new Error("useInstalls needs a <StoreContext.Provider>");
  const [installs, setInstalls] = useState<Installs>({});
  const entries = useRef<Installs>({});
  const pending = useRef(new Map<string, Token>());
  const lastSeen = useRef(0);
  const buffer = useRef<EngineEvent[]>([]);
  const done = useRef(onDone);
  done.current = onDone;

  const commit = useCallback((next: Installs) => {
    entries.current = next;
    setInstalls(next);
  }, []);

  const update = useCallback(
    (provider: string, change: (entry: InstallEntry) => InstallEntry | null) => {
      const entry = entries.current[provider];
      if (!entry) return;
      const next = { ...entries.current };
      const changed = change(entry);
      if (changed) next[provider] = changed;
      else delete next[provider];
      commit(next);
    },
    [commit],
  );

  const someoneWaits = () => [...pending.current.values()].some((t) => t.job === undefined);
  const dropBufferIfNoneWaits = () => {
    if (!someoneWaits()) buffer.current = [];
  };

  const apply = useCallback(
    (provider: string, event: EngineEvent) => {
      const payload = (event.payload ?? {}) as Record<string, unknown>;
      if (event.kind === "job.progress") {
        const line = progressLine(payload);
        if (line !== null) update(provider, (e) => ({ ...e, lines: [...e.lines, line] }));
      } else if (event.kind === "job.done") {
        pending.current.delete(provider);
        if (!entries.current[provider]) return;
        update(provider, (e) => ({ ...e, status: "done" }));
        done.current?.(provider);
      } else if (event.kind === "job.failed") {
        pending.current.delete(provider);
        update(provider, (e) => ({ ...e, status: "failed", error: failure(payload) }));
      }
    },
    [update],
  );

  const scan = useCallback(() => {
    if (pending.current.size === 0) return;
    const fresh = store.getState().recent.filter((e) => e.id > lastSeen.current);
    if (fresh.length === 0) return;
    lastSeen.current = fresh[fresh.length - 1].id;
    for (const event of fresh) {
      const payload = event.payload as Record<string, unknown> | undefined;
      if (!event.kind.startsWith("job.") || typeof payload?.job !== "string") continue;
      const owner = [...pending.current].find(([, t]) => t.job === payload.job);
      if (owner) apply(owner[0], event);
      else if (someoneWaits()) buffer.current.push(event);
    }
  }, [store, apply]);

  useEffect(() => store.subscribe(scan), [store, scan]);

  const start = useCallback(
    (provider: string) => {
      if (!client) return;
      if (pending.current.size === 0) lastSeen.current = store.getState().lastEventId;
      const token: Token = {};
      pending.current.set(provider, token);
      commit({ ...entries.current, [provider]: { status: "starting", lines: [] } });
      client.installProvider(provider).then(
        (answer) => {
          if (pending.current.get(provider) === token) {
            scan();
            const job = answer.job;
            token.job = job;
            commit({ ...entries.current, [provider]: { status: "running", lines: [], job } });
            const mine = buffer.current.filter((e) => (e.payload as Record<string, unknown>).job === job);
            buffer.current = buffer.current.filter((e) => !mine.includes(e));
            for (const event of mine) {
              if (pending.current.get(provider) !== token) break;
              apply(provider, event);
            }
          }
          dropBufferIfNoneWaits();
        },
        (e: unknown) => {
          if (pending.current.get(provider) === token) {
            pending.current.delete(provider);
            commit({ ...entries.current, [provider]: { status: "failed", lines: [], error: messageOf(e) } });
          }
          dropBufferIfNoneWaits();
        },
      );
    },
    [client, store, commit, scan, apply],
  );

  const forget = useCallback(
    (provider: string) => {
      pending.current.delete(provider);
      if (entries.current[provider]) {
        const next = { ...entries.current };
        delete next[provider];
        commit(next);
      }
      dropBufferIfNoneWaits();
    },
    [commit],
  );

  const settle = useCallback(() => {
    const kept = Object.entries(entries.current).filter(([, e]) => e.status !== "done");
    if (kept.length !== Object.keys(entries.current).length) commit(Object.fromEntries(kept));
  }, [commit]);

  return { installs, start, forget, settle };
}
