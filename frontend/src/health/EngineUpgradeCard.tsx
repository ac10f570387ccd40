import type { UpgradeState } from "../routes/slots";
import "./health.css";

/** Reports the engine's upgrade job; shows nothing while there is none. */
export function EngineUpgradeCard({ state, onDismiss }: { state: UpgradeState; onDismiss: () => void }) {
  if (state.kind === "idle") return null;
  const busy = state.kind === "starting" || state.kind === "running";
  const tone = state.kind === "failed" ? "warn" : state.kind === "done" ? "pass" : "neutral";
  return (
    <div className={`upgrade-card tone-${tone}`} role="status" aria-label="Engine update">
      <div className="upgrade-card-main">
        {busy && <span className="spinner" aria-hidden="true" />}
        {state.kind === "done" && (
          <span className="upgrade-card-glyph" aria-hidden="true">
            ✓
          </span>
        )}
        {state.kind === "failed" && (
          <span className="upgrade-card-glyph" aria-hidden="true">
            !
          </span>
        )}
        <p className="upgrade-card-text">
          {state.kind === "starting" && "Starting the update…"}
          {state.kind === "running" && (
            <>
              Updating velmora…
              {state.stage !== null && state.stage !== "" && <span className="upgrade-card-stage"> {state.stage}</span>}
            </>
          )}
          {state.kind === "done" && "Updated. The engine restarts itself; the app reconnects to the new one in a moment."}
          {state.kind === "failed" && `The update didn't finish: ${state.message}`}
        </p>
        {!busy && (
          <button type="button" className={state.kind === "failed" ? "btn" : "btn-quiet"} onClick={onDismiss}>
            Dismiss
          </button>
        )}
      </div>
      {state.kind === "failed" && state.lines.length > 0 && (
        <pre className="upgrade-card-lines" tabIndex={0} aria-label="The update's last output">
          {state.lines.join("\n")}
        </pre>
      )}
    </div>
  );
}
