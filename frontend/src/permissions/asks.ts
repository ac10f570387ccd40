// The engine's held permission asks: what a group and its requests say, the shortcut that a baseline
// reason offers, the phrases that count requests and workers, the summary of a decision, and the hook
// that keeps the list.

import { useCallback, useEffect, useRef, useState } from "react";
import type { DaemonClient } from "../engine/client";
import { ageText } from "../model/ages";
import type { ApprovalLimits, ScopeOption } from "./vocabulary";

export interface AskRequest {
  agent_id: string;
  request_id: string;
  worker?: string | null;
  exact: string;
  summary?: string;
  waiting_since: number;
  reason?: string;
  escalation?: string | null;
  root_id?: string;
}

export interface AskGroup {
  key: string;
  title: string;
  kind: string;
  repo: string;
  items: AskRequest[];
  scopes: ScopeOption[];
  general: ScopeOption;
  limits: ApprovalLimits | null;
  modes: string[];
  rule: string | null;
  blocked: boolean;
}

export interface DecidedRequest {
  exact: string;
  agent_id: string;
}

export interface DecideResult {
  mode: string;
  scope?: { label: string } | null;
  resumed?: DecidedRequest[] | null;
  stopped?: DecidedRequest[] | null;
  skipped?: { exact: string; why?: string | null }[] | null;
}

const GROUP_LABELS: Record<string, string> = {
  files: "Files",
  shell: "Shell",
  git: "Git",
  network: "Network",
  mcp: "MCP",
};

const SUB_LABELS: Record<string, string> = {
  read: "Read files",
  "write-worktree": "Write in the worktree",
  "write-outside": "Write outside the worktree",
  readonly: "Read-only commands",
  "dev-tools": "Dev tools",
  install: "Package installs",
  destructive: "Destructive commands",
  other: "Other commands",
  commit: "Commits",
  "push-feature": "Push to a feature branch",
  "push-protected": "Push to the default branch",
  fetch: "Fetch pages",
  search: "Web search",
  tool: "Tool calls",
};

export interface CapabilityShortcut {
  group: string;
  sub: string;
  label: string;
}

const BASELINE = /the ([a-z]+)\/([a-z-]+) baseline is ask/;

/** The capability a group's first request names as set to "ask", when no rule of the user's is involved. */
export function capabilityShortcut(group: Pick<AskGroup, "rule" | "blocked" | "items">): CapabilityShortcut | null {
  if (group.rule || group.blocked) return null;
  const m = BASELINE.exec(group.items[0]?.reason ?? "");
  if (!m || !Object.hasOwn(GROUP_LABELS, m[1])) return null;
  const [, g, sub] = m;
  const subLabel = Object.hasOwn(SUB_LABELS, sub) ? SUB_LABELS[sub] : sub;
  return { group: g, sub, label: `${GROUP_LABELS[g]} › ${subLabel}` };
}

export const counted = (n: number, word: string): string => `${n} ${word}${n === 1 ? "" : "s"}`;

export function distinctAgents(requests: readonly { agent_id: string }[]): number {
  return new Set(requests.map((r) => r.agent_id)).size;
}

export const requestsPhrase = (requests: readonly unknown[]): string => counted(requests.length, "request");
export const workersPhrase = (requests: readonly { agent_id: string }[]): string => counted(distinctAgents(requests), "worker");

/** A group's question without its leading "Allow " and trailing "?". */
export function askWhat(title: string): string {
  return title.replace(/^Allow /, "").replace(/\?$/, "");
}

export function waitingAge(waitingSince: number, now = Date.now() / 1000): string {
  const age = ageText(Math.max(0, now - waitingSince));
  return age === "just now" ? age : `${age} ago`;
}

function tail(list: readonly DecidedRequest[], verb: string): string {
  let text = ` ${requestsPhrase(list)} ${verb}`;
  if (list.length > 0) text += ` (${workersPhrase(list)})`;
  return `${text}.`;
}

function skippedTail(skipped: DecideResult["skipped"]): string {
  const list = skipped ?? [];
  if (list.length === 0) return "";
  const named = list.map((s) => (s.why ? `${s.exact} (${s.why})` : s.exact)).join(", ");
  return ` ${requestsPhrase(list)} left waiting: ${named}.`;
}

/** One line on what a decision did; `what` is the group's question, `duration` the card's duration text. */
export function decisionSummary(result: DecideResult, context: { what: string; duration: string }): string {
  const scope = result.scope?.label ?? "";
  const resumed = result.resumed ?? [];
  const stopped = result.stopped ?? [];
  switch (result.mode) {
    case "forever":
      return `Always allowed: ${scope}. Kept in Saved actions until you delete it.${tail(resumed, "resumed")}${skippedTail(result.skipped)}`;
    case "session":
      return `Allowed for this session: ${scope}.${tail(resumed, "resumed")}${skippedTail(result.skipped)}`;
    case "timed":
      return `Allowed for ${context.duration}: ${scope}.${tail(resumed, "resumed")}${skippedTail(result.skipped)}`;
    case "once":
      return `Allowed once: ${resumed.map((r) => r.exact).join(", ")}. The next request like it asks again.${tail(resumed, "resumed")}`;
    case "always-deny":
      return `Denied and saved: ${scope}. Matching requests stop without asking; edit or delete the deny in Saved actions.${tail(stopped, "stopped")}`;
    default:
      return `Denied: ${context.what}. No decision saved.${tail(stopped, "stopped")}`;
  }
}

export interface HeldItemLike {
  kind: string;
  agent_id?: string | null;
  permission?: { via?: string | null; request_id?: string | null } | null;
}

/** Whether an inbox item is a permission request that an ask group already shows. */
export function heldBy(groups: readonly AskGroup[], item: HeldItemLike): boolean {
  if (item.kind !== "permission" || item.permission?.via !== "hook") return false;
  const request = item.permission.request_id;
  return groups.some((g) => g.items.some((r) => r.agent_id === item.agent_id && r.request_id === request));
}

/** The engine's ask groups, fetched again whenever the store's inbox changes; a failed load keeps the last list. */
export function usePermissionAsks(client: DaemonClient, inbox: unknown) {
  const [groups, setGroups] = useState<AskGroup[]>([]);
  const latest = useRef(0);
  const alive = useRef(true);
  const reload = useCallback(async () => {
    const n = ++latest.current;
    try {
      const answer = await client.permissionAsks();
      if (alive.current && n === latest.current && Array.isArray(answer)) setGroups(answer as AskGroup[]);
    } catch {
      // The engine reports what stops a worker elsewhere; the asks already shown stay useful.
    }
  }, [client]);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => {
    void reload();
  }, [reload, inbox]);
  const held = useCallback((item: HeldItemLike) => heldBy(groups, item), [groups]);
  return { groups, reload, held };
}
