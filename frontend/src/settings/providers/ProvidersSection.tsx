// The settings screen's providers: one row per provider the engine reports, with what it takes to get
// each one working (install, connect, sign in) and to let it go again, then the optional API keys.

import { useEffect, useRef, useState } from "react";
import { displayError } from "../../engine";
import { ProgressSection } from "../../onboarding/ProgressSection";
import { catalogueEntry, isInstalled, settingsNote, SignInFlow, useProviders, type InstalledProvider } from "../../providers";
import type { ProvidersSectionProps } from "../../routes/slots";
import { SettingsRow, SettingsSection } from "../Section";
import { ApiKeys } from "./ApiKeys";
import { canSignOut, installWord, rowState, STATE_TEXT } from "./model";
import { StateBadge } from "./StateBadge";
import "./providers.css";

const errorText = (e: unknown): string => displayError(e instanceof Error ? e.message : String(e));

export function ProvidersSection({ client, repo, keys, reloadSettings }: ProvidersSectionProps) {
  const { rows, error, reload } = useProviders();

  // The providers context polls on its own; entering the screen asks once more so that a tool the
  // user just installed or signed into by hand shows at once.
  const reloaded = useRef(false);
  useEffect(() => {
    if (reloaded.current) return;
    reloaded.current = true;
    void reload();
  }, [reload]);

  return (
    <SettingsSection
      id="providers"
      title="Providers"
      blurb="Connect your AI accounts to use them in velmora. Each provider has its own sign-in. API keys are optional for setups that need them; they're stored in your keychain."
    >
      {rows === null ? (
        error === null ? (
          <p className="settings-row prov-line">Looking for the providers…</p>
        ) : (
          <div className="settings-row">
            <div className="alert" role="alert">
              <p>{`Couldn't look for the providers: ${displayError(error)}`}</p>
              <button type="button" className="btn" onClick={() => void reload()}>
                Try again
              </button>
            </div>
          </div>
        )
      ) : (
        <>
          {error !== null && (
            <div className="settings-row">
              <div className="alert" role="alert">
                <p>{`Couldn't look for the providers again: ${displayError(error)}`}</p>
                <button type="button" className="btn" onClick={() => void reload()}>
                  Try again
                </button>
              </div>
            </div>
          )}
          {rows.map((row) => (
            <ProviderRow key={row.provider} row={row} />
          ))}
        </>
      )}
      {keys !== null && <ApiKeys client={client} repo={repo} keys={keys} reloadSettings={reloadSettings} />}
    </SettingsSection>
  );
}

type Busy = "remove" | "connect" | "signout";
const VERB: Record<Busy, string> = { remove: "remove", connect: "connect", signout: "sign out of" };

function ProviderRow({ row }: { row: InstalledProvider }) {
  const { error, reload, installs, install, turnOn, dismiss, remove, signOut } = useProviders();
  const entry = catalogueEntry(row);
  const name = entry.name;
  const state = rowState(row);
  const text = STATE_TEXT[state];
  const installed = isInstalled(row);
  const job = installs[row.provider];
  const [details, setDetails] = useState(false);
  const [signingIn, setSigningIn] = useState(false);
  const [busy, setBusy] = useState<Busy | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const running = useRef(false);

  const act = async (kind: Busy, work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(kind);
    setFailure(null);
    try {
      await work();
    } catch (e) {
      setFailure(`Couldn't ${VERB[kind]} ${name}: ${errorText(e)}`);
    } finally {
      running.current = false;
      setBusy(null);
    }
  };

  // The sign-in is confirmed by the engine's own rows, fetched again, not by the tool's last words.
  const check = async () => (await reload())?.find((r) => r.provider === row.provider)?.signed_in === true;

  const word = installWord(row);
  const path = typeof row.path === "string" ? row.path : "";

  return (
    <div className="prov-row" data-provider={row.provider} data-state={state}>
      <SettingsRow
        label={name}
        badges={<StateBadge tone={text.tone} text={text.badge} />}
        wide={signingIn || job !== undefined}
        help={
          <>
            <p>
              {text.help}{" "}
              <button type="button" className="btn-quiet settings-link" aria-expanded={details} onClick={() => setDetails((d) => !d)}>
                Connection details
              </button>
            </p>
            {details && (
              <div className="prov-details">
                <p>
                  {installed ? (
                    <>
                      Found at <span className="mono">{path}</span>
                      {row.version ? ` · ${row.version}` : ""}. {settingsNote(row)}
                    </>
                  ) : state === "off" && path !== "" ? (
                    <>
                      Still installed at <span className="mono">{path}</span>; velmora doesn't use it. Connect brings it back.
                    </>
                  ) : (
                    `Connect runs ${entry.maker}'s official installer${entry.installer.label ? ` (${entry.installer.label})` : ""}, as-is.`
                  )}
                </p>
                {installed && !signingIn && (
                  <button
                    type="button"
                    className="btn-quiet"
                    aria-label={`Remove ${name} from velmora`}
                    disabled={busy !== null}
                    onClick={() => void act("remove", () => remove(row.provider))}
                  >
                    {busy === "remove" ? "Removing…" : "Remove from velmora"}
                  </button>
                )}
              </div>
            )}
            {failure !== null && (
              <p className="prov-failure" role="alert">
                {failure}
              </p>
            )}
          </>
        }
      >
        {!installed && job === undefined && (
          <button
            type="button"
            className="btn"
            aria-label={`${word} ${name}`}
            disabled={busy !== null}
            onClick={() => {
              if (word === "Connect") void act("connect", () => turnOn(row.provider, path));
              else {
                setFailure(null);
                install(row.provider);
              }
            }}
          >
            {busy === "connect" ? "Connecting…" : word}
          </button>
        )}
        {installed && canSignOut(row) && !signingIn && (
          <button
            type="button"
            className="btn"
            aria-label={`Sign out of ${name}`}
            disabled={busy !== null}
            onClick={() => void act("signout", () => signOut(row.provider))}
          >
            {busy === "signout" ? "Signing out…" : "Sign out"}
          </button>
        )}
        {installed && (state !== "signed_in" || signingIn) && (
          <SignInFlow provider={row.provider} check={check} onActive={setSigningIn} details={false} />
        )}
        {job !== undefined && (
          <ProgressSection
            label={`Installing ${name}`}
            title={
              <>
                <strong>{name}</strong> <span className="note-small">{entry.maker}'s official installer</span>
              </>
            }
            status={job.status === "starting" || job.status === "running" ? "running" : job.status}
            lines={job.lines}
            failure={{ headline: "Install failed.", message: displayError(job.error ?? "") }}
            onRetry={() => install(row.provider)}
            other={{ label: "Dismiss", onClick: () => dismiss(row.provider) }}
          >
            {job.status === "done" &&
              (error === null ? (
                <p className="prov-line" role="status">{`${name} is installed. Looking for it…`}</p>
              ) : (
                <div className="prov-line" role="alert">
                  <span>{`${name} is installed, but velmora couldn't look for it again: ${displayError(error)}`}</span>{" "}
                  <button type="button" className="btn" onClick={() => void reload()}>
                    Look again
                  </button>
                </div>
              ))}
          </ProgressSection>
        )}
      </SettingsRow>
    </div>
  );
}
