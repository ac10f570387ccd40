// The rule editor: the form, the conflict check before anything is sent, and the three ways out of a
// conflict. The form survives a trip to the review and back, so no typing is lost.

import { useState } from "react";
import type { DaemonClient } from "../engine";
import { SideSheet } from "../sessions/SideSheet";
import {
  approvalLevels,
  durationUnits,
  isApprovalLevel,
  isEditableMatchType,
  limitsText,
  matchTypes,
  ruleActionLabel,
  ruleKindLabel,
  shortDateTime,
  splitDuration,
  editorDecisions,
  strictness,
  type PermissionRule,
} from "./vocabulary";
import { ruleConflicts, type RuleConflict } from "./targets";
import { conflictReview, decisionListLabel, ruleBody, ruleFormError, type RuleForm } from "./policy";
import { errorText } from "./PermissionsSection";

const ACTIONS = ["read", "write", "edit", "bash", "push", "fetch", "mcp", "other"];
const PLACEHOLDERS: Record<string, string> = {
  push: "* → @default",
  bash: "npm test",
  fetch: "https://docs.example.com/*",
  mcp: "mcp__github__create_issue",
};

export function DurationInput({
  name,
  amount,
  unit,
  onChange,
}: {
  name: string;
  amount: number;
  unit: string;
  onChange: (amount: number, unit: string) => void;
}) {
  return (
    <span className="perm-duration">
      <input type="number" min={1} aria-label={name} value={Number.isFinite(amount) ? amount : ""} onChange={(e) => onChange(e.target.valueAsNumber, unit)} />
      <select aria-label={`${name} unit`} value={unit} onChange={(e) => onChange(amount, e.target.value)}>
        {durationUnits.map((u) => (
          <option key={u.value} value={u.value}>
            {u.label}
          </option>
        ))}
      </select>
    </span>
  );
}

function initialForm(rule: PermissionRule | undefined): RuleForm {
  const approval = splitDuration(rule?.limits?.minutes ?? 30);
  if (!rule) {
    return {
      action: "bash",
      matchType: "exact",
      target: "",
      name: "",
      decision: "ask",
      maxScope: "",
      life: "session",
      approvalAmount: approval.value,
      approvalUnit: approval.unit,
      timed: false,
      ruleAmount: 1,
      ruleUnit: "hours",
    };
  }
  const push = rule.match_type === "push";
  return {
    action: push ? "push" : rule.kind,
    matchType: rule.match_type,
    target: rule.match,
    name: rule.label ?? "",
    decision: rule.decision,
    maxScope: rule.limits?.max_scope ?? (push ? "destination" : ""),
    life: rule.limits?.life ?? "session",
    approvalAmount: approval.value,
    approvalUnit: approval.unit,
    timed: typeof rule.expires === "number" && !rule.expired,
    ruleAmount: 1,
    ruleUnit: "hours",
  };
}

export function changeAction(form: RuleForm, action: string): RuleForm {
  const next = { ...form, action };
  if (action === "push") {
    next.matchType = "push";
    if (!next.maxScope) next.maxScope = "destination";
  } else if (form.action === "push" || !isEditableMatchType(form.matchType)) {
    next.matchType = "exact";
    next.target = "";
  }
  if (action !== "push" && isApprovalLevel(next.maxScope)) next.maxScope = "";
  return next;
}

export interface RuleEditorProps {
  client: DaemonClient;
  rule?: PermissionRule;
  rules: PermissionRule[];
  onClose: () => void;
  onSaved: (what: string, detail: string) => void;
}

const LIFE_LINES: Record<string, string> = {
  once: "Each request asks: an approval is never saved.",
  session: "An approval ends with the session it was given in.",
  forever: "Approvals can be saved until you delete them in Saved actions.",
  time: "You may approve once or for up to this long. Time starts when you approve.",
};

export function RuleEditor({ client, rule, rules, onClose, onSaved }: RuleEditorProps) {
  const [form, setForm] = useState<RuleForm>(() => initialForm(rule));
  const [conflicts, setConflicts] = useState<RuleConflict[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const patch = (p: Partial<RuleForm>) => setForm((f) => ({ ...f, ...p }));
  const body = ruleBody(form);
  const edited: PermissionRule = {
    id: rule?.id ?? "",
    kind: body.kind as string,
    match: body.match as string,
    match_type: form.matchType,
    decision: form.decision,
  };
  const actionLabel = ruleActionLabel(edited);
  const detail = `${actionLabel} · ${form.name.trim() || form.target.trim()} · ${decisionListLabel(form.decision)}`;
  const builtIn = !isEditableMatchType(form.matchType) && form.matchType !== "push";

  const send = async () => (rule ? client.updatePermissionRule(rule.id, body) : client.createPermissionRule(body));

  const attempt = async (steps: () => Promise<void>) => {
    setSaving(true);
    setError(null);
    try {
      await steps();
    } catch (e) {
      setError(errorText(e));
    }
    setSaving(false);
  };

  const save = () => {
    const bad = ruleFormError(form);
    if (bad) {
      setError(bad);
      return;
    }
    setError(null);
    const found = ruleConflicts(edited, rules);
    if (found.length > 0) {
      setConflicts(found);
      return;
    }
    void attempt(async () => {
      await send();
      onSaved(rule ? "Rule saved" : "Rule added", detail);
    });
  };

  const useMine = (list: RuleConflict[]) =>
    void attempt(async () => {
      for (const c of list) await client.deletePermissionRule(c.rule.id);
      await send();
      onSaved("Conflict resolved: your rule replaced the conflicting ones", detail);
    });

  const autoResolve = (list: RuleConflict[]) =>
    void attempt(async () => {
      const answered = (await send()) as PermissionRule;
      for (const c of list) {
        const mineStricter = strictness(form.decision) > strictness(c.rule.decision);
        if (mineStricter) await client.addPermissionException(c.rule.id, { kind: edited.kind, match: edited.match, match_type: edited.match_type });
        else await client.addPermissionException(answered.id, { kind: c.rule.kind, match: c.rule.match, match_type: c.rule.match_type });
      }
      onSaved("Conflict resolved: the stricter decision wins where the rules meet", detail);
    });

  const title = conflicts ? "Resolve conflicting rules" : rule ? "Edit rule" : "New rule";
  const subject = form.name.trim() || form.target.trim() || "no target yet";
  let summary = `${actionLabel} · ${subject} · ${decisionListLabel(form.decision)}`;
  if (form.decision === "ask") summary += ` · ${limitsText(body.limits as never)}`;
  if (form.decision === "allow" && form.timed) summary += ` · for ${form.ruleAmount} ${form.ruleUnit}`;

  const footer = conflicts ? undefined : (
    <div className="perm-foot">
      <p className="perm-summary" aria-live="polite">
        {summary}
      </p>
      <div className="perm-buttons">
        <button type="button" className="btn" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" disabled={saving} onClick={save}>
          {saving ? "Saving…" : "Save rule"}
        </button>
      </div>
    </div>
  );

  return (
    <SideSheet label="Rule editor" title={title} onClose={onClose} footer={footer} fixed>
      {conflicts ? (
        <ConflictReviewBox
          edited={edited}
          editedDetail={form.name.trim() || form.target.trim()}
          conflicts={conflicts}
          saving={saving}
          error={error}
          onKeep={onClose}
          onUseMine={() => useMine(conflicts)}
          onAuto={() => autoResolve(conflicts)}
          onBack={() => {
            setConflicts(null);
            setError(null);
          }}
        />
      ) : (
        <form
          className="perm-form"
          onSubmit={(e) => {
            e.preventDefault();
            save();
          }}
        >
          <fieldset>
            <legend>1. Action</legend>
            <p className="perm-card-note">The kind of request this rule covers, and which ones.</p>
            <label className="perm-field">
              <span>Action</span>
              <select value={form.action} onChange={(e) => setForm((f) => changeAction(f, e.target.value))}>
                {ACTIONS.map((a) => (
                  <option key={a} value={a}>
                    {ruleKindLabel(a)}
                  </option>
                ))}
              </select>
            </label>
            {form.action !== "push" && (
              <label className="perm-field">
                <span>Match</span>
                <select value={form.matchType} onChange={(e) => patch({ matchType: e.target.value })}>
                  {builtIn && <option value={form.matchType}>Built-in: {form.matchType}</option>}
                  {matchTypes.map((m) => (
                    <option key={m.value} value={m.value}>
                      {m.label}
                    </option>
                  ))}
                </select>
              </label>
            )}
            <label className="perm-field">
              <span>Target</span>
              <input
                className="mono"
                value={form.target}
                readOnly={builtIn}
                placeholder={PLACEHOLDERS[form.action] ?? "docs/**"}
                onChange={(e) => patch({ target: e.target.value })}
              />
            </label>
            {builtIn && <p className="perm-hint">A built-in matcher: velmora decides what it covers. Pick another match to write your own target.</p>}
            {!builtIn && form.action === "push" && (
              <p className="perm-hint">source → destination; * for any branch, @default for the repo's default branch.</p>
            )}
            {!builtIn && form.action !== "push" && form.matchType === "glob" && (
              <p className="perm-hint">* matches anything; docs/** matches files in docs and its folders.</p>
            )}
            <label className="perm-field">
              <span>Name (optional)</span>
              <input aria-label="Rule name" placeholder="Shown in the rules list" value={form.name} onChange={(e) => patch({ name: e.target.value })} />
            </label>
          </fieldset>
          <fieldset>
            <legend>2. Access</legend>
            <p className="perm-card-note">Whether the action runs automatically, asks you, or is blocked.</p>
            <label className="perm-field">
              <span>Decision</span>
              <select value={form.decision} onChange={(e) => patch({ decision: e.target.value })}>
                {editorDecisions.map((d) => (
                  <option key={d.value} value={d.value}>
                    {d.label}
                  </option>
                ))}
              </select>
            </label>
          </fieldset>
          {form.decision === "ask" && (
            <fieldset>
              <legend>3. Approval limits</legend>
              <p className="perm-card-note">How far an approval you give from the Inbox may reach, and how long it may be remembered.</p>
              {form.action === "push" ? (
                <label className="perm-field">
                  <span>Maximum approval scope</span>
                  <select value={form.maxScope} onChange={(e) => patch({ maxScope: e.target.value })}>
                    {approvalLevels.map((l) => (
                      <option key={l.value} value={l.value}>
                        {l.label}
                      </option>
                    ))}
                  </select>
                </label>
              ) : (
                <label className="perm-field">
                  <span>Approvals stay within</span>
                  <input className="mono" placeholder="Anything (leave empty)" value={form.maxScope} onChange={(e) => patch({ maxScope: e.target.value })} />
                </label>
              )}
              <label className="perm-field">
                <span>Remember approvals for</span>
                <select value={form.life} onChange={(e) => patch({ life: e.target.value })}>
                  <option value="once">Never: ask every time</option>
                  <option value="session">This session</option>
                  <option value="time">Up to a duration</option>
                  <option value="forever">Until revoked</option>
                </select>
              </label>
              {form.life === "time" && (
                <div className="perm-field">
                  <span>Longest approval</span>
                  <DurationInput
                    name="Longest approval"
                    amount={form.approvalAmount}
                    unit={form.approvalUnit}
                    onChange={(a, u) => patch({ approvalAmount: a, approvalUnit: u })}
                  />
                </div>
              )}
              <p className="perm-hint">{LIFE_LINES[form.life]}</p>
            </fieldset>
          )}
          {form.decision === "allow" && (
            <fieldset>
              <legend>3. Rule lifetime</legend>
              <p className="perm-card-note">How long this automatic rule stays active.</p>
              <label className="perm-field">
                <span>Active</span>
                <select aria-label="Rule lifetime" value={form.timed ? "timed" : "always"} onChange={(e) => patch({ timed: e.target.value === "timed" })}>
                  <option value="always">Until removed</option>
                  <option value="timed">For a duration</option>
                </select>
              </label>
              {form.timed && (
                <div className="perm-field">
                  <span>Duration</span>
                  <DurationInput name="Rule duration" amount={form.ruleAmount} unit={form.ruleUnit} onChange={(a, u) => patch({ ruleAmount: a, ruleUnit: u })} />
                </div>
              )}
              {rule && typeof rule.expires === "number" && (
                <p className="perm-hint">{rule.expired ? "Expired" : `Now active until ${shortDateTime(rule.expires)}. Saving restarts it.`}</p>
              )}
            </fieldset>
          )}
          {error && (
            <p className="perm-error" role="alert" ref={(e) => e?.scrollIntoView({ block: "nearest" })}>
              {error}
            </p>
          )}
          <button type="submit" hidden tabIndex={-1} aria-hidden="true" />
        </form>
      )}
    </SideSheet>
  );
}


function ConflictReviewBox(props: {
  edited: PermissionRule;
  editedDetail: string;
  conflicts: RuleConflict[];
  saving: boolean;
  error: string | null;
  onKeep: () => void;
  onUseMine: () => void;
  onAuto: () => void;
  onBack: () => void;
}) {
  const { edited, editedDetail, conflicts, saving, error } = props;
  const review = conflictReview(edited, conflicts);
  const label = ruleActionLabel(edited);
  const card = (tag: string, r: PermissionRule, sub: string) => (
    <li className="perm-conflict-rule">
      <span className="perm-tag">{tag}</span>
      <strong>
        {ruleActionLabel(r)} · {decisionListLabel(r.decision)}
      </strong>
      <div className="perm-muted perm-wrap">{sub}</div>
    </li>
  );
  return (
    <div className="perm-review">
      <div className="perm-review-box">
        <span className="perm-tag warn">{review.tag}</span>
        <h3>Different decisions for the same requests</h3>
        <p>
          These rules cover some of the same requests as yours and disagree on whether {label.toLocaleLowerCase()} is allowed, asks, or is blocked.
        </p>
        <p>Until resolved: {decisionListLabel(review.strictest)} wins on the shared requests.</p>
        {!review.autoResolvable && <p>Some of these patterns can't be proven to overlap or to be apart, so they can't be resolved automatically.</p>}
      </div>
      <ul className="perm-conflict-rules">
        {card("Your unsaved rule", edited, editedDetail || `${edited.match_type} ${edited.match}`)}
        {conflicts.map((c) => (
          <li key={c.rule.id} className="perm-conflict-rule">
            <span className="perm-tag">Existing rule · {c.rule.source}</span>
            <strong>
              {ruleActionLabel(c.rule)} · {decisionListLabel(c.rule.decision)}
            </strong>
            <div className="perm-muted perm-wrap">{c.rule.label || c.rule.describe || `${c.rule.match_type} ${c.rule.match}`}</div>
          </li>
        ))}
      </ul>
      <div className="perm-buttons">
        <button type="button" className="btn" disabled={saving} onClick={props.onKeep}>
          Keep existing rules
        </button>
        <button type="button" className="btn" disabled={saving} onClick={props.onUseMine}>
          Use my new rule
        </button>
        <button type="button" className="btn btn-primary" disabled={saving || !review.autoResolvable} onClick={props.onAuto}>
          Auto-resolve
        </button>
      </div>
      <p className="perm-hint">
        Keep existing discards your changes. Use my new rule removes the conflicting rules. Auto-resolve keeps the stricter decision on the shared
        requests by adding an exception to the other rule.
      </p>
      <button type="button" className="btn-quiet" onClick={props.onBack}>
        Back to editing
      </button>
      {error && (
        <p className="perm-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
