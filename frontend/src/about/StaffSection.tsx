// The staff section: debug-log uploads and moving this build between the release branch and stable.
// Being shown here is only a hint; the native update commands check the staff flag again themselves.

import { useEffect, useState } from "react";
import { configureDebugRelay } from "../bridge/relayLog";
import type { AppUpdater, ReleaseProgress } from "../bridge/services";
import type { DaemonClient } from "../engine/client";
import { displayError } from "../engine/errors";
import type { StaffSectionProps } from "../routes/slots";
import { SettingsRow, SettingsSection } from "../settings/Section";
import { installedText, isReleaseBuild, messageOf, progressStep, workingText, type ReleaseStep } from "./model";
import { useLive } from "./live";
import "./about.css";

type Debug = { staff: boolean; enabled: boolean };

const errorWording = (e: unknown) => displayError(messageOf(e));

/** The engine's debug answer, read once on entry and handed to the debug-log relay; a failed read is no
 *  answer. One read serves every row, so no answer of an older read can undo a change made since. */
function useDebug(client: DaemonClient): [Debug | null, (d: Debug) => void] {
  const [debug, setDebug] = useState<Debug | null>(null);
  useEffect(() => {
    let current = true;
    client.debug().then(
      (answer) => {
        configureDebugRelay(client, answer);
        if (current) setDebug(answer);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [client]);
  return [debug, setDebug];
}

function DebugLoggingRow({ client, debug, setDebug }: { client: DaemonClient; debug: Debug | null; setDebug: (d: Debug) => void }) {
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useLive();
  if (debug?.staff !== true) return null;

  const toggle = async () => {
    setSaving(true);
    setError(null);
    try {
      const answer = await client.setDebug(!debug.enabled);
      configureDebugRelay(client, answer);
      if (live.current) setDebug(answer);
    } catch (e) {
      if (live.current) setError(`Could not save: ${errorWording(e)}`);
    } finally {
      if (live.current) setSaving(false);
    }
  };

  return (
    <SettingsRow
      label="Upload debug logs"
      controlId="debug-logging"
      help={
        <>
          <p>While this is on, velmora's and this app's debug logs upload to velmora.</p>
          {error !== null && (
            <p className="about-note failed" role="alert">
              {error}
            </p>
          )}
        </>
      }
    >
      <button
        id="debug-logging"
        type="button"
        role="switch"
        aria-label="Debug logging"
        aria-checked={debug.enabled === true}
        className={debug.enabled === true ? "switch on" : "switch"}
        disabled={saving}
        onClick={() => void toggle()}
      >
        <span className="switch-knob" aria-hidden="true" />
      </button>
    </SettingsRow>
  );
}

/** Offered once a build is installed; it stays, disabled, while the restart is under way. */
function RestartButton({ restarting, onRestart }: { restarting: boolean; onRestart: () => void }) {
  return (
    <button type="button" className="btn-primary" disabled={restarting} onClick={onRestart}>
      Restart
    </button>
  );
}

type UpdateState =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "installed"; version: string }
  | { kind: "latest" }
  | { kind: "restarting"; version: string };

function UpdateAppRow({ appUpdater }: { appUpdater: AppUpdater }) {
  const [state, setState] = useState<UpdateState>({ kind: "idle" });
  const [error, setError] = useState<string | null>(null);
  const live = useLive();

  const update = async () => {
    setState({ kind: "checking" });
    setError(null);
    try {
      const version = await appUpdater.install();
      if (live.current) setState(version ? { kind: "installed", version } : { kind: "latest" });
    } catch (e) {
      if (!live.current) return;
      setState({ kind: "idle" });
      setError(errorWording(e));
    }
  };
  const restart = async (version: string) => {
    setState({ kind: "restarting", version });
    setError(null);
    try {
      await appUpdater.restart();
    } catch (e) {
      if (!live.current) return;
      setState({ kind: "installed", version });
      setError(errorWording(e));
    }
  };

  const help =
    state.kind === "installed" || state.kind === "restarting"
      ? installedText(state.version)
      : state.kind === "latest"
        ? "This is the latest build."
        : "Checks for a newer build of this app (a beta checks the beta channel) and installs it.";
  return (
    <SettingsRow
      label="Update the app"
      help={
        <>
          <p>{help}</p>
          {error !== null && (
            <p className="about-note failed" role="alert">
              {`Could not update: ${error}`}
            </p>
          )}
        </>
      }
    >
      {state.kind === "installed" || state.kind === "restarting" ? (
        <RestartButton restarting={state.kind === "restarting"} onRestart={() => void restart(state.version)} />
      ) : (
        <button type="button" className="btn" disabled={state.kind === "checking"} onClick={() => void update()}>
          {state.kind === "checking" && <span className="spinner" aria-hidden="true" />}
          {state.kind === "checking" ? "Updating…" : "Update"}
        </button>
      )}
    </SettingsRow>
  );
}

export interface ReleaseRowProps {
  title: string;
  idleText: string;
  latestText: string;
  action: string;
  run: (onProgress: (p: ReleaseProgress) => void, version: string | null) => Promise<string | null>;
  /** Asks first which version the action would install; that version then waits for confirmation. */
  check?: () => Promise<string | null>;
  confirmText?: (version: string) => string;
  restart: () => Promise<void>;
}

function DownloadBar({ downloaded, total }: { downloaded: number; total: number | null }) {
  if (total === null || total === undefined || total <= 0) {
    return (
      <div className="progress-bar indeterminate about-bar" role="progressbar" aria-label="Download">
        <span />
      </div>
    );
  }
  const share = Math.min(100, Math.max(0, (downloaded / total) * 100));
  return (
    <div
      className="progress-bar about-bar"
      role="progressbar"
      aria-label="Download"
      aria-valuemin={0}
      aria-valuemax={total}
      aria-valuenow={Math.min(downloaded, total)}
    >
      <span className="about-bar-fill" style={{ width: `${share}%` }} />
    </div>
  );
}

export function ReleaseRow({ title, idleText, latestText, action, run, check, confirmText, restart }: ReleaseRowProps) {
  const [step, setStep] = useState<ReleaseStep>({ kind: "idle" });
  const [waiting, setWaiting] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useLive();

  const start = async (version: string | null) => {
    setWaiting(null);
    setStep({ kind: "working", version: null, progress: null });
    setError(null);
    try {
      const installed = await run((p) => {
        if (live.current) setStep((s) => progressStep(s, p));
      }, version);
      if (live.current) setStep(installed ? { kind: "installed", version: installed } : { kind: "latest" });
    } catch (e) {
      if (!live.current) return;
      setError(errorWording(e));
      setStep({ kind: "idle" });
    }
  };

  const ask = async () => {
    if (!check) return void start(null);
    setChecking(true);
    setError(null);
    try {
      const version = await check();
      if (!live.current) return;
      if (version) {
        setStep({ kind: "idle" });
        setWaiting(version);
      } else {
        setStep({ kind: "latest" });
      }
    } catch (e) {
      if (live.current) setError(errorWording(e));
    } finally {
      if (live.current) setChecking(false);
    }
  };

  const restartInto = async (version: string) => {
    setStep({ kind: "restarting", version });
    setError(null);
    try {
      await restart();
    } catch (e) {
      if (!live.current) return;
      setStep({ kind: "installed", version });
      setError(errorWording(e));
    }
  };

  let text: string;
  if (waiting !== null && confirmText) text = confirmText(waiting);
  else if (step.kind === "working") text = workingText(step.version, step.progress);
  else if (step.kind === "installed" || step.kind === "restarting") text = installedText(step.version);
  else if (step.kind === "latest") text = latestText;
  else text = idleText;

  const working = step.kind === "working";
  const downloading = working && step.progress?.kind === "downloading" ? step.progress : null;
  let controls;
  if (waiting !== null) {
    controls = (
      <>
        <button type="button" className="btn-primary" onClick={() => void start(waiting)}>
          Confirm
        </button>
        <button type="button" className="btn" onClick={() => setWaiting(null)}>
          Cancel
        </button>
      </>
    );
  } else if (step.kind === "installed" || step.kind === "restarting") {
    controls = (
      <RestartButton restarting={step.kind === "restarting"} onRestart={() => void restartInto(step.version)} />
    );
  } else {
    controls = (
      <button type="button" className="btn" disabled={working || checking} onClick={() => void ask()}>
        {(working || checking) && <span className="spinner" aria-hidden="true" />}
        {working ? "Installing…" : checking ? "Checking…" : action}
      </button>
    );
  }

  return (
    <div className="about-release" role="group" aria-label={title}>
      <SettingsRow
        label={title}
        help={
          <>
            <p aria-live="polite">{text}</p>
            {downloading && <DownloadBar downloaded={downloading.downloaded} total={downloading.total} />}
          </>
        }
      >
        {controls}
      </SettingsRow>
      {error !== null && (
        <p className="about-row-error" role="alert">
          {`Could not install: ${error}`}
        </p>
      )}
    </div>
  );
}

function UpdateGroup({ debug, appUpdater, releaseBuildUpdater, readAbout }: Omit<StaffSectionProps, "client"> & { debug: Debug | null }) {
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    if (!releaseBuildUpdater || !readAbout) return;
    let current = true;
    readAbout().then(
      (about) => current && setVersion(about?.version ?? null),
      () => {},
    );
    return () => {
      current = false;
    };
  }, [releaseBuildUpdater, readAbout]);

  if (debug?.staff !== true || (!appUpdater && !releaseBuildUpdater)) return null;
  return (
    <>
      {appUpdater && <UpdateAppRow appUpdater={appUpdater} />}
      {releaseBuildUpdater && (
        <ReleaseRow
          title="Latest release-branch build"
          idleText="Installs the newest build of the release branch, before it ships."
          latestText="This is the release branch's latest build already."
          action="Install"
          run={(onProgress) => releaseBuildUpdater.install(onProgress)}
          restart={() => releaseBuildUpdater.restart()}
        />
      )}
      {releaseBuildUpdater && isReleaseBuild(version) && (
        <ReleaseRow
          title="Return to stable"
          idleText="Goes back to the current stable release, even at this version."
          latestText="The stable release is not newer than this build."
          action="Return to stable"
          check={() => releaseBuildUpdater.checkStable()}
          confirmText={(v) => `Installs velmora ${v} stable; restart to finish.`}
          run={(onProgress, v) => releaseBuildUpdater.returnToStable(onProgress, v ?? "")}
          restart={() => releaseBuildUpdater.restart()}
        />
      )}
    </>
  );
}

export function StaffSection({ client, ...updaters }: StaffSectionProps) {
  const [debug, setDebug] = useDebug(client);
  return (
    <SettingsSection id="staff" title="Staff only" blurb="Internal tools for Velmora staff. Not shown to customers." staff>
      <DebugLoggingRow client={client} debug={debug} setDebug={setDebug} />
      <UpdateGroup debug={debug} {...updaters} />
    </SettingsSection>
  );
}
