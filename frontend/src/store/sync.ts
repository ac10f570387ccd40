import type { DaemonClient } from "../engine/client";
import type { StreamSocket } from "../bridge/relay";
import type { AppUpdates, UpdateStatus } from "../bridge/services";
import { markStep } from "../frame/timeline";
import { coalesce } from "./coalesce";
import { EventStream } from "./events";
import type { AppStore } from "./store";

export interface SyncOptions {
  client: DaemonClient;
  store: AppStore;
  repo?: string | null;
  connect?: (address: string) => StreamSocket;
  backoff?: (attempt: number) => number;
  /** Which engine daemon answers (its pid), asked each time the stream opens. */
  engine?: () => Promise<{ pid: number }>;
}

export interface SyncLoop {
  stop(): void;
  refresh(): Promise<void>;
  idle(): Promise<void>;
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function startSync({ client, store, repo, connect, backoff, engine }: SyncOptions): SyncLoop {
  const loads = coalesce(async () => {
    try {
      const [workspaces, inbox] = await Promise.all([client.snapshot(repo), client.inbox(repo)]);
      markStep("snapshot");
      store.dispatch({
        type: "snapshot",
        workspaces: Array.isArray(workspaces) ? workspaces : [],
        inbox: Array.isArray(inbox) ? inbox : [],
      });
    } catch (e) {
      store.dispatch({ type: "error", message: messageOf(e) });
    }
  });
  const stream = new EventStream({
    url: (since) => client.eventsUrl(since, repo),
    token: client.token,
    since: store.getState().lastEventId,
    connect,
    backoff,
    onState: (state) => {
      store.dispatch({ type: "connection", state });
      if (state !== "open") return;
      markStep("stream");
      void loads.run();
      if (engine) void checkEngine();
    },
    onMessage: (message) => {
      store.dispatch({ type: "stream", message });
      if (store.getState().stale) void loads.run();
    },
  });
  // A daemon that was replaced (a new pid) counts its event ids afresh: the page's mark means nothing to
  // it, so the page forgets it, reads everything again and reopens the stream from the start.
  let pid: number | null = null;
  let stopped = false;
  const checkEngine = async () => {
    let info: { pid: number };
    try {
      info = await engine!();
    } catch {
      return; // an engine that cannot be reached now is asked again on the next open
    }
    if (stopped || typeof info?.pid !== "number") return;
    const before = pid;
    pid = info.pid;
    if (before === null || before === info.pid) return;
    store.dispatch({ type: "stream", message: { type: "resnapshot" } });
    void loads.run();
    stream.restart();
  };
  stream.start();
  return {
    stop: () => {
      stopped = true;
      stream.stop();
    },
    refresh: loads.run,
    idle: loads.idle,
  };
}

export function followAppUpdates(store: AppStore, appUpdates: AppUpdates): () => void {
  let stopped = false;
  let heard = false;
  let remove: (() => void) | null = null;
  appUpdates
    .watch((status: UpdateStatus) => {
      heard = true;
      store.dispatch({ type: "app_update", status });
    })
    .then((unlisten) => {
      if (stopped) {
        safely(unlisten);
        return;
      }
      remove = unlisten;
      return appUpdates.status().then((status) => {
        // an event that came meanwhile is newer than this read
        if (!heard && !stopped) store.dispatch({ type: "app_update", status });
      });
    })
    .catch(() => {});
  return () => {
    stopped = true;
    if (remove) safely(remove);
    remove = null;
  };
}

function safely(f: () => void): void {
  try {
    f();
  } catch {
    // stopping a listener that is already gone
  }
}
