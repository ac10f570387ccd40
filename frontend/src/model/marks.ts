import type { AgentRecord, SessionRecord, WorkspaceRecord } from "../engine/client";

export type MarkStyle = "busy" | "ok" | "alert" | "bad" | "dim" | "normal";

export interface AgentMark {
  glyph: string;
  label: string;
  style: MarkStyle;
  needs: boolean;
}

export const agentStatusTable: Readonly<Record<string, { glyph: string; label: string; style: MarkStyle }>> = {
  processing: { glyph: "●", label: "working", style: "busy" },
  starting: { glyph: "◌", label: "starting up", style: "busy" },
  idle: { glyph: "○", label: "idle", style: "ok" },
  waiting: { glyph: "◆", label: "needs you", style: "alert" },
  failed: { glyph: "◆", label: "credentials need attention", style: "alert" },
  exited: { glyph: "✕", label: "stopped", style: "bad" },
  paused: { glyph: "‖", label: "paused", style: "dim" },
  done: { glyph: "✓", label: "done", style: "ok" },
};

function lookup(status: string): { glyph: string; label: string; style: MarkStyle } {
  return Object.prototype.hasOwnProperty.call(agentStatusTable, status)
    ? agentStatusTable[status]
    : { glyph: "·", label: status, style: "normal" };
}

const STYLE_COLOUR: Record<MarkStyle, string> = {
  busy: "var(--branch)",
  ok: "var(--pass)",
  alert: "var(--sap)",
  bad: "var(--fail)",
  dim: "var(--ink-3)",
  normal: "var(--ink-2)",
};

/** The colour a mark of this style is drawn in. */
export function markStyleClass(style: MarkStyle): string {
  return STYLE_COLOUR[style] ?? STYLE_COLOUR.normal;
}

export const endedStatuses: readonly string[] = ["paused", "done", "failed"];

const PROVIDER_LABELS: Record<string, string> = {
  claude: "Claude Code",
  codex: "Codex",
  antigravity: "Antigravity",
  opencode: "OpenCode",
  native: "Local model",
  shell: "Shell",
  subagent: "Subagent",
};

export function providerLabel(provider: string): string {
  return Object.prototype.hasOwnProperty.call(PROVIDER_LABELS, provider) ? PROVIDER_LABELS[provider] : provider;
}

export function isWorker(agent: AgentRecord): boolean {
  return agent.parent_id !== undefined && agent.parent_id !== null && agent.mode !== "review";
}

export function reviewLabel(agent: AgentRecord, workspace: WorkspaceRecord | null | undefined): string | null {
  if (!isWorker(agent) || !agent.reported || agent.status === "processing" || agent.status === "starting") return null;
  const state = workspace?.review_state;
  if (typeof state === "string" && state !== "" && !state.startsWith("approved")) return state;
  if (workspace?.review === "approved") return null;
  if (workspace?.review === "changes") return "changes requested";
  return "to review";
}

export function needsLabel(agent: AgentRecord, workspace: WorkspaceRecord | null | undefined): string | null {
  if (agent.status === "waiting") return "needs you";
  if (agent.status === "failed") return "credentials need attention";
  if (workspace?.asking === agent.id) return "has a question";
  if (workspace?.autopilot) return null;
  return reviewLabel(agent, workspace);
}

export function statusMark(
  agent: AgentRecord,
  workspace: WorkspaceRecord | null | undefined,
  alive?: unknown,
): AgentMark {
  if (agent.locked) return { glyph: "·", label: `locked by ${agent.locked}`, style: "dim", needs: false };
  let status = agent.status ?? "";
  if (alive === false && !endedStatuses.includes(status)) status = "exited";
  let base = lookup(status);
  if (status === "idle" && agent.reported) base = agentStatusTable.done;
  const needs = needsLabel(agent, workspace);
  if (needs !== null) return { glyph: "◆", label: needs, style: "alert", needs: true };
  const review = reviewLabel(agent, workspace);
  if (review !== null) return { glyph: "◇", label: review, style: "dim", needs: false };
  return { ...base, needs: false };
}

export function workingCount(agents: readonly AgentRecord[], alive: Readonly<Record<string, unknown>>): number {
  return agents.filter(
    (a) => a.mode !== "interactive" && !endedStatuses.includes(a.status ?? "") && alive[a.id] !== false,
  ).length;
}

export function isPausedOrFailed(session: Pick<SessionRecord, "status">): boolean {
  return session.status === "paused" || session.status === "failed";
}

export function branchWords(branch: string): string {
  const last = branch.slice(branch.lastIndexOf("/") + 1);
  return last.replace(/[-_]+/g, " ");
}

export function agentDisplayName(workspaces: readonly WorkspaceRecord[], agentId: string): string {
  for (const workspace of workspaces) {
    const agent = (workspace.agents ?? []).find((a) => a.id === agentId);
    if (!agent) continue;
    if (agent.parent_id === undefined || agent.parent_id === null) return "supervisor";
    const parentHere = (workspace.agents ?? []).some((a) => a.id === agent.parent_id);
    if (parentHere && agent.profile) return agent.profile;
    return branchWords(workspace.branch ?? "");
  }
  return agentId;
}
