import { useCallback, useEffect, useRef, useState } from "react";
import type { CliLink } from "../bridge";
import { displayError, type DaemonClient, type Meta } from "../engine";
import { ListToggle, SettingsRow, SettingsSection } from "../settings/Section";
import { useStore, type Connection } from "../store";
import { connectionLabel, levelGlyph, readChecks, shownLevel, sortChecks, UPDATE_CHECK, attentionText, type HealthCheck } from "./checks";
import { EngineUpgradeCard } from "./EngineUpgradeCard";
import { useEngineUpgrade } from "./upgrade";
import "./health.css";

export interface EngineHealthSectionProps {
  client: DaemonClient;
  /** The selected repository root; undefined while the repository list has not loaded. */
  repo: string | null | undefined;
  connection: Connection;
  installCli?: (() => Promise<CliLink>) | null;
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

type Checks = { checks: HealthCheck[] | null; error: string | null; busy: boolean };
type CliState = { kind: "idle" } | { kind: "installing" } | { kind: "installed"; path: string | null } | { kind: "failed"; message: string };

const LEVEL_NAME: Record<string, string> = { ok: "passed", warn: "needs attention", fail: "failed" };

function CheckRow({ check, onUpdate, updating }: { check: HealthCheck; onUpdate: () => void; updating: boolean }) {
  const { glyph, tone } = levelGlyph(shownLevel(check));
  const isUpdate = check.name === UPDATE_CHECK;
  return (
    <li className="health-check">
      <span className={`health-glyph tone-${tone}`} aria-label={LEVEL_NAME[shownLevel(check)] ?? "not rated"} role="img">
        {glyph}
      </span>
      <span className="health-name">{check.name}</span>
      <span className="health-detail">{isUpdate ? displayError(check.detail) : check.detail}</span>
      {isUpdate && (
        <button type="button" className="btn" onClick={onUpdate} disabled={updating}>
          Update
        </button>
      )}
    </li>
  );
}

/** The engine's version, its update, the command-line tool and the engine's own health checks. */
export function EngineHealthSection({ client, repo, connection, installCli }: EngineHealthSectionProps) {
  const store = useStore();
  const upgrade = useEngineUpgrade(client, store);
  const [state, setState] = useState<Checks>({ checks: null, error: null, busy: false });
  const [meta, setMeta] = useState<Meta | null>(null);
  const [cli, setCli] = useState<CliState>({ kind: "idle" });
  const [optionalOpen, setOptionalOpen] = useState(false);
  const latest = useRef(0);

  const runChecks = useCallback(
    (root: string | null) => {
      const n = ++latest.current;
      setState((s) => ({ ...s, busy: true }));
      client.doctor(root).then(
        (answer) => {
          if (latest.current === n) setState({ checks: readChecks(answer), error: null, busy: false });
        },
        (e: unknown) => {
          if (latest.current === n) setState({ checks: null, error: displayError(messageOf(e)), busy: false });
        },
      );
    },
    [client],
  );

  const readMeta = useCallback(() => {
    client.meta().then(
      (m) => setMeta(m ?? null),
      () => setMeta(null),
    );
  }, [client]);

  useEffect(() => {
    readMeta();
  }, [readMeta]);

  useEffect(() => {
    if (repo === undefined) return;
    setState({ checks: null, error: null, busy: false });
    runChecks(repo);
  }, [repo, runChecks]);

  useEffect(
    () => () => {
      latest.current++;
    },
    [],
  );

  const jobDone = upgrade.state.kind === "done";
  useEffect(() => {
    if (!jobDone) return;
    runChecks(repo ?? null);
    readMeta();
    // only the job arriving at done asks again; a repository change has its own load
  }, [jobDone]);

  const sorted = state.checks ? sortChecks(state.checks) : null;
  const answered = sorted !== null;
  const jobIdle = upgrade.state.kind === "idle";
  const jobBusy = upgrade.state.kind === "starting" || upgrade.state.kind === "running";

  let blurb: string;
  if (state.error !== null) blurb = "The checks didn't run.";
  else if (!sorted) blurb = "Checking…";
  else blurb = attentionText(sorted.attention);

  const action = (
    <button type="button" className="btn" onClick={() => runChecks(repo ?? null)} disabled={state.busy}>
      {state.busy ? "Checking…" : state.error !== null ? "Try again" : "Check again"}
    </button>
  );

  let engineHelp;
  if (sorted?.update) engineHelp = <span className="tone-warn">{displayError(sorted.update.detail)}</span>;
  else if (answered) engineHelp = "Up to date, as far as the last check against PyPI went.";
  else if (meta) engineHelp = "Whether a newer velmora is out comes from the health check, which hasn't answered.";
  else engineHelp = "Not connected.";

  const installCliNow = () => {
    if (!installCli) return;
    setCli({ kind: "installing" });
    installCli().then(
      (link) => setCli({ kind: "installed", path: typeof link?.path === "string" ? link.path : null }),
      (e: unknown) => setCli({ kind: "failed", message: displayError(messageOf(e)) }),
    );
  };
  let cliHelp: string;
  if (cli.kind === "installed")
    cliHelp = cli.path !== null ? `Installed as ${cli.path}: a terminal can run velmora now.` : "Installed: a terminal can run velmora now.";
  else if (cli.kind === "failed") cliHelp = `Could not install: ${cli.message}`;
  else if (installCli) cliHelp = "Puts the velmora command on your PATH, so a terminal can run it.";
  else cliHelp = "Puts the velmora command on your PATH. Not in this build yet: it comes with the bundled engine.";

  return (
    <SettingsSection id="engine" title="Engine & health" blurb={blurb} actions={action}>
      <SettingsRow label="Daemon connection" help="The live connection between the app and velmora.">
        <span className="status-line">
          <span className={`dot dot-${connection === "open" ? "pass" : connection === "connecting" ? "brand" : connection === "idle" ? "neutral" : "warn"}`} aria-hidden="true" />
          {`daemon · ${connectionLabel(connection)}`}
        </span>
      </SettingsRow>
      <SettingsRow label="Engine" help={engineHelp} wide={!jobIdle}>
        {meta && (
          <span className="mono health-version">
            {`velmora ${meta.engine_version} · API ${meta.api_version}${meta.airgap === true ? " · air-gapped" : ""}`}
          </span>
        )}
        {sorted?.update && jobIdle && (
          <button type="button" className="btn-primary" onClick={upgrade.start}>
            Update velmora
          </button>
        )}
        {!jobIdle && <EngineUpgradeCard state={upgrade.state} onDismiss={upgrade.dismiss} />}
      </SettingsRow>
      <SettingsRow label="Command-line tool" help={<span className={cli.kind === "failed" ? "tone-failed" : undefined}>{cliHelp}</span>}>
        <button
          type="button"
          className="btn"
          onClick={installCliNow}
          disabled={!installCli || cli.kind === "installing" || cli.kind === "installed"}
          title={installCli ? undefined : "Not in this build yet"}
        >
          {cli.kind === "installing" ? "Installing…" : cli.kind === "installed" ? "Installed" : "Install command-line tool"}
        </button>
      </SettingsRow>
      {state.error !== null && (
        <div className="settings-row">
          <p className="alert" role="alert">{`Could not run the checks: ${state.error}`}</p>
        </div>
      )}
      {sorted && sorted.main.length > 0 && (
        <ul className="health-checks" aria-label="Health checks">
          {sorted.main.map((c, i) => (
            <CheckRow key={`${i}:${c.name}`} check={c} onUpdate={upgrade.start} updating={jobBusy} />
          ))}
        </ul>
      )}
      {sorted && sorted.optional.length > 0 && (
        <div className="settings-row health-optional">
          <ListToggle label="Only some setups need these" count={sorted.optional.length} open={optionalOpen} onToggle={() => setOptionalOpen((o) => !o)} />
          {optionalOpen && (
            <ul className="health-checks" aria-label="Only some setups need these">
              {sorted.optional.map((c, i) => (
                <CheckRow key={`${i}:${c.name}`} check={c} onUpdate={upgrade.start} updating={jobBusy} />
              ))}
            </ul>
          )}
        </div>
      )}
    </SettingsSection>
  );
}
