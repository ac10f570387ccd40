import { Logo } from "../frame/Logo";

/** Shown while the page waits for the engine, or for the engine's answer on what is set up. */
const NOTHING_ADDED = "Nothing is added to your PATH or anywhere else on your computer.";

/** What is true of the engine's place: `enginePath` is where setup found velmora (null: nowhere outside
 *  the app, so the engine is the app's own); undefined while that is not known. */
function engineNote(enginePath: string | null | undefined): string {
  if (enginePath === undefined) return NOTHING_ADDED;
  if (enginePath === null) return `The engine runs inside the app, from its own folder. ${NOTHING_ADDED}`;
  return `The engine is the velmora installed on this computer, at ${enginePath}. ${NOTHING_ADDED}`;
}

export function StartingScreen({
  error,
  onRetry,
  enginePath,
}: {
  error?: string | null;
  onRetry?: () => void;
  enginePath?: string | null;
}) {
  return (
    <main className="starting-screen">
      <Logo className="starting-logo" />
      {error ? (
        <div className="starting-error" role="alert">
          <p>Couldn't ask the engine what's set up: {error}</p>
          {onRetry && (
            <button type="button" className="btn" onClick={onRetry}>
              Retry
            </button>
          )}
        </div>
      ) : (
        <div className="starting-progress">
          <div className="progress-bar indeterminate" aria-hidden="true">
            <span />
          </div>
          <p role="status">Starting velmora…</p>
        </div>
      )}
      <p className="starting-note">{engineNote(enginePath)}</p>
    </main>
  );
}
