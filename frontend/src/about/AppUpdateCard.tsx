// The inbox's card for this application: an update waiting for a restart, or one just applied.

import { useState } from "react";
import { changelogUrl, type AppUpdates } from "../bridge/services";
import { displayError } from "../engine/errors";
import type { AppUpdateItem } from "../model/updates";
import type { OpenUrl } from "../routes/slots";
import { messageOf } from "./model";
import "./about.css";

export interface AppUpdateCardProps {
  item: AppUpdateItem;
  appUpdates: AppUpdates;
  openUrl: OpenUrl;
}

export function AppUpdateCard({ item, appUpdates, openUrl }: AppUpdateCardProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const pending = item.kind === "pending";

  const act = async () => {
    setBusy(true);
    setError(null);
    try {
      await (pending ? appUpdates.restart() : appUpdates.dismiss());
    } catch (e) {
      setError(displayError(messageOf(e)));
    } finally {
      setBusy(false);
    }
  };

  return (
    <article className="inbox-card app-update-card" aria-label="App update">
      <div className="inbox-card-text">
        <span className="inbox-tag">update</span>
        <p className="inbox-headline">{pending ? `velmora ${item.version} is installed` : `Updated to velmora ${item.version}`}</p>
        {pending && <p className="inbox-detail">It starts the next time velmora opens; restart whenever suits you.</p>}
      </div>
      {error !== null && (
        <p className="inbox-note tone-failed" role="alert">
          {error}
        </p>
      )}
      <div className="inbox-actions">
        <button type="button" className={pending ? "btn-primary" : "btn"} disabled={busy} onClick={() => void act()}>
          {pending ? "Restart to update" : "Dismiss"}
        </button>
        {/* Opening the notes is a courtesy: the card does not wait for the browser or report it. */}
        <button type="button" className="link-button" onClick={() => void openUrl(changelogUrl(item.version)).catch(() => {})}>
          What's new
        </button>
      </div>
    </article>
  );
}
