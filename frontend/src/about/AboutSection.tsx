// The settings screen's About: the version, the automatic-update row and the licence texts.

import { useEffect, useState } from "react";
import type { About, AboutFile, AppUpdates, UpdateStatus } from "../bridge/services";
import { displayError } from "../engine/errors";
import type { AboutSectionProps } from "../routes/slots";
import { SettingsRow, SettingsSection } from "../settings/Section";
import { useAppState, type AppState } from "../store";
import { fileTitle, lastCheckedText, messageOf } from "./model";
import { useLive } from "./live";
import "./about.css";

const selectAppUpdate = (s: AppState) => s.appUpdate;

type Note = { text: string; failed: boolean };

function AutomaticUpdateRow({ appUpdates, status }: { appUpdates: AppUpdates; status: UpdateStatus }) {
  const [running, setRunning] = useState<"check" | "restart" | null>(null);
  const [note, setNote] = useState<Note | null>(null);
  // The age is worked out when drawn; a tick keeps "Last checked" from standing still while the screen stays open.
  const [now, setNow] = useState(() => Date.now() / 1000);
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now() / 1000), 30_000);
    return () => clearInterval(timer);
  }, []);
  const live = useLive();

  const act = async (kind: "check" | "restart") => {
    setRunning(kind);
    setNote(null);
    try {
      if (kind === "check") {
        const answer = await appUpdates.check();
        if (live.current && !answer?.pending) setNote({ text: "This is the latest version.", failed: false });
      } else {
        await appUpdates.restart();
      }
    } catch (e) {
      const what = kind === "check" ? "Could not check" : "Could not restart";
      if (live.current) setNote({ text: `${what}: ${displayError(messageOf(e))}`, failed: true });
    } finally {
      if (live.current) {
        setRunning(null);
        setNow(Date.now() / 1000);
      }
    }
  };

  const pending = status.pending;
  const checking = running === "check" || status.checking;
  return (
    <SettingsRow
      label={pending ? `velmora ${pending} is installed` : `Version ${status.version}`}
      help={
        <>
          <p>{pending ? "It starts the next time velmora opens." : lastCheckedText(status.last_checked, now)}</p>
          {note !== null && (
            <p className={note.failed ? "about-note failed" : "about-note"} role={note.failed ? "alert" : "status"}>
              {note.text}
            </p>
          )}
        </>
      }
    >
      {pending ? (
        <button type="button" className="btn-primary" disabled={running !== null} onClick={() => void act("restart")}>
          Restart to update
        </button>
      ) : (
        <button type="button" className="btn" disabled={checking || running !== null} onClick={() => void act("check")}>
          {checking && <span className="spinner" aria-hidden="true" />}
          {checking ? "Checking…" : "Check now"}
        </button>
      )}
    </SettingsRow>
  );
}

function FileRow({ file, open, onToggle }: { file: AboutFile; open: boolean; onToggle: () => void }) {
  const title = fileTitle(file.name);
  const textId = `about-file-${file.name.replace(/[^A-Za-z0-9_-]/g, "-")}`;
  return (
    <div className="about-file">
      <div className="about-file-head">
        <div className="about-file-titles">
          <span className="about-file-title">{title}</span>
          <span className="about-file-name mono">{file.name}</span>
        </div>
        {file.text === null ? (
          <span className="empty-note about-missing">{`Not in this build (a development build carries no ${file.name})`}</span>
        ) : (
          <button
            type="button"
            className="btn"
            aria-label={`${open ? "Hide" : "Show"} ${title}`}
            aria-expanded={open}
            aria-controls={open ? textId : undefined}
            onClick={onToggle}
          >
            {open ? "Hide" : "Show"}
          </button>
        )}
      </div>
      {open && file.text !== null && (
        // Focusable, so the text scrolls from the keyboard as well.
        <pre id={textId} className="about-text mono" tabIndex={0} aria-label={title}>
          {file.text}
        </pre>
      )}
    </div>
  );
}

export function AboutSection({ readAbout, appUpdates }: AboutSectionProps) {
  const status = useAppState(selectAppUpdate);
  const [about, setAbout] = useState<About | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);

  useEffect(() => {
    if (!readAbout) return;
    let current = true;
    readAbout().then(
      (record) => current && setAbout(record),
      (e: unknown) => current && setError(`Could not read the license files: ${displayError(messageOf(e))}`),
    );
    return () => {
      current = false;
    };
  }, [readAbout]);

  const version = about?.version || status?.version || null;
  return (
    <SettingsSection id="about" title="About" actions={<span className="about-version mono">{version ? `velmora ${version}` : "velmora"}</span>}>
      {appUpdates && status?.automatic === true && <AutomaticUpdateRow appUpdates={appUpdates} status={status} />}
      {error !== null && (
        <div className="settings-row">
          <p className="alert" role="alert">
            {error}
          </p>
        </div>
      )}
      {!readAbout && (
        <p className="settings-empty">The app carries its license (LICENSE, SCHEDULE-A) and third-party notices; open it to read them here.</p>
      )}
      {about?.files.map((file) => (
        <FileRow
          key={file.name}
          file={file}
          open={open === file.name}
          onToggle={() => setOpen((o) => (o === file.name ? null : file.name))}
        />
      ))}
    </SettingsSection>
  );
}
