// Every rule of the policy, searchable and filterable, with removal and the unmatched decision.

import { useState } from "react";
import type { DaemonClient } from "../engine";
import { ruleActionLabel, ruleDecisionLabel, rulePolicyText, unmatchedDecisions, type PermissionRule } from "./vocabulary";
import { capabilityGroups, ruleShown, type PermissionPolicy, type RuleFilter } from "./policy";
import type { Record_, Run } from "./PermissionsSection";
import { PermTable, RowButtons } from "./PermTable";

export interface RulesViewProps {
  client: DaemonClient;
  policy: PermissionPolicy;
  busy: boolean;
  run: Run;
  record: Record_;
  onEdit: (rule: PermissionRule | "new") => void;
  onRemove: (rule: PermissionRule) => void;
}

const EMPTY: RuleFilter = { search: "", capability: "", decision: "", source: "" };

type Options = readonly (readonly [value: string, label: string])[];
const CAPABILITY_FILTER: Options = [["", "Any capability"], ...capabilityGroups.map((g) => [g.id, g.name] as const), ["other", "Other"]];
const DECISION_FILTER: Options = [
  ["", "Any decision"],
  ["allow", "Allow"],
  ["ask", "Ask"],
  ["deny", "Deny"],
];
const SOURCE_FILTER: Options = [
  ["", "Any source"],
  ["preset", "Preset"],
  ["user", "You"],
  ["learned", "Learned"],
];

function FilterSelect({ label, value, onChange, options }: { label: string; value: string; onChange: (e: { target: { value: string } }) => void; options: Options }) {
  return (
    <select aria-label={label} value={value} onChange={onChange}>
      {options.map(([v, text]) => (
        <option key={v} value={v}>
          {text}
        </option>
      ))}
    </select>
  );
}

export function RulesView({ client, policy, busy, run, record, onEdit, onRemove }: RulesViewProps) {
  const [filter, setFilter] = useState<RuleFilter>(EMPTY);
  const set = (key: keyof RuleFilter) => (e: { target: { value: string } }) => setFilter((f) => ({ ...f, [key]: e.target.value }));
  const anySet = Object.values(filter).some((v) => v !== "");
  const shown = policy.rules.filter((r) => ruleShown(r, filter));
  const total = policy.rules.length;
  const setUnmatched = (value: string) => {
    const label = unmatchedDecisions.find((d) => d.value === value)?.label ?? value;
    void run(async () => {
      await client.setPermissionUnmatched(value);
      record("Policy", "Unmatched actions changed", label);
    }, "Unmatched actions updated.");
  };

  return (
    <div className="perm-card">
      <div className="perm-card-head">
        <div>
          <h3 className="perm-card-title">Rules</h3>
          <p className="perm-card-note">
            Each rule says whether an action runs automatically, asks you, or is blocked, and how far an approval may reach. Conflicting rules
            are checked when you save.
          </p>
        </div>
        <button type="button" className="btn btn-primary" disabled={busy} onClick={() => onEdit("new")}>
          + Add rule
        </button>
      </div>
      <div className="perm-filters">
        <input
          type="search"
          aria-label="Search rules"
          placeholder="Search rules by action, target or decision"
          value={filter.search}
          onChange={set("search")}
        />
        <FilterSelect label="Capability" value={filter.capability} onChange={set("capability")} options={CAPABILITY_FILTER} />
        <FilterSelect label="Decision filter" value={filter.decision} onChange={set("decision")} options={DECISION_FILTER} />
        <FilterSelect label="Source" value={filter.source} onChange={set("source")} options={SOURCE_FILTER} />
        <button type="button" className="btn" disabled={!anySet} onClick={() => setFilter(EMPTY)}>
          Clear
        </button>
      </div>
      <p className="perm-count" aria-live="polite">
        {anySet ? `${shown.length} of ${total} rules` : `${total} rules`}
      </p>
      {shown.length === 0 ? (
        <p className="empty-note">
          {total > 0 ? "No matching rules. Clear the search or try another action or target." : "No rules: every request follows the unmatched setting below."}
        </p>
      ) : (
        <PermTable columns={["Action", "Policy"]}>
          {shown.map((r) => {
            const label = ruleActionLabel(r);
            return (
              <tr key={r.id} className={r.expired ? "expired" : undefined}>
                <td>
                  <strong>{label}</strong>
                  {r.source && r.source !== "user" && <span className="perm-tag">{r.source}</span>}
                  <div className="perm-muted perm-wrap">{r.label || r.describe}</div>
                </td>
                <td>
                  <span className={`perm-decision decision-${r.decision}`}>{ruleDecisionLabel(r.decision)}</span>
                  <div className="perm-muted">{rulePolicyText(r)}</div>
                  {r.exclusions && r.exclusions.length > 0 && (
                    <div className="perm-muted perm-wrap">Except: {r.exclusions.map((x) => x.describe).join("; ")}</div>
                  )}
                </td>
                <RowButtons
                  name={`${label} rule`}
                  editTitle="Edit rule"
                  removeVerb="Remove"
                  removeTitle="Remove rule"
                  busy={busy}
                  onEdit={() => onEdit(r)}
                  onRemove={() => onRemove(r)}
                />
              </tr>
            );
          })}
        </PermTable>
      )}
      <div className="perm-unmatched">
        <div>
          <label htmlFor="perm-unmatched" className="perm-card-title">
            Unmatched actions
          </label>
          <p className="perm-card-note">How to handle a request no rule covers.</p>
        </div>
        <select id="perm-unmatched" value={policy.unmatched} disabled={busy} onChange={(e) => setUnmatched(e.target.value)}>
          {unmatchedDecisions.map((d) => (
            <option key={d.value} value={d.value}>
              {d.label}
            </option>
          ))}
        </select>
      </div>
    </div>
  );
}
