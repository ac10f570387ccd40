// The words of the permission policy as the page shows them: actions, decisions, levels, durations, and
// the one-line texts that describe a rule, its limits or a saved action. Pure: nothing here asks the engine.

export interface ApprovalLimits {
  life?: string | null;
  minutes?: number | null;
  max_scope?: string | null;
}

export interface RuleExclusion {
  kind: string;
  match: string;
  match_type: string;
  describe?: string;
}

export interface PermissionRule {
  id: string;
  kind: string;
  match: string;
  match_type: string;
  decision: string;
  label?: string | null;
  describe?: string;
  source?: string;
  limits?: ApprovalLimits | null;
  expires?: number | null;
  expired?: boolean;
  exclusions?: RuleExclusion[] | null;
  created?: number | null;
}

export interface SavedAction {
  id: string;
  kind: string;
  pattern: string;
  decision: string;
  scope: string;
  level: string | null;
  request?: { repo_root?: string | null; [field: string]: unknown } | null;
  life?: string | null;
  minutes?: number | null;
  session?: string | null;
  repo?: string | null;
  note?: string | null;
  expires?: number | null;
  expired?: boolean;
  created?: number | null;
}

export interface ScopeOption {
  value: string;
  pattern: string;
  label: string;
  level: string | null;
}

const own = <T,>(table: Record<string, T>, key: string): key is string => Object.hasOwn(table, key);

const KIND_LABELS: Record<string, string> = {
  read: "Read files",
  write: "Write files",
  edit: "Edit files",
  bash: "Run commands",
  fetch: "Fetch web content",
  mcp: "MCP tools",
  other: "Other tools",
  push: "Push commits",
};

export function ruleKindLabel(kind: string): string {
  return own(KIND_LABELS, kind) ? KIND_LABELS[kind] : kind;
}

export function ruleActionLabel(rule: Pick<PermissionRule, "kind" | "match_type">): string {
  if (rule.kind === "bash" && rule.match_type === "push") return "Push commits";
  return ruleKindLabel(rule.kind);
}

/** The match types a rule's target may be edited with, in the order offered. */
export const matchTypes: readonly { value: string; label: string }[] = [
  { value: "exact", label: "Is exactly" },
  { value: "prefix", label: "Starts with" },
  { value: "glob", label: "Matches pattern" },
];

export function isEditableMatchType(matchType: string): boolean {
  return matchTypes.some((m) => m.value === matchType);
}

const STRICTNESS: Record<string, number> = { deny: 3, ask: 2, allow: 1 };

export function strictness(decision: string): number {
  return own(STRICTNESS, decision) ? STRICTNESS[decision] : 1;
}

/** Decisions in the rule editor's list, in the order offered. */
export const editorDecisions: readonly { value: string; label: string }[] = [
  { value: "ask", label: "Ask me" },
  { value: "allow", label: "Allow automatically" },
  { value: "deny", label: "Deny" },
];

/** What happens to requests no rule covers, in the order offered. */
export const unmatchedDecisions: readonly { value: string; label: string }[] = [
  { value: "ask", label: "Ask me" },
  { value: "allow", label: "Allow and record in Activity" },
  { value: "deny", label: "Deny until a rule is added" },
];

export function ruleDecisionLabel(decision: string): string {
  if (decision === "deny") return "Blocked";
  if (decision === "allow") return "Allowed automatically";
  return "Ask for approval";
}

/** How far a push approval reaches, narrowest first. */
export const approvalLevels: readonly { value: string; label: string }[] = [
  { value: "branch", label: "This source and destination only" },
  { value: "destination", label: "Into this destination from any branch" },
  { value: "remote", label: "All branches on this remote" },
  { value: "repository", label: "All pushes in this repository" },
  { value: "all", label: "Across repositories" },
];

export function levelRank(level: string): number {
  return approvalLevels.findIndex((l) => l.value === level);
}

export function isApprovalLevel(value: string | null | undefined): value is string {
  return typeof value === "string" && levelRank(value) >= 0;
}

export const durationUnits: readonly { value: string; label: string; factor: number }[] = [
  { value: "minutes", label: "minutes", factor: 1 },
  { value: "hours", label: "hours", factor: 60 },
  { value: "days", label: "days", factor: 1440 },
];

export function presetTitle(name: string | null | undefined): string {
  if (!name) return "Custom";
  return name.charAt(0).toUpperCase() + name.slice(1);
}

export function splitDuration(minutes: number): { value: number; unit: string } {
  if (minutes !== 0 && minutes % 1440 === 0) return { value: minutes / 1440, unit: "days" };
  if (minutes !== 0 && minutes % 60 === 0) return { value: minutes / 60, unit: "hours" };
  return { value: minutes, unit: "minutes" };
}

export function durationText(minutes: number): string {
  const { value, unit } = splitDuration(minutes);
  const word = unit.slice(0, -1);
  return `${value} ${word}${value === 1 ? "" : "s"}`;
}

export function toMinutes(amount: number, unit: string): number {
  const found = durationUnits.find((u) => u.value === unit);
  return amount * (found ? found.factor : 1);
}

export function shortDateTime(seconds: number): string {
  return new Date(seconds * 1000).toLocaleString(undefined, {
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

export function limitsText(limits: ApprovalLimits | null | undefined): string {
  if (limits?.life === "once") return "Approvals are never saved";
  let howLong = "until revoked";
  if (limits?.life === "time" && typeof limits.minutes === "number") howLong = `up to ${durationText(limits.minutes)}`;
  else if (limits?.life === "session") howLong = "for the session";
  let text = `Approvals last ${howLong}`;
  const max = limits?.max_scope;
  if (max && max !== "*" && max !== "**") {
    const level = approvalLevels.find((l) => l.value === max);
    text += level ? ` · ${level.label}` : ` · within ${max}`;
  }
  return text;
}

export function rulePolicyText(rule: PermissionRule): string {
  if (rule.expired) return "Expired: no longer applies";
  if (rule.decision === "deny") return "No approvals";
  if (rule.decision === "allow") {
    return typeof rule.expires === "number" ? `Until ${shortDateTime(rule.expires)}` : "Until this rule changes";
  }
  return limitsText(rule.limits);
}

export function savedLastsText(saved: SavedAction): string {
  if (saved.expired) return "Expired";
  if (saved.life === "session") return "This session";
  if (saved.life === "time") {
    const base = typeof saved.minutes === "number" ? durationText(saved.minutes) : "Timed";
    return typeof saved.expires === "number" ? `${base} · until ${shortDateTime(saved.expires)}` : base;
  }
  return "Until deleted";
}
