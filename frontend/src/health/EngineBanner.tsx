import type { EngineBannerProps } from "../routes/slots";
import { connectionLabel } from "./checks";
import "./health.css";

const DOT: Record<string, string> = {
  idle: "neutral",
  connecting: "brand",
  open: "pass",
  closed: "warn",
  unauthorized: "warn",
};

/** The event stream's state and the engine's compatibility, above every screen. */
export function EngineBanner({ status, connection, onRetry, onUpgrade, upgrading = "idle" }: EngineBannerProps) {
  if (status.state === "ok" && (connection === undefined || connection === "open")) return null;
  const shownConnection = connection ?? "connecting";

  let banner = null;
  const retry = onRetry && (
    <button type="button" className="btn banner-retry" onClick={onRetry}>
      Check again
    </button>
  );
  switch (status.state) {
    case "connecting":
    case "ok":
      break;
    case "update-app":
      banner = (
        <div className="engine-banner tone-brand" role="status">
          <p>
            <strong>Update available</strong>{" "}
            {`velmora ${status.meta.engine_version} (API ${status.meta.api_version}) is newer than this app knows. It still works; update the app for everything it offers.`}
          </p>
          {retry}
        </div>
      );
      break;
    case "upgrade-engine": {
      const api = status.meta.api_version === "" ? "unknown" : status.meta.api_version;
      banner = (
        <div className="engine-banner tone-warn" role="alert">
          <p>
            {`velmora ${status.meta.engine_version} (API ${api}) is older than this app supports (API 1.0 up to 2.0).`}
            {onUpgrade ? (
              " Upgrade the engine; the app reconnects to the new one."
            ) : (
              <>
                {" Upgrade the engine: "}
                <code>uv tool upgrade velmora</code>
              </>
            )}
          </p>
          {onUpgrade && (
            <button type="button" className="btn-primary" onClick={onUpgrade} disabled={upgrading === "running"}>
              {upgrading === "running" ? "Upgrading…" : upgrading === "failed" ? "Upgrade failed · Retry" : "Upgrade the engine"}
            </button>
          )}
          {retry}
        </div>
      );
      break;
    }
    case "refused":
      banner = (
        <div className="engine-banner tone-fail" role="alert">
          <p>{`The velmora engine refused this app (${status.message}). Open the app yourself, not from an agent's terminal.`}</p>
          {retry}
        </div>
      );
      break;
    default:
      banner = (
        <div className="engine-banner tone-fail" role="alert">
          <p>{`Can't reach the velmora engine: ${status.message}`}</p>
          {retry}
        </div>
      );
  }
  return (
    <div className="engine-status">
      {connection !== "open" && (
        <p className="engine-connection" role="status">
          <span className={`dot dot-${DOT[shownConnection] ?? "neutral"}`} aria-hidden="true" />
          {`daemon · ${connectionLabel(shownConnection)}`}
        </p>
      )}
      {banner}
    </div>
  );
}
