import { createContext, useCallback, useContext, useMemo, useRef, useState, type ReactNode } from "react";
import type { DaemonClient } from "../engine";
import { POLL_MS, useReloadWhileConnected } from "./ProvidersContext";
import type { Usage } from "./usage";

export interface UsageValue {
  usage: Usage | null;
  error: string | null;
  reload: () => Promise<void>;
}

const defaults: UsageValue = { usage: null, error: null, reload: () => Promise.resolve() };

const UsageContext = createContext<UsageValue | null>(null);

export function useUsage(): UsageValue {
  return useContext(UsageContext) ?? defaults;
}

export function UsageProvider({
  client,
  pollMs = POLL_MS,
  children,
}: {
  client: DaemonClient | null;
  pollMs?: number;
  children?: ReactNode;
}) {
  const [usage, setUsage] = useState<Usage | null>(null);
  const [error, setError] = useState<string | null>(null);
  // At most one usage request in flight: a reload during a fetch only asks for one more round.
  const cycle = useRef<Promise<void> | null>(null);
  const again = useRef(false);

  const reload = useCallback((): Promise<void> => {
    if (!client) return Promise.resolve();
    if (cycle.current) {
      again.current = true;
      return cycle.current;
    }
    const run = async () => {
      do {
        again.current = false;
        try {
          setUsage((await client.usage()) as Usage);
          setError(null);
        } catch (e) {
          setError(e instanceof Error ? e.message : String(e));
        }
      } while (again.current);
      cycle.current = null;
    };
    cycle.current = run();
    return cycle.current;
  }, [client]);

  useReloadWhileConnected(reload, pollMs, client !== null);

  const value = useMemo(() => ({ usage, error, reload }), [usage, error, reload]);
  return <UsageContext.Provider value={value}>{children}</UsageContext.Provider>;
}
