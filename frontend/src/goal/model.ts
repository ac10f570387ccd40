import type { EngineEvent } from "../store/state";

export interface Milestone {
  id?: string;
  position?: number;
  title?: string;
  detail?: string;
  check_cmd?: string;
  status?: string;
  state?: string | null;
  phase?: string | null;
  state_why?: string;
  checked_at?: number | null;
  [field: string]: unknown;
}

export interface Goal {
  goal?: string;
  detail?: string;
  note?: string;
  enabled?: boolean;
  state?: string;
  goal_phase?: string | null;
  pr_url?: string | null;
  milestones?: Milestone[];
  [field: string]: unknown;
}

export interface Readiness {
  state: "ready" | "not_ready" | "unknown";
  reasons: string[];
  pr: { url?: string; [field: string]: unknown } | null;
}

export const UNKNOWN_READINESS: Readiness = { state: "unknown", reasons: [], pr: null };

export type Phase = "in_progress" | "in_review" | "ready_for_pr" | "pr_open" | "done";

export const PHASE_LABELS: Readonly<Record<Phase, string>> = {
  in_progress: "In progress",
  in_review: "In review",
  ready_for_pr: "Ready for PR",
  pr_open: "PR open",
  done: "Done",
};

function isPhase(value: unknown): value is Phase {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(PHASE_LABELS, value);
}

/** The engine's answer to a readiness request, as the page reads it. */
export function readinessOf(answer: unknown): Readiness {
  if (typeof answer !== "object" || answer === null) return UNKNOWN_READINESS;
  const a = answer as { ready?: unknown; reasons?: unknown; pr?: unknown };
  const pr = typeof a.pr === "object" && a.pr !== null ? (a.pr as Readiness["pr"]) : null;
  return {
    state: a.ready === true ? "ready" : "not_ready",
    reasons: Array.isArray(a.reasons) ? a.reasons.map(String) : [],
    pr,
  };
}

export function milestonesOf(goal: Goal | null | undefined): Milestone[] {
  return Array.isArray(goal?.milestones) ? goal.milestones : [];
}

export function goalPhase(goal: Goal | null | undefined, readiness: Readiness): { phase: Phase; prUrl: string | null } {
  const fromPr = typeof readiness.pr?.url === "string" && readiness.pr.url ? readiness.pr.url : null;
  const url = goal?.pr_url ? goal.pr_url : fromPr;
  if (isPhase(goal?.goal_phase)) return { phase: goal.goal_phase, prUrl: url };
  if (readiness.pr) return { phase: "pr_open", prUrl: url };
  if (readiness.state === "ready") return { phase: "ready_for_pr", prUrl: url };
  const milestones = milestonesOf(goal);
  if (milestones.length > 0 && milestones.every((m) => m.status === "passed")) {
    return { phase: readiness.state === "unknown" && goal?.state === "done" ? "done" : "in_review", prUrl: url };
  }
  return { phase: "in_progress", prUrl: url };
}

export function milestoneProgress(milestones: readonly Milestone[]): { passed: number; total: number } {
  return { passed: milestones.filter((m) => m.status === "passed").length, total: milestones.length };
}

const MILESTONE_PHASES: Readonly<Record<string, string>> = { done: "Done", in_review: "In review", in_progress: "In progress" };
const MILESTONE_STATES: Readonly<Record<string, string>> = {
  passed: "Done",
  not_done: "In progress",
  failed: "In progress",
  regressed: "In progress",
};

export function milestoneLabel(m: Milestone): string | null {
  if (typeof m.phase === "string" && Object.prototype.hasOwnProperty.call(MILESTONE_PHASES, m.phase)) return MILESTONE_PHASES[m.phase];
  const state = m.state ?? (m.status === "passed" ? "passed" : null);
  return state !== null && Object.prototype.hasOwnProperty.call(MILESTONE_STATES, state) ? MILESTONE_STATES[state] : null;
}

/** How long ago a check ran, from its time in seconds since the epoch; a time ahead of the clock reads as now. */
export function checkedAgo(at: number, now = Date.now() / 1000): string {
  const seconds = Math.max(0, now - at);
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.round(seconds / 60)} min ago`;
  if (seconds < 86400) return `${Math.round(seconds / 3600)}h ago`;
  return `${Math.round(seconds / 86400)}d ago`;
}

const jobKind = (event: EngineEvent): unknown => event.payload?.job_kind;
const isJobEnd = (event: EngineEvent) => event.kind === "job.done" || event.kind === "job.failed";
const rootMatches = (event: EngineEvent, root: string) => event.root_id === null || event.root_id === undefined || event.root_id === root;

export function goalEventRelevant(event: EngineEvent, root: string): boolean {
  if (!rootMatches(event, root)) return false;
  const kind = String(event.kind ?? "");
  if (kind.startsWith("autopilot.") || kind.startsWith("session.pr")) return true;
  return isJobEnd(event) && (jobKind(event) === "goal.check" || jobKind(event) === "session.pr");
}

export function readinessEventRelevant(event: EngineEvent, root: string): boolean {
  if (!rootMatches(event, root) && event.agent_id !== root) return false;
  const kind = String(event.kind ?? "");
  if (kind.startsWith("session.pr") || kind.startsWith("autopilot.") || kind === "session.edited") return true;
  return isJobEnd(event) && (jobKind(event) === "session.pr" || jobKind(event) === "goal.check");
}
