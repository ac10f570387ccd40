import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { DaemonClient } from "../engine";
import { useAppState } from "../store";
import type { InstalledProvider } from "./catalogue";
import { useInstalls, type Installs } from "./installs";

export interface ProvidersValue {
  rows: InstalledProvider[] | null;
  error: string | null;
  reload: () => Promise<InstalledProvider[] | null>;
  installs: Installs;
  install: (provider: string) => void;
  turnOn: (provider: string, path: string) => Promise<void>;
  dismiss: (provider: string) => void;
  remove: (provider: string) => Promise<void>;
  signOut: (provider: string) => Promise<void>;
}

const resolved = () => Promise.resolve();

const defaults: ProvidersValue = {
  rows: null,
  error: null,
  reload: () => Promise.resolve(null),
  installs: {},
  install: () => {},
  turnOn: resolved,
  dismiss: () => {},
  remove: resolved,
  signOut: resolved,
};

const ProvidersContext = createContext<ProvidersValue | null>(null);

export function useProviders(): ProvidersValue {
  return useContext(ProvidersContext) ?? defaults;
}

export const POLL_MS = 60_000;

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** Reloads while the event stream is open or idle: on mount, each time it gets there, and on a timer. */
export function useReloadWhileConnected(reload: () => unknown, pollMs: number, active: boolean) {
  const connection = useAppState((s) => s.connection);
  const connected = connection === "open" || connection === "idle";
  useEffect(() => {
    if (active && connected) void reload();
  }, [active, connected, connection, reload]);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => void reload(), pollMs);
    return () => clearInterval(timer);
  }, [active, pollMs, reload]);
}

export function ProvidersProvider({
  client,
  pollMs = POLL_MS,
  children,
}: {
  client: DaemonClient | null;
  pollMs?: number;
  children?: ReactNode;
}) {
  if (!client) return <>{children}</>;
  return (
    <Providers client={client} pollMs={pollMs}>
      {children}
    </Providers>
  );
}

function Providers({ client, pollMs, children }: { client: DaemonClient; pollMs: number; children?: ReactNode }) {
  const [rows, setRows] = useState<InstalledProvider[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(0);
  const reloadRef = useRef<() => Promise<InstalledProvider[] | null>>(() => Promise.resolve(null));
  const onInstalled = useCallback(() => void reloadRef.current(), []);
  const { installs, start, forget, settle } = useInstalls(client, onInstalled);

  const reload = useCallback(async () => {
    const n = ++latest.current;
    try {
      const answer = (await client.providersInstalled()) as InstalledProvider[];
      if (latest.current !== n) return null;
      const list = Array.isArray(answer) ? answer : [];
      setRows(list);
      setError(null);
      settle();
      return list;
    } catch (e) {
      if (latest.current === n) setError(messageOf(e));
      return null;
    }
  }, [client, settle]);
  reloadRef.current = reload;

  useReloadWhileConnected(reload, pollMs, true);

  const turnOn = useCallback(
    async (provider: string, path: string) => {
      await client.pickProviderInstall(provider, path);
      await reload();
    },
    [client, reload],
  );
  const remove = useCallback(
    async (provider: string) => {
      await client.removeProvider(provider);
      await reload();
    },
    [client, reload],
  );
  const signOut = useCallback(
    async (provider: string) => {
      await client.signOutProvider(provider);
      await reload();
    },
    [client, reload],
  );

  const value = useMemo<ProvidersValue>(
    () => ({ rows, error, reload, installs, install: start, turnOn, dismiss: forget, remove, signOut }),
    [rows, error, reload, installs, start, turnOn, forget, remove, signOut],
  );
  return <ProvidersContext.Provider value={value}>{children}</ProvidersContext.Provider>;
}
