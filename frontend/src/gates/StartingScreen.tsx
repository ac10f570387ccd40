import { Logo } from "../frame/Logo";

/** Shown while the page waits for the engine, or for the engine's answer on what is set up. */
export function StartingScreen({ error, onRetry }: { error?: string | null; onRetry?: () => void }) {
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
      <p className="starting-note">
        The engine runs inside the app, from its own folder. Nothing is added to your PATH or anywhere else on your computer.
      </p>
    </main>
  );
}
