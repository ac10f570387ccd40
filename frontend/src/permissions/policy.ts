// The permission policy as the settings section reads and edits it: the engine's answers, the
// capability catalogue, and the bodies the editors send. Pure, so each rule of it is testable alone.

import {
  editorDecisions,
  ruleActionLabel,
  ruleDecisionLabel,
  rulePolicyText,
  strictness,
  toMinutes,
  type PermissionRule,
  type SavedAction,
  type ScopeOption,
} from "./vocabulary";
import type { RuleConflict } from "./targets";

export interface PolicyGroup {
  name: string;
  baseline: string;
  subcategories?: Record<string, string>;
}

export interface PermissionPolicy {
  preset: string | null;
  presets: { name: string; description: string; current: boolean }[];
  rules: PermissionRule[];
  groups?: PolicyGroup[];
  unmatched: string;
  saved: SavedAction[];
}

export interface PermissionReport {
  days: number;
  decisions: number;
  asks: number;
  ask_rate: number;
  causes: { reason: string }[];
}

export interface ActivityEntry {
  kind: string;
  what: string;
  detail: string;
  at: number;
}

export interface CapabilitySub {
  id: string;
  label: string;
  hint: string;
}

export interface CapabilityGroup {
  id: string;
  name: string;
  subs: CapabilitySub[];
}

// [id, label, hint] of each subcategory
type SubRow = readonly [id: string, label: string, hint: string];
const group = (id: string, name: string, subs: readonly SubRow[]): CapabilityGroup => ({
  id,
  name,
  subs: subs.map(([sid, label, hint]) => ({ id: sid, label, hint })),
});

export const capabilityGroups: readonly CapabilityGroup[] = [
  group("files", "Files", [
    ["read", "Read files", "Files in the worktree and elsewhere"],
    ["write-worktree", "Write and edit in the worktree", "Inside this checkout"],
    ["write-outside", "Write and edit outside the worktree", "Anywhere else on disk"],
  ]),
  group("shell", "Shell", [
    ["readonly", "Read-only commands", "grep, ls, cat, head"],
    ["dev-tools", "Tests & build tools", "npm, pytest, make, cargo"],
    ["install", "Package installs", "npm install, pip install, uv add"],
    ["destructive", "Destructive commands", "rm, kill, dd"],
    ["other", "Other commands", "Anything not listed above"],
  ]),
  group("git", "Git & push", [
    ["readonly", "Read-only git", "status, diff, log, show"],
    ["commit", "Commit and branch locally", "commit, branch, switch, merge"],
    ["push-feature", "Push to feature branches", "Any branch that is not the default or a release"],
    ["push-protected", "Push to the default or a release branch", "A release push starts a signed build"],
    ["other", "Other git commands", "reset, clean, rebase, force flags"],
  ]),
  group("network", "Network", [
    ["fetch", "Fetch URLs", "Web pages and APIs"],
    ["search", "Web search", "Search the web"],
  ]),
  group("mcp", "MCP", [
    ["tool", "MCP tool calls", "Tools from connected MCP servers"],
    ["other", "Other MCP requests", "Resources and prompts"],
  ]),
];

const LEVEL_LABELS: Record<string, string> = { allow: "Allow", ask: "Ask", deny: "Deny", inherit: "Inherit" };
export const levelLabel = (level: string): string => (Object.hasOwn(LEVEL_LABELS, level) ? LEVEL_LABELS[level] : level);

export function baselineText(level: string): string {
  if (level === "allow") return "Allowed by default";
  if (level === "ask") return "Asks by default";
  if (level === "deny") return "Denied by default";
  return level;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function askRateText(report: PermissionReport | null): string {
  if (!report) return "The ask rate is not available right now.";
  if (report.decisions === 0) return `No requests in the last ${report.days} days.`;
  if (report.asks === 0) return `No asks in the last ${report.days} days. Your agents ran uninterrupted.`;
  let text = `${plural(report.asks, "ask")} in the last ${report.days} days (${Math.round(report.ask_rate * 100)}% of ${report.decisions} requests)`;
  const first = report.causes?.[0];
  if (first) text += `; most from ${first.reason}`;
  return `${text}.`;
}

export interface GroupView {
  baseline: string;
  levels: Record<string, string>;
  overrides: number;
}

/** A capability group as the policy sets it: a group the engine does not list follows the unmatched decision. */
export function groupView(group: CapabilityGroup, policy: Pick<PermissionPolicy, "groups" | "unmatched">): GroupView {
  const entry = policy.groups?.find((g) => g.name === group.id);
  const baseline = entry?.baseline ?? policy.unmatched;
  const levels: Record<string, string> = {};
  let overrides = 0;
  for (const s of group.subs) {
    const set = entry?.subcategories && Object.hasOwn(entry.subcategories, s.id) ? entry.subcategories[s.id] : "inherit";
    levels[s.id] = set;
    if (set !== "inherit") overrides += 1;
  }
  return { baseline, levels, overrides };
}

export function subMarker(group: CapabilityGroup, level: string, baseline: string): string {
  if (level === "inherit") return `Inherits ${levelLabel(baseline)}`;
  if (level === baseline) return `Pinned to ${levelLabel(level)} (same as group)`;
  return `Overrides ${group.name}: ${levelLabel(baseline)} → ${levelLabel(level)}`;
}

export function overridesText(view: GroupView): string {
  const k = view.overrides;
  return `${baselineText(view.baseline)} · ${k === 0 ? "no overrides" : plural(k, "override")}`;
}

export function ruleSubject(rule: PermissionRule): string {
  return rule.label || rule.describe || `${rule.match_type} ${rule.match}`;
}

export function ruleCapability(rule: Pick<PermissionRule, "kind" | "match" | "match_type">): string {
  if (rule.match_type === "push" || rule.match_type.startsWith("git-")) return "git";
  if (rule.kind === "bash" && /^git(\s|$)/.test(rule.match)) return "git";
  if (rule.kind === "bash") return "shell";
  if (rule.kind === "fetch") return "network";
  if (rule.kind === "mcp") return "mcp";
  if (rule.kind === "read" || rule.kind === "write" || rule.kind === "edit") return "files";
  return "other";
}

export interface RuleFilter {
  search: string;
  capability: string;
  decision: string;
  source: string;
}

export function ruleShown(rule: PermissionRule, f: RuleFilter): boolean {
  if (f.capability && ruleCapability(rule) !== f.capability) return false;
  if (f.decision && rule.decision !== f.decision) return false;
  if (f.source && rule.source !== f.source) return false;
  const needle = f.search.trim().toLocaleLowerCase();
  if (!needle) return true;
  const hay = [
    ruleActionLabel(rule),
    rule.kind,
    rule.label ?? "",
    rule.describe ?? "",
    rule.match,
    ruleDecisionLabel(rule.decision),
    rulePolicyText(rule),
    rule.source ?? "",
  ]
    .join(" ")
    .toLocaleLowerCase();
  return hay.includes(needle);
}

export interface RuleForm {
  action: string;
  matchType: string;
  target: string;
  name: string;
  decision: string;
  maxScope: string;
  life: string;
  approvalAmount: number;
  approvalUnit: string;
  timed: boolean;
  ruleAmount: number;
  ruleUnit: string;
}

export const decisionListLabel = (decision: string): string => editorDecisions.find((d) => d.value === decision)?.label ?? decision;

export function ruleBody(form: RuleForm): Record<string, unknown> {
  const body: Record<string, unknown> = {
    kind: form.action === "push" ? "bash" : form.action,
    match: form.target.trim(),
    match_type: form.matchType,
    decision: form.decision,
    label: form.name.trim(),
  };
  if (form.decision === "ask") {
    const limits: Record<string, unknown> = { life: form.life };
    if (form.life === "time") limits.minutes = toMinutes(form.approvalAmount, form.approvalUnit);
    const max = form.maxScope.trim();
    if (max) limits.max_scope = max;
    body.limits = limits;
  } else body.limits = null;
  if (form.decision === "allow") {
    if (form.timed) body.minutes = toMinutes(form.ruleAmount, form.ruleUnit);
    else body.expires = null;
  }
  return body;
}

/** Checks a rule form before anything is sent; null when it may be saved. */
export function ruleFormError(form: RuleForm): string | null {
  if (!form.target.trim()) return "Choose a target: the files, command, URL or tool this rule covers.";
  if (form.action === "push" && !form.target.includes(" → ")) {
    return "A push rule's target is “source → destination”, for example * → @default.";
  }
  if (form.decision === "ask" && form.life === "time" && !(toMinutes(form.approvalAmount, form.approvalUnit) > 0)) {
    return "Choose a positive duration.";
  }
  if (form.decision === "allow" && form.timed && !(toMinutes(form.ruleAmount, form.ruleUnit) > 0)) return "Choose a positive duration.";
  return null;
}

/** The body that creates a removed rule again; an expiry already past would create a dead rule. */
export function restoreBody(rule: PermissionRule, nowSeconds: number = Date.now() / 1000): Record<string, unknown> {
  const body: Record<string, unknown> = { kind: rule.kind, match: rule.match, match_type: rule.match_type, decision: rule.decision };
  if (rule.label !== undefined && rule.label !== null) body.label = rule.label;
  if (rule.limits !== undefined && rule.limits !== null) body.limits = rule.limits;
  if (typeof rule.expires === "number" && rule.expires > nowSeconds) body.expires = rule.expires;
  return body;
}

const EXCEPTABLE = new Set(["exact", "prefix", "glob"]);

export interface ConflictReview {
  tag: string;
  strictest: string;
  autoResolvable: boolean;
}

export function conflictReview(rule: Pick<PermissionRule, "decision" | "match_type">, conflicts: readonly RuleConflict[]): ConflictReview {
  const n = conflicts.length;
  const certain = conflicts.every((c) => c.certain);
  const tag = certain ? `${n} ${n === 1 ? "conflict" : "conflicts"} found` : `${n} possible overlap found`;
  let strictest = rule.decision;
  for (const c of conflicts) if (strictness(c.rule.decision) > strictness(strictest)) strictest = c.rule.decision;
  const autoResolvable =
    certain &&
    conflicts.every((c) => {
      const mineStricter = strictness(rule.decision) > strictness(c.rule.decision);
      return EXCEPTABLE.has(mineStricter ? c.rule.match_type : rule.match_type);
    });
  return { tag, strictest, autoResolvable };
}

export function savedRepoTarget(saved: SavedAction, scope: string): string | null {
  if (scope === "all") return null;
  if (saved.repo) return saved.repo;
  const fromRequest = saved.request?.repo_root;
  return typeof fromRequest === "string" && fromRequest !== "" ? fromRequest : null;
}

export function savedUpdateBody(
  saved: SavedAction,
  option: ScopeOption,
  decision: string,
  life: string,
  minutes: number | null,
): Record<string, unknown> {
  const body: Record<string, unknown> = {
    pattern: option.pattern,
    scope: option.value,
    level: option.level ?? null,
    decision,
    life,
    minutes: life === "time" ? minutes : null,
    note: option.label,
  };
  const repo = savedRepoTarget(saved, option.value);
  if (repo !== (saved.repo ?? null)) body.repo = repo;
  return body;
}

export function savedRestoreBody(saved: SavedAction): Record<string, unknown> {
  return {
    kind: saved.kind,
    pattern: saved.pattern,
    decision: saved.decision,
    scope: saved.scope,
    level: saved.level ?? null,
    request: saved.request,
    life: saved.life ?? "forever",
    minutes: saved.minutes ?? null,
    session: saved.session ?? null,
    repo: saved.repo ?? null,
    note: saved.note,
  };
}
