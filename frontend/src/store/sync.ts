import type { DaemonClient } from "../engine/client";
import type { StreamSocket } from "../bridge/relay";
import type { AppUpdates, UpdateStatus } from "../bridge/services";
import { coalesce } from "./coalesce";
import { EventStream } from "./events";
import type { AppStore } from "./store";

export interface SyncOptions {
  client: DaemonClient;
  store: AppStore;
  repo?: string | null;
  connect?: (address: string) => StreamSocket;
  backoff?: (attempt: number) => number;
}

export interface SyncLoop {
  stop(): void;
  refresh(): Promise<void>;
  idle(): Promise<void>;
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function startSync({ client, store, repo, connect, backoff }: SyncOptions): SyncLoop {
  const loads = coalesce(async () => {
    try {
      const [workspaces, inbox] = await Promise.all([client.snapshot(repo), client.inbox(repo)]);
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
      if (state === "open") void loads.run();
    },
    onMessage: (message) => {
      store.dispatch({ type: "stream", message });
      if (store.getState().stale) void loads.run();
    },
  });
  stream.start();
  return { stop: () => stream.stop(), refresh: loads.run, idle: loads.idle };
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
