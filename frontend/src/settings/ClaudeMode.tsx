import { useEffect, useState } from "react";
import { displayError, type DaemonClient } from "../engine";
import { SettingsRow, SettingsSection } from "./Section";

const MODES = [
  { value: "default", label: "Normal", blurb: "Claude's held permission requests show up in the Inbox for you to answer." },
  { value: "auto", label: "Auto", blurb: "Claude approves most commands itself; only what it can't decide reaches you." },
] as const;

type UserSettings = Record<string, unknown>;

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** "How Claude asks you": the one permission-mode row, with its own load and save. */
export function ClaudeModeSection({ client }: { client: DaemonClient }) {
  const [settings, setSettings] = useState<UserSettings | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    client.userSettings().then(
      (s) => {
        if (!current) return;
        setSettings(typeof s === "object" && s !== null ? (s as UserSettings) : {});
        setLoadError(null);
      },
      (e: unknown) => {
        if (current) setLoadError(displayError(messageOf(e)));
      },
    );
    return () => {
      current = false;
    };
  }, [client]);

  const mode = settings?.claude_permission_mode;
  const current = MODES.find((m) => m.value === mode);

  const choose = (value: string) => {
    if (!settings || saving || value === mode) return;
    setSaving(true);
    setSaveError(null);
    client.patchUserSettings({ claude_permission_mode: value }).then(
      (answer) => {
        setSettings(typeof answer === "object" && answer !== null ? (answer as UserSettings) : {});
        setSaving(false);
      },
      (e: unknown) => {
        setSaveError(`Could not save: ${displayError(messageOf(e))}`);
        setSaving(false);
      },
    );
  };

  const help =
    loadError !== null ? `Not offered by this engine: ${loadError}` : (current?.blurb ?? "How Claude's permission requests are handled.");

  return (
    <SettingsSection id="you" title="How Claude asks you" blurb="Whether Claude's held requests wait for you in the Inbox or Claude decides most itself.">
      <SettingsRow
        label="Claude permission mode"
        help={
          <>
            {help}
            {saveError !== null && (
              <span className="settings-error" role="alert">
                {saveError}
              </span>
            )}
          </>
        }
      >
        {loadError === null && (
          <div className="segmented" role="radiogroup" aria-label="Claude permission mode">
            {MODES.map((m) => (
              <button
                key={m.value}
                type="button"
                role="radio"
                aria-checked={m.value === mode}
                className={m.value === mode ? "segment on" : "segment"}
                title={m.blurb}
                disabled={settings === null || saving}
                onClick={() => choose(m.value)}
              >
                {m.label}
              </button>
            ))}
          </div>
        )}
      </SettingsRow>
    </SettingsSection>
  );
}
