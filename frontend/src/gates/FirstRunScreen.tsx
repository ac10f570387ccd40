import { useCallback, useEffect, useRef, useState } from "react";
import { ErrorText, retryWhileStarting, tooOldStatus } from "../engine";
import { ProgressSection } from "../onboarding/ProgressSection";
import { stripTerminalText } from "../providers/terminalText";
import { OnboardingFrame } from "../onboarding/OnboardingFrame";
import type { Detection, SetupBridge } from "../bridge";
import { installAdds } from "./setup";

type Phase =
  | { kind: "idle" }
  | { kind: "starting" }
  | { kind: "start-failed"; message: string }
  | { kind: "installing" }
  | { kind: "install-failed"; message: string };

const KEEP_CHARS = 16_000;
const SHOW_LINES = 50;

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export const TOO_OLD_REASON = "This velmora engine is out of date: update the app.";

/** Shown when the engine could not be started: installs it with the guided installer and starts it. */
export function FirstRunScreen({ setup, reason, onReady }: { setup: SetupBridge; reason: string; onReady: () => void }) {
  const [detection, setDetection] = useState<Detection | null>(null);
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const [lines, setLines] = useState<string[]>([]);
  const [installed, setInstalled] = useState(false);
  const run = useRef(0);
  const output = useRef<{ close(): void } | null>(null);
  const mounted = useRef(true);

  const detect = useCallback(() => {
    setup.detect().then(
      (d) => mounted.current && setDetection(d),
      () => {},
    );
  }, [setup]);

  const detach = () => {
    output.current?.close();
    output.current = null;
  };

  useEffect(() => {
    mounted.current = true;
    detect();
    return () => {
      mounted.current = false;
      run.current += 1;
      detach();
    };
  }, [detect]);

  const start = useCallback(async () => {
    setPhase({ kind: "starting" });
    try {
      await retryWhileStarting(() => setup.connect());
    } catch (e) {
      if (!mounted.current) return;
      detect();
      setPhase({ kind: "start-failed", message: errorText(e) });
      return;
    }
    if (mounted.current) onReady();
  }, [setup, detect, onReady]);

  const install = useCallback(async () => {
    const mine = ++run.current;
    const latest = () => mounted.current && run.current === mine;
    detach();
    setLines([]);
    setInstalled(true);
    setPhase({ kind: "installing" });
    try {
      await setup.install();
    } catch (e) {
      if (latest()) setPhase({ kind: "install-failed", message: `The install didn't start: ${errorText(e)}` });
      return;
    }
    if (!latest()) return;
    let buffer = "";
    let exited = false;
    // One decoder for the whole run: a character whose bytes arrive in two pieces is still one character.
    const decoder = new TextDecoder();
    output.current = setup.attach({
      onData: (bytes) => {
        if (!latest()) return;
        buffer = (buffer + stripTerminalText(decoder.decode(bytes, { stream: true }))).slice(-KEEP_CHARS);
        const shown = buffer
          .split("\n")
          .map((l) => l.trim())
          .filter((l) => l !== "");
        setLines(shown.slice(-SHOW_LINES));
      },
      onError: (message) => {
        if (latest()) setPhase({ kind: "install-failed", message });
      },
      onExit: (code) => {
        if (!latest() || exited) return;
        exited = true;
        if (code === 0) void start();
        else setPhase({ kind: "install-failed", message: `It stopped (exit ${code}); its last lines are above.` });
      },
    });
  }, [setup, start]);

  const busy = phase.kind === "installing" || phase.kind === "starting";
  const status = phase.kind === "install-failed" ? "failed" : phase.kind === "installing" ? "running" : "done";

  return (
    <OnboardingFrame
      step="engine"
      narrow
      kicker="Starting"
      title="Set up velmora's engine"
      lede={
        "This app runs on velmora's engine, which isn't running on this computer yet. Installing it adds " +
        installAdds(detection) +
        ", takes about a minute and needs the network."
      }
    >
      <p className="note-small first-run-reason" data-testid="first-run-reason">
        {tooOldStatus(reason) ? TOO_OLD_REASON : reason}
      </p>
      {installed && (
        <ProgressSection
          label="Installing velmora's engine"
          testId="engine-install"
          title={<strong>velmora's engine</strong>}
          status={status}
          lines={lines}
          failure={
            phase.kind === "install-failed" ? { headline: "Install failed.", message: <ErrorText text={phase.message} /> } : undefined
          }
          onRetry={() => void install()}
        />
      )}
      <div className="row gap-1 first-run-actions">
        {phase.kind === "starting" ? (
          <p className="status-line" role="status">
            <span className="spinner" aria-hidden="true" /> Starting velmora…
          </p>
        ) : (
          !installed && (
            <button type="button" className="btn-primary" disabled={busy} onClick={() => void install()}>
              Install velmora's engine
            </button>
          )
        )}
        {!busy && (
          <button type="button" className="btn-quiet" onClick={() => void start()}>
            {phase.kind === "start-failed" ? "Retry" : "Try starting it again"}
          </button>
        )}
      </div>
      {phase.kind === "start-failed" && (
        <p className="alert" role="alert">
          The engine didn't start: <ErrorText text={phase.message} />
        </p>
      )}
    </OnboardingFrame>
  );
}
