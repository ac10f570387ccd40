import { useCallback, useState } from "react";
import { DaemonError, type DaemonClient, type Preflight } from "../engine/client";

export interface Notice {
  text: string;
  failed?: boolean;
}

export function errorNotice(error: unknown): Notice {
  return { text: error instanceof Error ? error.message : String(error), failed: true };
}

export function useResume(
  client: DaemonClient,
  sessionId: string,
  refresh: () => Promise<unknown> | unknown,
  onResumed?: () => void,
) {
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [preflight, setPreflight] = useState<Preflight | null>(null);
  const [attempt, setAttempt] = useState(0);
  const resume = useCallback(async () => {
    setBusy(true);
    setNotice(null);
    try {
      const answer = await client.continueSession(sessionId);
      setPreflight(null);
      const notes = (answer?.notes ?? []).map((n) => n.text).filter((t) => typeof t === "string");
      setNotice({ text: notes.length > 0 ? notes.join(" ") : `Session ${answer?.state ?? ""}.` });
      setAttempt((n) => n + 1);
      onResumed?.();
    } catch (e) {
      if (e instanceof DaemonError && e.preflight) setPreflight(e.preflight);
      else setNotice(errorNotice(e));
    }
    setBusy(false);
    try {
      await refresh();
    } catch {
      // the refresh shows its own failure
    }
  }, [client, sessionId, refresh, onResumed]);
  return { resume, busy, notice, preflight, setPreflight, attempt };
}
