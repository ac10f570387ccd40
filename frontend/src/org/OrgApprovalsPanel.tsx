// The organisation's roles and approval limits, for its admins. The account service versions the
// policy, and every change names the identity that makes it: a save against an older version, or made
// after the signed-in account changed, would overwrite someone else's limits or act as the wrong
// person, so either one stops editing until the user has reloaded. Drafts outlive all of that.

import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { DaemonError, type DaemonClient } from "../engine";
import { ChoicePicker } from "./ChoicePicker";
import {
  denyList,
  denyText,
  draftIsValid,
  editingBlocked,
  effectiveRole,
  KINDS,
  LIFETIMES,
  LIMITS,
  memberChoices,
  OVERRIDABLE,
  readAnswer,
  roleChoices,
  savedLimits,
  SCOPES,
  startingDraft,
  toggled,
  type Draft,
  type OrgAnswer,
} from "./model";
import "./org.css";

const IDENTITY_CHANGED =
  "Your account identity changed. Reopen Organization settings before editing; your current drafts have been kept here.";

const messageOf = (e: unknown): string => (e instanceof Error ? e.message : String(e));

/** The row's button; the panel is built on first opening and only hidden after, so drafts survive. */
export function OrgApprovalsPanel({ client }: { client: DaemonClient }) {
  const [open, setOpen] = useState(false);
  const [built, setBuilt] = useState(false);
  return (
    <div className="org">
      <button
        type="button"
        className="btn"
        aria-expanded={open}
        onClick={() => {
          setBuilt(true);
          setOpen((o) => !o);
        }}
      >
        {open ? "Hide organization approvals" : "Organization approvals"}
      </button>
      {built && (
        <div hidden={!open}>
          <OrgApprovals client={client} />
        </div>
      )}
    </div>
  );
}

type Action = "assign" | "save" | "reload";

export function OrgApprovals({ client }: { client: DaemonClient }) {
  const [answer, setAnswer] = useState<OrgAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [member, setMember] = useState<string | null>(null);
  const [assignRole, setAssignRole] = useState<string | null>(null);
  const [role, setRole] = useState("");
  const [drafts, setDrafts] = useState<Record<string, Draft>>({});
  const [stale, setStale] = useState(false);
  const [saved, setSaved] = useState(false);
  const running = useRef(false);
  const shown = useRef<OrgAnswer | null>(null);
  const alive = useRef(true);

  const show = (next: OrgAnswer) => {
    shown.current = next;
    setAnswer(next);
  };

  const run = useCallback(async (kind: Action, work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setSaved(false);
    if (kind !== "reload") setError(null);
    try {
      await work();
    } catch (e) {
      if (!alive.current) return;
      setError(messageOf(e));
      if (e instanceof DaemonError && (e.status === 409 || e.code === "scoped_save_unsupported")) setStale(true);
    } finally {
      running.current = false;
      if (alive.current) setBusy(false);
    }
  }, []);

  // A changed identity keeps the old answer on screen: what was shown is what the drafts were made for.
  const reload = useCallback(
    () =>
      run("reload", async () => {
        const next = readAnswer(await client.orgPermissions());
        if (!alive.current) return;
        if (shown.current !== null && shown.current.identityJson !== next.identityJson) {
          setStale(true);
          setError(IDENTITY_CHANGED);
          return;
        }
        show(next);
        setStale(false);
      }),
    [client, run],
  );

  useEffect(() => {
    alive.current = true;
    void reload();
    return () => {
      alive.current = false;
    };
  }, [reload]);

  if (answer === null) {
    return error !== null ? (
      <div className="alert" role="alert">
        <p>{error}</p>
        <button type="button" className="btn" disabled={busy} onClick={() => void reload()}>
          Load organization
        </button>
      </div>
    ) : (
      <p className="org-loading" role="status">
        Loading organization…
      </p>
    );
  }

  const { identity, policy } = answer;
  const chosenMember = answer.members.find((m) => m.sub === member) ?? null;
  const canAssign = !busy && chosenMember !== null && assignRole !== null && assignRole !== effectiveRole(chosenMember);

  const assign = () =>
    run("assign", async () => {
      if (!chosenMember || assignRole === null) return;
      await client.assignOrgRole({ org_id: identity.org_id, actor_sub: identity.sub, sub: chosenMember.sub, role: assignRole });
      const next = readAnswer(await client.orgPermissions());
      if (!alive.current) return;
      const current = shown.current ?? answer;
      if (current.identityJson !== next.identityJson) {
        setStale(true);
        setError(IDENTITY_CHANGED);
        return;
      }
      // The policy shown stays: its version is what the drafts are being edited against.
      show({
        ...current,
        roles: next.roles,
        members: next.members,
        inventory_error: next.inventory_error,
        can_edit_policy: next.can_edit_policy,
        policy_readonly_reason: next.policy_readonly_reason,
      });
    });

  const saved_ = savedLimits(policy, role);
  const inherits = role !== "" && saved_ === undefined;
  const draft = drafts[role] ?? startingDraft(policy, role);
  const blocked = editingBlocked({ busy, stale, answer, role });
  const editorOff = busy || !answer.can_edit_policy;

  const edit = (change: Partial<Draft>) => {
    setSaved(false);
    setDrafts((all) => ({ ...all, [role]: { ...(all[role] ?? startingDraft(policy, role)), ...change } }));
  };

  const send = (grants: Draft | null) =>
    run("save", async () => {
      const forRole = role;
      const version = policy.version;
      const next = (await client.saveOrgApprovalPolicy({
        org_id: identity.org_id,
        actor_sub: identity.sub,
        if_version: version,
        role: forRole === "" ? null : forRole,
        permission_grants: grants,
      })) as OrgAnswer["policy"];
      if (!alive.current) return;
      const current = shown.current ?? answer;
      show({ ...current, policy: next && typeof next === "object" ? next : current.policy });
      setDrafts((all) => {
        const rest = { ...all };
        delete rest[forRole];
        return rest;
      });
      setSaved(true);
    });

  const submit = (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    if (blocked || !draftIsValid(draft) || !e.currentTarget.reportValidity()) return;
    // kept for the role first, so that a refused save leaves it as the user's draft
    setDrafts((all) => ({ ...all, [role]: draft }));
    void send(draft);
  };

  const roleList = roleChoices(answer.roles);

  return (
    <div className="org-panel">
      <section className="org-card" aria-labelledby="org-members-title">
        <h3 id="org-members-title">Organization members and roles</h3>
        <p className="org-identity mono">{`${identity.org_id} · ${identity.sub} · ${effectiveRole(identity)}`}</p>
        {answer.inventory_error ? (
          <p className="note-warning">
            {`Member and role inventory unavailable: ${answer.inventory_error}. Base approval limits remain available; the account checks control permission when you save.`}
          </p>
        ) : (
          <>
            <div className="org-pickers">
              <ChoicePicker
                label="Members"
                choices={memberChoices(answer.members)}
                chosen={member === null ? [] : [member]}
                disabled={busy}
                onChoose={(sub) => {
                  setMember(sub);
                  const m = answer.members.find((x) => x.sub === sub);
                  setAssignRole(m ? effectiveRole(m) : null);
                }}
              />
              <ChoicePicker
                label="Assignment roles"
                choices={roleList}
                chosen={assignRole === null ? [] : [assignRole]}
                disabled={busy}
                onChoose={setAssignRole}
              />
            </div>
            <div className="org-actions">
              <button type="button" className="btn-primary" disabled={!canAssign} onClick={() => void assign()}>
                Assign role
              </button>
            </div>
          </>
        )}
        <p className="note-small">
          Assignment replaces the member’s current role. The account checks your permissions and protects the last owner.
        </p>
      </section>

      <section className="org-card" aria-labelledby="org-limits-title">
        <h3 id="org-limits-title">Approval limits</h3>
        <form aria-label="Organization approval limits" onSubmit={submit}>
          <p className="note-small">
            {`Policy version ${policy.version}. A role override replaces the entire approval-limit block, including denied targets. Independent protected hard denies still apply.`}
          </p>
          <ChoicePicker
            label="Approval roles"
            choices={[{ id: "", label: "Organization default" }, ...roleList]}
            chosen={[role]}
            disabled={busy}
            onChoose={(id) => {
              setSaved(false);
              setRole(id);
            }}
          />
          {inherits && (
            <p className="note-small">
              This role inherits limits. The draft starts from the organization default. Custom roles also inherit their built-in role’s limits when no
              custom override is set.
            </p>
          )}
          {answer.policy_readonly_reason && <p className="note-warning">{answer.policy_readonly_reason}</p>}
          <details className="org-compare">
            <summary>Current saved limits for comparison</summary>
            <pre className="mono">
              {inherits ? "Inherited" : saved_ === null || saved_ === undefined ? "No saved approvals permitted" : JSON.stringify(saved_, null, 2)}
            </pre>
          </details>

          <fieldset className="org-editor" disabled={editorOff}>
            <label className="org-check">
              <input type="checkbox" checked={draft.allow === true} onChange={(e) => edit({ allow: e.target.checked })} />
              Allow members to save approvals
            </label>
            <ChoiceGroup legend="Tool kinds" choices={KINDS} list={draft.kinds} onChange={(kinds) => edit({ kinds })} />
            <ChoiceGroup legend="Actions members may approve" choices={OVERRIDABLE} list={draft.overridable} onChange={(overridable) => edit({ overridable })} />
            <ChoiceGroup legend="Allowed scopes" choices={SCOPES} list={draft.scopes} onChange={(scopes) => edit({ scopes })} />
            <ChoiceGroup legend="Allowed lifetimes" choices={LIFETIMES} list={draft.lifetimes} onChange={(lifetimes) => edit({ lifetimes })} />
            <label className="org-check">
              <input type="checkbox" checked={draft.allow_persistent === true} onChange={(e) => edit({ allow_persistent: e.target.checked })} />
              Allow approvals to persist across restarts
            </label>
            <div className="org-numbers">
              <LimitField label="Maximum minutes" field="max_minutes" draft={draft} onChange={(value) => edit({ max_minutes: value })} />
              <LimitField label="Maximum uses" field="max_uses" draft={draft} onChange={(value) => edit({ max_uses: value })} />
            </div>
            <label className="org-deny">
              Denied targets
              <textarea className="mono" rows={4} spellCheck={false} value={denyText(draft.deny)} onChange={(e) => edit({ deny: denyList(e.target.value) })} />
            </label>
            <p className="note-small">
              One target per line: tool kind, exact/prefix/glob, then the target. Example: bash prefix rm . Empty allowlists permit none.
            </p>
          </fieldset>

          <div className="org-actions">
            <button type="submit" className="btn-primary" disabled={blocked}>
              Save approval limits
            </button>
            {role !== "" && (
              <button type="button" className="btn" disabled={blocked} onClick={() => void send(null)}>
                Use inherited limits
              </button>
            )}
            <button type="button" className="btn" disabled={busy} onClick={() => void reload()}>
              Reload policy and keep drafts
            </button>
            {saved && (
              <span className="org-saved" role="status">
                Approval limits saved.
              </span>
            )}
          </div>
        </form>
      </section>

      {error !== null && (
        <p className="alert" role="alert">
          {error}
        </p>
      )}
      <p className="note-small">
        Organization approval limits govern which approvals members can save. Publishing generic per-tool rules for organization roles is not supported by
        the account API.
      </p>
    </div>
  );
}

function LimitField({
  label,
  field,
  draft,
  onChange,
}: {
  label: string;
  field: keyof typeof LIMITS;
  draft: Draft;
  onChange: (value: number | null) => void;
}) {
  const [low, high] = LIMITS[field];
  return (
    <label>
      {label}
      <input
        className="input-underline"
        type="number"
        required
        min={low}
        max={high}
        value={draft[field] ?? ""}
        onChange={(e) => onChange(e.target.value.trim() === "" ? null : Number(e.target.value))}
      />
    </label>
  );
}

function ChoiceGroup({
  legend,
  choices,
  list,
  onChange,
}: {
  legend: string;
  choices: readonly string[];
  list: readonly string[];
  onChange: (next: string[]) => void;
}) {
  return (
    <fieldset className="org-group">
      <legend>{legend}</legend>
      {choices.map((c) => (
        <label key={c} className="org-check">
          <input type="checkbox" checked={list.includes(c)} onChange={(e) => onChange(toggled(list, c, e.target.checked))} />
          {c}
        </label>
      ))}
    </fieldset>
  );
}

