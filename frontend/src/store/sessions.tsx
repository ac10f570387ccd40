import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { DaemonError, type DaemonClient, type RepoRecord, type SessionRecord } from "../engine/client";
import { missingAncestors, sameShapeChanges, type HiddenParents } from "../model/tree";
import type { WorkspaceRecord } from "../engine/client";
import { markStep } from "../frame/timeline";
import { coalesce } from "./coalesce";
import { initialAppState } from "./state";
import { StoreContext, type AppStore } from "./store";

export type SessionRoute = { screen: "session"; root: string; repo: string; agent: string } | { screen: "inbox" };

export interface SessionsValue {
  repos: RepoRecord[] | null;
  sessions: Record<string, SessionRecord[]>;
  error: string | null;
  reload: () => Promise<void>;
  repoOf: (id: string) => string | null;
  find: (id: string) => SessionRecord | null;
  hidden: HiddenParents;
  close: (id: string) => Promise<void>;
  closeError: string | null;
  rename: (id: string, name: string) => Promise<void>;
  after: (id: string) => SessionRoute;
}

const SessionsContext = createContext<SessionsValue | null>(null);

// Both come from the engine's JSON answers, so their texts compare them whole.
const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// Subscribes to a store when there is one; a provider without a store only loads on mount and on request.
function useStoreValue<T>(store: AppStore | null, select: (s: typeof initialAppState) => T): T {
  const [value, setValue] = useState(() => select(store?.getState() ?? initialAppState));
  const selectRef = useRef(select);
  selectRef.current = select;
  useEffect(() => {
    if (!store) return;
    const update = () => setValue(selectRef.current(store.getState()));
    update();
    return store.subscribe(update);
  }, [store]);
  return value;
}

/** The session to show after `id` goes: its neighbour in the list of running sessions, else the inbox. */
export function sessionAfter(
  repos: readonly RepoRecord[] | null,
  sessions: Readonly<Record<string, readonly SessionRecord[]>>,
  id: string,
): SessionRoute {
  const all: { root: string; repo: string }[] = [];
  for (const repo of repos ?? []) {
    for (const s of sessions[repo.repo_root] ?? []) {
      if (s.status === "paused" || s.status === "failed") continue;
      all.push({ root: s.id, repo: repo.repo_root });
    }
  }
  const at = all.findIndex((s) => s.root === id);
  const rest = all.filter((s) => s.root !== id);
  let next: { root: string; repo: string } | undefined;
  if (at < 0) next = rest[0];
  else next = rest[at] ?? rest[at - 1];
  if (!next) return { screen: "inbox" };
  return { screen: "session", root: next.root, repo: next.repo, agent: next.root };
}

export function SessionsProvider({ client, children }: { client?: DaemonClient | null; children?: ReactNode }) {
  const store = useContext(StoreContext);
  const [repos, setRepos] = useState<RepoRecord[] | null>(null);
  const [loaded, setLoaded] = useState<Record<string, SessionRecord[]>>({});
  const [error, setError] = useState<string | null>(null);
  const [closeError, setCloseError] = useState<string | null>(null);
  const [hidden, setHidden] = useState<HiddenParents>({});
  // closed ids → the generation current when the engine confirmed the close (Infinity while it is pending)
  const [closing, setClosing] = useState<ReadonlyMap<string, number>>(new Map());
  const closingRef = useRef(closing);
  const generation = useRef(0);

  const updateClosing = useCallback((change: (m: Map<string, number>) => void) => {
    const next = new Map(closingRef.current);
    change(next);
    closingRef.current = next;
    setClosing(next);
  }, []);

  const loads = useMemo(
    () =>
      coalesce(async () => {
        if (!client) return;
        const g = ++generation.current;
        try {
          const list = await client.repos();
          const repoList = Array.isArray(list) ? list : [];
          const answers = await Promise.all(repoList.map((r) => client.sessions(r.repo_root)));
          if (g !== generation.current) return;
          const byRoot: Record<string, SessionRecord[]> = {};
          repoList.forEach((r, i) => (byRoot[r.repo_root] = Array.isArray(answers[i]) ? answers[i] : []));
          // An answer like the last keeps the lists the page holds, so that the sidebar and every other
          // reader of the sessions redraw only when a session changed, not at each reload.
          markStep("sessions");
          setRepos((old) => (sameJson(old, repoList) ? old : repoList));
          setLoaded((old) => (sameJson(old, byRoot) ? old : byRoot));
          setError(null);
          const released = [...closingRef.current].filter(([, at]) => at < g);
          if (released.length > 0) updateClosing((m) => released.forEach(([id]) => m.delete(id)));
        } catch (e) {
          if (g === generation.current) setError(messageOf(e));
        }
      }),
    [client, updateClosing],
  );
  const reload = loads.run;

  const lastEventId = useStoreValue(store, (s) => s.lastEventId);
  const connection = useStoreValue(store, (s) => s.connection);
  const stale = useStoreValue(store, (s) => s.stale);
  const alive = useStoreValue(store, (s) => s.alive);
  const workspaces = useStoreValue(store, (s) => s.workspaces);

  const sessions = useMemo(() => {
    const out: Record<string, SessionRecord[]> = {};
    for (const [root, list] of Object.entries(loaded)) out[root] = list.filter((s) => !closing.has(s.id));
    return out;
  }, [loaded, closing]);

  const livenessKey = useMemo(
    () =>
      Object.values(loaded)
        .flat()
        .map((s) => `${s.id}:${s.id in alive ? String(alive[s.id]) : "?"}`)
        .join(","),
    [loaded, alive],
  );

  useEffect(() => {
    void reload();
  }, [reload, lastEventId, connection, stale, livenessKey]);

  // An event that changes agents within their workspaces leaves every parent link as it was: only a new
  // shape of the workspaces (or new hidden parents) can leave other parents unknown, and only then are the
  // answers of an earlier look-up out of date. A look-up that failed for some agent is made again at the next change.
  const lookup = useRef<{
    client: DaemonClient;
    workspaces: readonly WorkspaceRecord[];
    hidden: HiddenParents;
    live: boolean;
    failed: boolean;
  } | null>(null);
  useEffect(() => {
    if (!client) return;
    const before = lookup.current;
    const same = before?.client === client && before.hidden === hidden && !before.failed;
    if (before && same && sameShapeChanges(before.workspaces, workspaces) !== null) {
      before.workspaces = workspaces;
      return;
    }
    if (before) before.live = false;
    const mine = { client, workspaces, hidden, live: true, failed: false };
    lookup.current = mine;
    const ids = missingAncestors(workspaces, hidden);
    if (ids.length === 0) return;
    void Promise.all(
      ids.map((id) =>
        client.agent(id).then(
          (agent) => [id, agent?.parent_id ?? null] as const,
          (e: unknown) => (e instanceof DaemonError && e.code === "not_found" ? ([id, null] as const) : null),
        ),
      ),
    ).then((answers) => {
      if (!mine.live) return;
      const found = answers.filter((a): a is readonly [string, string | null] => a !== null);
      mine.failed = found.length < answers.length;
      if (found.length > 0) setHidden((h) => ({ ...h, ...Object.fromEntries(found) }));
    });
  }, [client, workspaces, hidden]);
  useEffect(
    () => () => {
      if (lookup.current) lookup.current.live = false;
      lookup.current = null;
    },
    [],
  );

  const close = useCallback(
    async (id: string) => {
      setCloseError(null);
      updateClosing((m) => m.set(id, Infinity));
      try {
        if (!client) throw new Error("no engine");
        await client.closeSession(id);
      } catch (e) {
        updateClosing((m) => m.delete(id));
        setCloseError(`Couldn't close ${id}: ${messageOf(e)}`);
        return;
      }
      updateClosing((m) => m.set(id, generation.current));
      await reload();
    },
    [client, reload, updateClosing],
  );

  const rename = useCallback(
    async (id: string, name: string) => {
      if (!client) return;
      await client.renameSession(id, name);
      await reload();
    },
    [client, reload],
  );

  const value = useMemo<SessionsValue>(() => {
    const repoOf = (id: string) => {
      for (const [root, list] of Object.entries(sessions)) if (list.some((s) => s.id === id)) return root;
      return null;
    };
    const find = (id: string) => {
      for (const list of Object.values(sessions)) {
        const s = list.find((x) => x.id === id);
        if (s) return s;
      }
      return null;
    };
    return {
      repos,
      sessions,
      error,
      reload,
      repoOf,
      find,
      hidden,
      close,
      closeError,
      rename,
      after: (id: string) => sessionAfter(repos, sessions, id),
    };
  }, [repos, sessions, error, reload, hidden, close, closeError, rename]);

  return <SessionsContext.Provider value={value}>{children}</SessionsContext.Provider>;
}

export function useSessions(): SessionsValue {
  const value = useContext(SessionsContext);
  if (!value) throw new Error("useSessions needs a <SessionsProvider>");
  return value;
}

/** The provider's value where there is one: for parts that also live outside it. */
export function useOptionalSessions(): SessionsValue | null {
  return useContext(SessionsContext);
}

/** Closing a session from its screen: first move to the session shown after it, then close it. */
export function useCloseSession(navigate?: ((route: SessionRoute) => void) | null): ((id: string) => void) | undefined {
  const value = useContext(SessionsContext);
  if (!value || !navigate) return undefined;
  return (id: string) => {
    navigate(value.after(id));
    void value.close(id);
  };
}
