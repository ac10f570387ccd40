// Turns what newly needs the user into desktop notifications, and keeps the tray's count in step.
// It reads only what the store already holds, so it costs nothing between store changes.

import type { UpdateStatus } from "../bridge";
import { inboxCount } from "../model";
import { inboxItemKey, inboxKindTitle, type InboxItemLike } from "../inbox/items";

export interface Notifier {
  notify(title: string, body: string): void;
  count(n: number): void;
}

interface EventLike {
  id: number;
  kind: string;
  root_id?: string | null;
  agent_id?: string | null;
}

/** The part of the application state the watcher reads. */
export interface WatchedState {
  lastEventId: number;
  recent: readonly EventLike[];
  synced: boolean;
  inbox: readonly InboxItemLike[];
  appUpdate: UpdateStatus | null;
}

export interface WatchedStore<S extends WatchedState> {
  getState(): S;
  subscribe(listener: () => void): () => void;
}

export const PR_READY_TITLE = "Ready for a pull request";
const PR_READY_BODY = ": every milestone passed and nothing is running. Review its changes and open the PR.";

/** Starts watching; answers the function that stops. */
export function watchNotifications<S extends WatchedState>(store: WatchedStore<S>, notifier: Notifier): () => void {
  let seenKeys: Set<string> | null = null;
  let seenInbox: readonly InboxItemLike[] | null = null;
  let lastLooked = store.getState().lastEventId;
  let lastCount: number | null = null;

  const check = () => {
    const state = store.getState();
    if (state.lastEventId !== lastLooked) {
      for (const event of state.recent) {
        if (event.id > lastLooked && event.kind === "session.pr_ready") {
          notifier.notify(PR_READY_TITLE, `${event.root_id || event.agent_id || "a session"}${PR_READY_BODY}`);
        }
      }
      lastLooked = state.lastEventId;
    }
    if (!state.synced) return;
    if (state.inbox !== seenInbox) {
      const keys = new Set(state.inbox.map(inboxItemKey));
      if (seenKeys) {
        for (const item of state.inbox) {
          if (seenKeys.has(inboxItemKey(item))) continue;
          notifier.notify(inboxKindTitle(item), `${item.agent_id ? `${item.agent_id}: ` : ""}${item.reason ?? ""}`);
        }
      }
      seenKeys = keys;
      seenInbox = state.inbox;
    }
    const n = inboxCount(state);
    if (n !== lastCount) {
      lastCount = n;
      notifier.count(n);
    }
  };

  check();
  return store.subscribe(check);
}
