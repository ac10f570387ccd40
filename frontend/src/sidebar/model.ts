import type { RepoRecord, SessionRecord } from "../engine/client";
import { isPausedOrFailed, type AgentMark, type TreeNode } from "../model";
import type { Route } from "../routes/route";

export interface ListedSession {
  session: SessionRecord;
  repo: string;
}

/** Running and paused sessions, repository by repository in the engine's order. */
export function sessionLists(
  repos: readonly RepoRecord[] | null,
  byRepo: Readonly<Record<string, readonly SessionRecord[] | undefined>>,
): { running: ListedSession[]; paused: ListedSession[] } {
  const running: ListedSession[] = [];
  const paused: ListedSession[] = [];
  for (const repo of repos ?? []) {
    for (const session of byRepo[repo.repo_root] ?? []) {
      (isPausedOrFailed(session) ? paused : running).push({ session, repo: repo.repo_root });
    }
  }
  return { running, paused };
}

/** The running session that ⌘ or Ctrl with a digit opens: counted across repositories from 1. */
export function numberedSession(running: readonly ListedSession[], digit: number): ListedSession | null {
  return digit >= 1 && digit <= 9 ? (running[digit - 1] ?? null) : null;
}

export interface SessionRef {
  root: string;
  repo: string;
}

export function contextSession(
  route: Route | null,
  running: readonly ListedSession[],
  paused: readonly ListedSession[],
  last: SessionRef | null,
): SessionRef | null {
  const known = (ref: SessionRef | null) =>
    ref !== null && [...running, ...paused].some((e) => e.session.id === ref.root && e.repo === ref.repo);
  const shown = route?.screen === "session" ? { root: route.root, repo: route.repo } : null;
  if (known(shown)) return shown;
  if (known(last)) return last;
  const first = running[0] ?? paused[0];
  return first ? { root: first.session.id, repo: first.repo } : null;
}

export type Tone = "work" | "fail" | "wait" | "done" | "paused" | "idle";

export function dotTone(mark: AgentMark, status: string | undefined): Tone {
  if (mark.style === "busy") return "work";
  if (mark.style === "alert") return status === "failed" ? "fail" : "wait";
  if (mark.style === "bad") return "fail";
  if (mark.glyph === "✓") return "done";
  if (mark.glyph === "‖") return "paused";
  return "idle";
}

export function statusWord(mark: AgentMark, status: string | undefined): string {
  if (mark.style !== "alert") return mark.label;
  if (status === "waiting") return "waiting";
  if (status === "failed") return "stopped";
  return mark.label;
}

const SETTLED = new Set(["idle", "done", "paused", "exited"]);

/** Done without a goal: the root is there and no agent of the tree is still at it. */
export function treeSettled(tree: TreeNode | null, alive: Readonly<Record<string, unknown>>): boolean {
  if (!tree) return false;
  const settled = (node: TreeNode): boolean =>
    (SETTLED.has(node.agent.status ?? "") || alive[node.agent.id] === false) && node.children.every(settled);
  return settled(tree);
}

export function rowKey(kind: "session" | "agent", id: string): string {
  return `${kind}:${id}`;
}

/** Where the cursor stands while the route shows a session. */
export function cursorForRoute(route: Route | null): string | null {
  if (route?.screen !== "session") return null;
  return route.agent && route.agent !== route.root ? rowKey("agent", route.agent) : rowKey("session", route.root);
}

export type ListMove = "next" | "previous" | "open" | null;

export function listMove(key: string): ListMove {
  if (key === "ArrowDown" || key === "j") return "next";
  if (key === "ArrowUp" || key === "k") return "previous";
  if (key === "Enter") return "open";
  return null;
}

/** The row key the cursor moves to, among the rows in order; the first row when the cursor is on none. */
export function moveCursor(rows: readonly string[], cursor: string | null, move: "next" | "previous"): string | null {
  if (rows.length === 0) return null;
  const at = cursor === null ? -1 : rows.indexOf(cursor);
  if (at < 0) return rows[0];
  return move === "next" ? rows[Math.min(rows.length - 1, at + 1)] : rows[Math.max(0, at - 1)];
}

/** What a window key press with ⌘ or Ctrl asks of the sidebar. */
export function windowShortcut(e: {
  key: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}): { kind: "new" } | { kind: "open"; digit: number } | null {
  if (!(e.metaKey || e.ctrlKey) || e.altKey || e.shiftKey) return null;
  if (e.key === "n" || e.key === "N") return { kind: "new" };
  if (/^[1-9]$/.test(e.key)) return { kind: "open", digit: Number(e.key) };
  return null;
}
