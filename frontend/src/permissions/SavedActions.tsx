// Saved allows and denials from the inbox: the list, and the editor that narrows, widens, flips or
// re-times one. The engine checks the user's rules on every use, so the texts say so.

import { useState } from "react";
import type { DaemonClient } from "../engine";
import { SideSheet } from "../sessions/SideSheet";
import { ruleKindLabel, savedLastsText, splitDuration, toMinutes, type SavedAction, type ScopeOption } from "./vocabulary";
import { savedScopeOptions, specificTarget } from "./targets";
import { savedUpdateBody } from "./policy";
import { DurationInput } from "./RuleEditor";
import { errorText } from "./PermissionsSection";
import { PermTable, RowButtons } from "./PermTable";

export function SavedActionsView({
  saved,
  busy,
  onEdit,
  onDelete,
}: {
  saved: SavedAction[];
  busy: boolean;
  onEdit: (s: SavedAction) => void;
  onDelete: (s: SavedAction) => void;
}) {
  return (
    <div className="perm-card">
      <h3 className="perm-card-title">Your saved actions</h3>
      <p className="perm-card-note">
        Allows and denials you saved from the Inbox. Open one to change its scope, decision or how long it lasts, or delete it. Your rules are still
        checked on every use.
      </p>
      {saved.length === 0 ? (
        <p className="empty-note">No saved actions. Allow or deny something in the Inbox and choose to remember it.</p>
      ) : (
        <PermTable columns={["Action & scope", "Decision", "Lasts"]}>
          {saved.map((s) => {
            const label = ruleKindLabel(s.kind);
            return (
              <tr key={s.id} className={s.expired ? "expired" : undefined}>
                <td>
                  <strong>{label}</strong>
                  <div className="perm-muted perm-wrap mono">
                    {s.pattern}
                    {s.note ? ` · ${s.note}` : ""}
                  </div>
                </td>
                <td>
                  <span className={`perm-decision decision-${s.decision === "deny" ? "deny" : "allow"}`}>{s.decision === "deny" ? "Denied" : "Allowed"}</span>
                </td>
                <td>{savedLastsText(s)}</td>
                <RowButtons
                  name={`${label} saved action`}
                  editTitle="Edit"
                  removeVerb="Delete"
                  removeTitle="Delete"
                  busy={busy}
                  onEdit={() => onEdit(s)}
                  onRemove={() => onDelete(s)}
                />
              </tr>
            );
          })}
        </PermTable>
      )}
    </div>
  );
}

const SPECIFIC_KINDS = new Set(["read", "write", "edit", "bash", "fetch"]);
const LIFE_LINES: Record<string, string> = {
  session: "Ends when the session it was saved in closes.",
  forever: "Stays until you delete it here.",
  time: "Expires after this time, counted from when you save.",
};

export interface SavedActionEditorProps {
  client: DaemonClient;
  saved: SavedAction;
  onClose: () => void;
  onDelete: (s: SavedAction) => void;
  onSaved: (s: SavedAction) => void;
}

export function SavedActionEditor({ client, saved, onClose, onDelete, onSaved }: SavedActionEditorProps) {
  const [options] = useState<ScopeOption[]>(() => savedScopeOptions(saved));
  const [scope, setScope] = useState(() => String(Math.max(0, options.findIndex((o) => o.pattern === saved.pattern))));
  const [specific, setSpecific] = useState(saved.pattern);
  const [decision, setDecision] = useState(saved.decision);
  const [life, setLife] = useState(saved.life ?? "forever");
  const [duration, setDuration] = useState(() => splitDuration(saved.minutes ?? 30));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const label = ruleKindLabel(saved.kind);
  const isSpecific = scope === "specific";
  const chosen = isSpecific ? null : (options[Number(scope)] ?? null);
  const scopeText = isSpecific ? specific.trim() || "a specific target" : (chosen?.label ?? "");
  const lasts = life === "session" ? "this session" : life === "forever" ? "until deleted" : `${Number.isFinite(duration.value) ? duration.value : ""} ${duration.unit}`;
  const summary = `${decision === "deny" ? "Deny" : "Allow"} without asking · ${label} · ${scopeText} · ${lasts}`;

  const save = async () => {
    let option: ScopeOption | null = chosen;
    if (isSpecific) {
      const checked = specificTarget(saved, specific);
      if (!checked.ok) {
        setError(checked.error);
        return;
      }
      option = checked.value;
    }
    if (!option) {
      setError("Choose a scope.");
      return;
    }
    const minutes = toMinutes(duration.value, duration.unit);
    if (life === "time" && !(minutes > 0)) {
      setError("Choose a positive duration.");
      return;
    }
    setSaving(true);
    setError(null);
    try {
      const answer = await client.updateSavedAction(saved.id, savedUpdateBody(saved, option, decision, life, minutes) as never);
      onSaved(answer as SavedAction);
    } catch (e) {
      setError(errorText(e));
    }
    setSaving(false);
  };

  const footer = (
    <div className="perm-buttons">
      <button type="button" className="btn" disabled={saving} onClick={() => onDelete(saved)}>
        Delete
      </button>
      <span className="perm-spacer" />
      <button type="button" className="btn" onClick={onClose}>
        Cancel
      </button>
      <button type="button" className="btn btn-primary" disabled={saving} onClick={() => void save()}>
        {saving ? "Saving…" : "Save changes"}
      </button>
    </div>
  );

  return (
    <SideSheet label="Saved action editor" title="Edit saved action" onClose={onClose} footer={footer} fixed>
      <form
        className="perm-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <fieldset>
          <legend>1. What it covers</legend>
          <p className="perm-card-note">The action and scope this saved decision applies to. Narrow the scope to be asked again outside it.</p>
          <label className="perm-field">
            <span>Action</span>
            <input readOnly value={label} />
          </label>
          <label className="perm-field">
            <span>Scope</span>
            <select value={scope} onChange={(e) => setScope(e.target.value)}>
              {options.map((o, i) => (
                <option key={i} value={String(i)}>
                  {o.label}
                </option>
              ))}
              {SPECIFIC_KINDS.has(saved.kind) && <option value="specific">A specific target inside the current scope…</option>}
            </select>
          </label>
          {isSpecific && (
            <label className="perm-field">
              <span>Specific target</span>
              <input className="mono" value={specific} onChange={(e) => setSpecific(e.target.value)} />
            </label>
          )}
          <p className="perm-hint">Your rules still limit where it applies.</p>
        </fieldset>
        <fieldset>
          <legend>2. Decision</legend>
          <p className="perm-card-note">What happens the next time a request matches, without asking you.</p>
          <label className="perm-field">
            <span>Decision</span>
            <select value={decision} onChange={(e) => setDecision(e.target.value)}>
              <option value="allow">Allow without asking</option>
              <option value="deny">Deny without asking</option>
            </select>
          </label>
        </fieldset>
        <fieldset>
          <legend>3. How long it lasts</legend>
          <p className="perm-card-note">Your rules are still checked on every use.</p>
          <label className="perm-field">
            <span>Lasts</span>
            <select value={life} onChange={(e) => setLife(e.target.value)}>
              {saved.session && <option value="session">This session</option>}
              <option value="time">Custom duration</option>
              <option value="forever">Until deleted</option>
            </select>
          </label>
          {life === "time" && (
            <div className="perm-field">
              <span>Duration</span>
              <DurationInput name="Saved action duration" amount={duration.value} unit={duration.unit} onChange={(value, unit) => setDuration({ value, unit })} />
            </div>
          )}
          {LIFE_LINES[life] && <p className="perm-hint">{LIFE_LINES[life]}</p>}
        </fieldset>
        <p className="perm-summary" aria-live="polite">
          {summary}
        </p>
        {error && (
          <p className="perm-error" role="alert" ref={(e) => e?.scrollIntoView({ block: "nearest" })}>
            {error}
          </p>
        )}
      </form>
    </SideSheet>
  );
}
