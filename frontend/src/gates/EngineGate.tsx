import { useEffect, useRef, useState, type ReactNode } from "react";
import { retryWhileStarting } from "../engine";
import { FirstRunScreen } from "./FirstRunScreen";
import { useTerminalBridge, type SetupBridge } from "../bridge";
import { StartingScreen } from "../onboarding/StartingScreen";
import { markStep } from "../frame/timeline";

/** How long a connect may take before the starting screen finds out where the engine comes from. */
export const NOTE_AFTER_MS = 500;

type GateState = { kind: "connecting" } | { kind: "setup"; reason: string } | { kind: "ready" };

/** Holds the application back until the engine answers; an engine that cannot be started leads to the
 *  first-run screen. It never goes back once ready. */
export function EngineGate({
  setup,
  children,
}: {
  setup: SetupBridge;
  children: () => ReactNode;
}) {
  const [state, setState] = useState<GateState>({ kind: "connecting" });
  const [enginePath, setEnginePath] = useState<string | null | undefined>(undefined);
  const terminals = useTerminalBridge();
  const recheck = useRef(terminals?.recheck);
  recheck.current = terminals?.recheck;

  useEffect(() => {
    let mounted = true;
    // Where the engine comes from, for the starting screen's note; not knowing changes nothing else.
    // Finding out starts several programs, which would only slow down a start that is over before
    // anyone could read the note: it is asked once the wait has gone on for a moment.
    const asking = setTimeout(() => {
      setup.detect().then(
        (d) => mounted && setEnginePath(d.tools.find((t) => t.name === "velmora")?.path ?? null),
        () => {},
      );
    }, NOTE_AFTER_MS);
    retryWhileStarting(() => setup.connect(), () => mounted).then(
      () => {
        markStep("engine");
        if (mounted) setState({ kind: "ready" });
      },
      (e: unknown) => mounted && setState({ kind: "setup", reason: e instanceof Error ? e.message : String(e) }),
    ).finally(() => clearTimeout(asking));
    return () => {
      mounted = false;
      clearTimeout(asking);
    };
  }, [setup]);

  useEffect(() => {
    // tmux may only now be usable: the engine that was just started can bring its own.
    if (state.kind === "ready") recheck.current?.();
  }, [state.kind]);

  if (state.kind === "ready") return <>{children()}</>;
  if (state.kind === "setup")
    return <FirstRunScreen setup={setup} reason={state.reason} onReady={() => setState({ kind: "ready" })} />;
  return <StartingScreen enginePath={enginePath} />;
}
