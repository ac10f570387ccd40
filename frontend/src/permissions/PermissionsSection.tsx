// The permissions section of the settings screen: the policy the engine holds, its four views, and the
// one way every change runs (busy, feedback line, undo, reload) so the views always show the engine's state.

import { useCallback, useEffect, useRef, useState } from "react";
import { displayError, type DaemonClient } from "../engine";
import { SettingsSection } from "../settings/Section";
import {
  presetTitle,
  ruleActionLabel,
  ruleDecisionLabel,
  ruleKindLabel,
  savedLastsText,
  shortDateTime,
  type PermissionRule,
  type SavedAction,
} from "./vocabulary";
import {
  askRateText,
  capabilityGroups,
  groupView,
  levelLabel,
  overridesText,
  restoreBody as restoreBodyOf,
  savedRestoreBody,
  subMarker,
  type ActivityEntry,
  type CapabilityGroup,
  type PermissionPolicy,
  type PermissionReport,
} from "./policy";
import { RulesView } from "./RulesView";
import { RuleEditor } from "./RuleEditor";
import { SavedActionEditor, SavedActionsView } from "./SavedActions";
import "./settings.css";

export type View = "groups" | "advanced" | "saved" | "activity";
export type Run = (task: () => Promise<void>, feedback: string, undo?: () => void) => Promise<void>;
export type Record_ = (kind: string, what: string, detail: string) => void;

interface Feedback {
  text: string;
  failed: boolean;
  undo?: () => void;
}

export const errorText = (e: unknown): string => displayError(e instanceof Error ? e.message : String(e));

const VIEW_NAMES: Record<Exclude<View, "groups">, string> = {
  advanced: "Advanced: all rules",
  saved: "Saved actions",
  activity: "Activity",
};

export interface PermissionsSectionProps {
  client: DaemonClient;
  rule?: string;
  ask?: number;
}

export function PermissionsSection({ client, rule, ask }: PermissionsSectionProps) {
  const [policy, setPolicy] = useState<PermissionPolicy | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [report, setReport] = useState<PermissionReport | null>(null);
  const [view, setView] = useState<View>("groups");
  const [feedback, setFeedback] = useState<Feedback | null>(null);
  const [log, setLog] = useState<ActivityEntry[]>([]);
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<{ rule: PermissionRule | "new"; key: number } | null>(null);
  const [editingSaved, setEditingSaved] = useState<SavedAction | null>(null);
  const lastPair = useRef<string | null>(null);
  const editKey = useRef(0);
  const anchor = useRef<HTMLDivElement>(null);

  const reload = useCallback(async () => {
    await Promise.all([
      client.permissions().then(
        (p) => {
          setPolicy(p as PermissionPolicy);
          setLoadError(null);
        },
        (e) => setLoadError(errorText(e)),
      ),
      client.permissionReport().then(
        (r) => setReport(r as PermissionReport),
        () => setReport(null),
      ),
    ]);
  }, [client]);

  useEffect(() => {
    void reload();
  }, [reload]);

  const record = useCallback<Record_>((kind, what, detail) => {
    setLog((old) => [{ kind, what, detail, at: Date.now() / 1000 }, ...old]);
  }, []);

  const run = useCallback<Run>(
    async (task, text, undo) => {
      setBusy(true);
      try {
        await task();
        setFeedback({ text, failed: false, undo });
      } catch (e) {
        setFeedback({ text: errorText(e), failed: true });
      }
      await reload();
      setBusy(false);
    },
    [reload],
  );

  const openEditor = (r: PermissionRule | "new") => {
    editKey.current += 1;
    setEditing({ rule: r, key: editKey.current });
  };

  useEffect(() => {
    if (!rule || !policy) return;
    const found = policy.rules.find((r) => r.id === rule);
    if (!found) return;
    const pair = `${rule}\n${ask ?? 0}`;
    if (pair === lastPair.current) return;
    lastPair.current = pair;
    setView("advanced");
    openEditor(found);
    anchor.current?.scrollIntoView({ behavior: "smooth", block: "start" });
  }, [rule, ask, policy]);

  const removeRule = (r: PermissionRule) => {
    const label = ruleActionLabel(r);
    const detail = `${label} · ${r.label || r.describe || ""}`;
    const undo = () =>
      void run(async () => {
        const created = await client.createPermissionRule(restoreBodyOf(r) as never);
        for (const x of r.exclusions ?? []) await client.addPermissionException(created.id, { kind: x.kind, match: x.match, match_type: x.match_type });
        record("Policy", "Rule restored", detail);
      }, "Rule restored.");
    void run(
      async () => {
        await client.deletePermissionRule(r.id);
        record("Policy", "Rule removed", detail);
      },
      `${label} rule removed. Other matching rules still apply.`,
      undo,
    );
  };

  const deleteSaved = (s: SavedAction) => {
    setEditingSaved(null);
    const what = `${ruleKindLabel(s.kind)} · ${s.pattern}`;
    const undo = () =>
      void run(async () => {
        await client.createSavedAction(savedRestoreBody(s) as never);
        record(s.decision === "deny" ? "Deny" : "Approval", "Saved action restored", what);
      }, "Restored.");
    void run(
      async () => {
        await client.deleteSavedAction(s.id);
        record("Delete", "Saved action deleted", what);
      },
      `${what} deleted. The next matching request follows your rules again.`,
      undo,
    );
  };

  return (
    <SettingsSection
      id="permissions"
      title="Permissions"
      blurb="What your agents do without asking, what asks you, and what is blocked. When two rules disagree, the deny wins."
    >
      <div ref={anchor} className="perm-section">
        {view !== "groups" && (
          <div className="perm-viewbar">
            <button type="button" className="btn-quiet" onClick={() => setView("groups")}>
              ← Back to permissions
            </button>
            <h3 className="perm-viewname">{VIEW_NAMES[view]}</h3>
          </div>
        )}
        {loadError !== null && (
          <div className="alert perm-alert" role="alert">
            <span>Could not load the permission policy: {loadError}</span>
            <button type="button" className="btn" onClick={() => void reload()}>
              Retry
            </button>
          </div>
        )}
        {feedback && (
          <div className={feedback.failed ? "perm-feedback failed" : "perm-feedback"} role={feedback.failed ? "alert" : "status"}>
            <span>{feedback.text}</span>
            {feedback.undo && (
              <button type="button" className="btn" disabled={busy} onClick={feedback.undo}>
                Undo
              </button>
            )}
          </div>
        )}
        {policy === null && loadError === null && <p className="empty-note">Loading the permission policy…</p>}
        {policy && view === "groups" && (
          <CapabilitiesView client={client} policy={policy} report={report} busy={busy} run={run} record={record} onView={setView} />
        )}
        {policy && view === "advanced" && (
          <RulesView client={client} policy={policy} busy={busy} run={run} record={record} onEdit={openEditor} onRemove={removeRule} />
        )}
        {policy && view === "saved" && <SavedActionsView saved={policy.saved} busy={busy} onEdit={setEditingSaved} onDelete={deleteSaved} />}
        {policy && view === "activity" && <ActivityView policy={policy} log={log} />}
        {policy && editing && (
          <RuleEditor
            key={editing.key}
            client={client}
            rule={editing.rule === "new" ? undefined : editing.rule}
            rules={policy.rules}
            onClose={() => setEditing(null)}
            onSaved={(what, detail) => {
              setEditing(null);
              record("Policy", what, detail);
              setFeedback({ text: `${what}.`, failed: false });
              void reload();
            }}
          />
        )}
        {policy && editingSaved && (
          <SavedActionEditor
            key={editingSaved.id}
            client={client}
            saved={editingSaved}
            onClose={() => setEditingSaved(null)}
            onDelete={deleteSaved}
            onSaved={(s) => {
              setEditingSaved(null);
              const label = ruleKindLabel(s.kind);
              record(s.decision === "deny" ? "Deny" : "Approval", "Saved action changed", `${label} · ${s.decision} · ${s.pattern} · ${savedLastsText(s)}`);
              setFeedback({ text: `${label} updated. Takes effect on the next matching request.`, failed: false });
              void reload();
            }}
          />
        )}
      </div>
    </SettingsSection>
  );
}

export function LevelPicker({
  levels,
  value,
  label,
  busy,
  onPick,
}: {
  levels: readonly string[];
  value: string;
  label: string;
  busy: boolean;
  onPick: (level: string) => void;
}) {
  return (
    <div className="perm-levels" role="group" aria-label={label}>
      {levels.map((l) => (
        <button
          key={l}
          type="button"
          className={`perm-level level-${l}`}
          aria-pressed={l === value}
          disabled={busy}
          onClick={() => l !== value && onPick(l)}
        >
          {levelLabel(l)}
        </button>
      ))}
    </div>
  );
}

interface CapabilitiesProps {
  client: DaemonClient;
  policy: PermissionPolicy;
  report: PermissionReport | null;
  busy: boolean;
  run: Run;
  record: Record_;
  onView: (view: View) => void;
}

function CapabilitiesView({ client, policy, report, busy, run, record, onView }: CapabilitiesProps) {
  const [open, setOpen] = useState<string | null>(null);
  const customized = policy.rules.some((r) => r.source !== "preset");
  const n = policy.saved.length;
  const choosePreset = (name: string) => {
    const title = presetTitle(name);
    void run(async () => {
      await client.setPermissionPreset(name);
      record("Policy", `${title} preset chosen`, "Its rules replace the earlier preset's; your own and learned rules stay");
    }, `${title} loaded. Every rule it added can be edited or removed.`);
  };
  const setBaseline = (g: CapabilityGroup, level: string) =>
    void run(async () => {
      await client.setPermissionGroups({ [g.id]: { baseline: level } });
      record("Policy", `${g.name} baseline changed`, levelLabel(level));
    }, `${g.name} baseline: ${levelLabel(level)}.`);
  const setSub = (g: CapabilityGroup, subId: string, subLabel: string, level: string, baseline: string) =>
    void run(
      async () => {
        await client.setPermissionGroups({ [g.id]: { subcategories: { [subId]: level } } });
        record("Policy", `${g.name} · ${subLabel} changed`, level === "inherit" ? "Inherits the group" : levelLabel(level));
      },
      level === "inherit" ? `${subLabel}: inherits ${levelLabel(baseline)}.` : `${subLabel}: ${levelLabel(level)}.`,
    );

  return (
    <div className="perm-view">
      <div className="perm-card">
        <div className="perm-card-head">
          <div>
            <h3 className="perm-card-title">Preset</h3>
            <p className="perm-card-note">A starting point. Picking one replaces the preset's rules and keeps your own.</p>
          </div>
          <span className="perm-preset-now">
            {presetTitle(policy.preset)}
            {customized && " · customized"}
          </span>
        </div>
        <div className="perm-presets">
          {policy.presets.map((p) => (
            <div key={p.name} className={p.current ? "perm-preset current" : "perm-preset"}>
              <div className="perm-preset-title">
                {presetTitle(p.name)}
                {p.name === "autonomous" && <span className="perm-tag">RECOMMENDED</span>}
              </div>
              <p className="perm-preset-desc">{p.description}</p>
              {p.current ? (
                <button type="button" className="btn" disabled>
                  Current
                </button>
              ) : (
                <button type="button" className="btn" disabled={busy} onClick={() => choosePreset(p.name)}>
                  Use {presetTitle(p.name)}
                </button>
              )}
            </div>
          ))}
        </div>
        <p className="perm-askrate" aria-live="polite">
          {askRateText(report)}
        </p>
      </div>

      <div className="perm-card">
        <h3 className="perm-card-title">Capabilities</h3>
        <p className="perm-card-note">
          Set a baseline for each group, then open it to override finer items. Combined commands (a && b | c) are checked part by part.
        </p>
        <ul className="perm-groups">
          {capabilityGroups.map((g) => {
            const v = groupView(g, policy);
            const isOpen = open === g.id;
            return (
              <li key={g.id} className="perm-group">
                <div className="perm-group-row">
                  <button
                    type="button"
                    className="btn-quiet perm-disclose"
                    aria-label={`Show ${g.name} items`}
                    aria-expanded={isOpen}
                    onClick={() => setOpen(isOpen ? null : g.id)}
                  >
                    {isOpen ? "▾" : "▸"}
                  </button>
                  <div className="perm-group-text">
                    <div className="perm-group-name">
                      {g.name} <span className="perm-muted">{g.subs.length} items</span>
                    </div>
                    <div className="perm-muted">{overridesText(v)}</div>
                  </div>
                  <LevelPicker
                    levels={["allow", "ask", "deny"]}
                    value={v.baseline}
                    label={`${g.name} baseline`}
                    busy={busy}
                    onPick={(l) => setBaseline(g, l)}
                  />
                </div>
                {isOpen && (
                  <ul className="perm-subs">
                    {g.subs.map((s) => {
                      const level = v.levels[s.id];
                      return (
                        <li key={s.id} className={level !== "inherit" ? "perm-sub override" : "perm-sub"}>
                          <div className="perm-group-text">
                            <div>
                              {s.label} <span className="perm-marker">{subMarker(g, level, v.baseline)}</span>
                            </div>
                            <div className="perm-muted">{s.hint}</div>
                          </div>
                          <LevelPicker
                            levels={["inherit", "allow", "ask", "deny"]}
                            value={level}
                            label={`${s.label} level`}
                            busy={busy}
                            onPick={(l) => setSub(g, s.id, s.label, l, v.baseline)}
                          />
                        </li>
                      );
                    })}
                  </ul>
                )}
              </li>
            );
          })}
        </ul>
      </div>

      <div className="perm-card perm-card-row">
        <div>
          <h3 className="perm-card-title">
            {n} saved action{n === 1 ? "" : "s"}
          </h3>
          <p className="perm-card-note">Allows and denials you saved from the Inbox.</p>
        </div>
        <button type="button" className="btn" onClick={() => onView("saved")}>
          Manage saved actions
        </button>
      </div>

      <div className="perm-card perm-card-row">
        <div>
          <h3 className="perm-card-title">Advanced</h3>
          <p className="perm-card-note">{policy.rules.length} rules in total. Search, filter and inspect every rule.</p>
        </div>
        <div className="perm-buttons">
          <button type="button" className="btn" onClick={() => onView("activity")}>
            Activity
          </button>
          <button type="button" className="btn" onClick={() => onView("advanced")}>
            Open advanced view
          </button>
        </div>
      </div>
    </div>
  );
}

export function activityEntries(policy: Pick<PermissionPolicy, "rules" | "saved">, log: readonly ActivityEntry[]): ActivityEntry[] {
  const all: ActivityEntry[] = [...log];
  for (const r of policy.rules) {
    if ((r.source === "user" || r.source === "learned") && (r.created ?? 0) > 0) {
      all.push({
        kind: "Policy",
        what: r.source === "learned" ? "Rule learned from your approvals" : "Rule added",
        detail: `${ruleActionLabel(r)} · ${r.label || r.describe || ""} · ${ruleDecisionLabel(r.decision)}`,
        at: r.created as number,
      });
    }
  }
  for (const s of policy.saved) {
    if ((s.created ?? 0) > 0) {
      const deny = s.decision === "deny";
      all.push({
        kind: deny ? "Deny" : "Approval",
        what: deny ? "Denial saved" : "Approval saved",
        detail: `${ruleKindLabel(s.kind)} · ${s.pattern} · ${savedLastsText(s)}`,
        at: s.created as number,
      });
    }
  }
  // Array sort is stable, so entries at the same time keep the log-first order.
  return all.sort((a, b) => b.at - a.at);
}

function ActivityView({ policy, log }: { policy: PermissionPolicy; log: ActivityEntry[] }) {
  const entries = activityEntries(policy, log);
  return (
    <div className="perm-card">
      <h3 className="perm-card-title">Permission activity</h3>
      <p className="perm-card-note">Rule changes, saved approvals and denials, newest first.</p>
      {entries.length === 0 ? (
        <p className="empty-note">Nothing yet.</p>
      ) : (
        <ul className="perm-activity">
          {entries.map((e, i) => (
            <li key={i} className="perm-activity-row">
              <span className={`perm-kind kind-${e.kind.toLowerCase()}`}>{e.kind}</span>
              <div>
                <strong>{e.what}</strong>
                <div className="perm-muted">
                  {e.detail} · {shortDateTime(e.at)}
                </div>
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
