// Answering items from their cards: one action per item key at a time, a guard against answering an item
// that changed while the user decided, and the one-line note each card shows afterwards.

import { useCallback, useRef, useState } from "react";
import type { DaemonClient, JsonObject } from "../engine/client";
import { inboxItemId, inboxItemKey, sameAsShown, type InboxItem } from "./items";

export interface ItemNote {
  text: string;
  failed: boolean;
}

export const CHANGED_NOTE = "This changed while you decided; have another look.";

export function useInboxActions(client: DaemonClient, latestInbox: () => readonly InboxItem[], refresh: () => Promise<unknown>) {
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [hidden, setHidden] = useState<ReadonlySet<string>>(new Set());
  const [notes, setNotes] = useState<Readonly<Record<string, ItemNote>>>({});
  // Read and written synchronously, so that a second click before React renders is still seen.
  const inFlight = useRef(new Set<string>());

  const setNote = useCallback((key: string, note: ItemNote | null) => {
    setNotes((all) => {
      if (note === null) {
        if (!(key in all)) return all;
        const { [key]: _gone, ...rest } = all;
        return rest;
      }
      return { ...all, [key]: note };
    });
  }, []);

  const mark = useCallback((key: string, on: boolean) => {
    if (on) inFlight.current.add(key);
    else inFlight.current.delete(key);
    setBusy(new Set(inFlight.current));
  }, []);

  const run = useCallback(
    async (item: InboxItem, action: string, body: JsonObject) => {
      const key = inboxItemKey(item);
      if (inFlight.current.has(key)) return;
      setNote(key, null);
      const now = latestInbox().find((i) => inboxItemKey(i) === key);
      if (!now || !sameAsShown(now, item)) {
        setNote(key, { text: CHANGED_NOTE, failed: true });
        return;
      }
      mark(key, true);
      try {
        await client.inboxAction(inboxItemId(item), action, body);
        setHidden((h) => new Set(h).add(key));
        void refresh();
      } catch (e) {
        setNote(key, { text: e instanceof Error ? e.message : String(e), failed: true });
      } finally {
        mark(key, false);
      }
    },
    [client, latestInbox, refresh, setNote, mark],
  );

  const settle = useCallback(
    (item: InboxItem) => {
      const key = inboxItemKey(item);
      setNote(key, null);
      setHidden((h) => new Set(h).add(key));
    },
    [setNote],
  );

  const report = useCallback((item: InboxItem, text: string, failed: boolean) => setNote(inboxItemKey(item), { text, failed }), [setNote]);

  const clearHidden = useCallback(() => setHidden((h) => (h.size === 0 ? h : new Set())), []);

  return { busy, hidden, notes, run, settle, report, clearHidden };
}

export type InboxActions = ReturnType<typeof useInboxActions>;

/** When each item key was first shown, for the life of the page. */
const firstSeen = new Map<string, number>();

export function firstSeenAt(key: string, now = Date.now()): number {
  let at = firstSeen.get(key);
  if (at === undefined) {
    at = now;
    firstSeen.set(key, at);
  }
  return at;
}

/** Forgets the keys no longer in the inbox, so an item that comes back starts again at "just now". */
export function forgetGone(keys: ReadonlySet<string>): void {
  for (const key of [...firstSeen.keys()]) if (!keys.has(key)) firstSeen.delete(key);
}
