// API keys for setups that need them. A key's value is a secret: it is typed into a field that no
// browser or password manager fills, shows or remembers, lives only in that field (never in the page's
// state, where it could turn up in a rendered attribute or a debugging tool), goes only to the engine,
// and goes away with the form. Of a stored key the page only ever shows the last four characters.

import { useState, type FormEvent } from "react";
import { SecretForm } from "../../providers/SecretInput";
import { displayError, type DaemonClient } from "../../engine";
import { SettingsRow } from "../Section";
import { isValidKeyName, keyLabel, readKeys, type KeyRow } from "./model";
import { StateBadge } from "./StateBadge";

interface ApiKeysProps {
  client: DaemonClient;
  repo: string | null;
  keys: readonly unknown[];
  reloadSettings: () => Promise<void>;
}

export function ApiKeys({ client, repo, keys, reloadSettings }: ApiKeysProps) {
  const [open, setOpen] = useState(false);
  const [formFor, setFormFor] = useState<string | null>(null);
  const [stored, setStored] = useState<string | null>(null);
  const [typed, setTyped] = useState("");
  const rows = readKeys(keys) ?? [];

  const openForm = (name: string) => {
    setStored(null);
    setFormFor(name);
  };
  const onStored = (name: string) => {
    setFormFor(null);
    setStored(name);
    void reloadSettings();
  };
  const addName = (e: FormEvent) => {
    e.preventDefault();
    if (!isValidKeyName(typed)) return;
    openForm(typed.trim());
    setTyped("");
  };

  const shown: KeyRow[] = formFor !== null && !rows.some((r) => r.name === formFor) ? [...rows, { name: formFor, set: false, last4: null }] : rows;

  return (
    <>
      <button type="button" className="btn-quiet prov-keys-toggle" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {`API keys (optional, for advanced setups) ${open ? "▾" : "▸"}`}
      </button>
      {open && (
        <div className="prov-keys">
          <p className="settings-row settings-note">
            Most people can use the sign-ins above. Add a key only if your setup needs one. Keys are stored in your keychain and only the last four
            characters are shown.
          </p>
          {shown.map((row) => (
            <SettingsRow
              key={row.name}
              label={
                <span className="prov-key-label">
                  <span>{keyLabel(row.name)}</span>
                  <span className="mono prov-key-name">{row.name}</span>
                </span>
              }
              wide={formFor === row.name}
              badges={<StateBadge tone={row.set ? "pass" : "neutral"} text={row.set ? `Set ••••${row.last4 ?? ""}` : "Not set"} />}
              help={
                stored === row.name ? (
                  <p role="status" className="prov-stored">{`${row.name} stored.`}</p>
                ) : undefined
              }
            >
              {formFor === row.name ? (
                <KeyValueForm key={row.name} client={client} repo={repo} name={row.name} onStored={onStored} onCancel={() => setFormFor(null)} />
              ) : (
                <button type="button" className="btn" aria-label={`${row.set ? "Change" : "Set"} ${row.name}`} onClick={() => openForm(row.name)}>
                  {row.set ? "Change…" : "Set…"}
                </button>
              )}
            </SettingsRow>
          ))}
          <form className="settings-row prov-add-key" onSubmit={addName}>
            <input
              className="input-underline mono"
              aria-label="Key name"
              placeholder="ANOTHER_API_KEY"
              autoComplete="off"
              spellCheck={false}
              value={typed}
              onChange={(e) => setTyped(e.target.value.toUpperCase())}
            />
            <button type="submit" className="btn" disabled={!isValidKeyName(typed)}>
              Add a key…
            </button>
          </form>
        </div>
      )}
    </>
  );
}

function KeyValueForm({
  client,
  repo,
  name,
  onStored,
  onCancel,
}: {
  client: DaemonClient;
  repo: string | null;
  name: string;
  onStored: (name: string) => void;
  onCancel: () => void;
}) {
  return (
    <SecretForm
      name={name}
      className="prov-key-form"
      rowClassName="prov-key-form-row"
      inputName={`velmora-key-${name}`}
      placeholder={`Paste the ${name} value`}
      autoFocus
      submitClassName="btn-primary"
      savingLabel="Saving…"
      store={(value) => client.putKey(name, value, repo)}
      failureText={(err) => `Could not store ${name}: ${displayError(err instanceof Error ? err.message : String(err))}`}
      onStored={() => onStored(name)}
      more={(saving) => (
        <button type="button" className="btn" disabled={saving} onClick={onCancel}>
          Cancel
        </button>
      )}
    />
  );
}
