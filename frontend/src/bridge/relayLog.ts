import type { DaemonClient } from "../engine/client";

// Diagnostic lines for the engine's debug log; on only while a staff user has debug logging enabled.
let relayClientRef: DaemonClient | null = null;
let relayOn = false;

export function configureDebugRelay(client: DaemonClient, answer: { staff?: unknown; enabled?: unknown } | null | undefined): void {
  relayClientRef = client;
  relayOn = answer?.staff === true && answer?.enabled === true;
}

export async function loadDebugRelay(client: DaemonClient): Promise<void> {
  try {
    configureDebugRelay(client, await client.debug());
  } catch {
    // a debug relay that cannot load stays off
  }
}

export function relayLog(source: string, level: "info" | "error", message: string, detail?: unknown): void {
  if (!relayOn || !relayClientRef) return;
  try {
    const entry = detail === undefined ? { source, level, message } : { source, level, message, detail };
    void Promise.resolve(relayClientRef.debugLog(entry)).catch(() => {});
  } catch {
    // never reaches the user
  }
}
