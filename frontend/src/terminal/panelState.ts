import type { RepoRecord, WorkspaceRecord } from "../engine";
import { agentDisplayName } from "../model";
import type { Route } from "../routes/route";
import { readLastSession } from "../routes/route";
import type { ShellPlace } from "../routes/slots";

export interface ShellTab extends ShellPlace {
  terminal: string;
  at: { server: string | null; target: string };
  shell: string;
}

export interface PanelState {
  open: boolean;
  tabs: ShellTab[];
  active: string | null;
  starting: boolean;
}

export const initialPanel: PanelState = { open: false, tabs: [], active: null, starting: false };

export type PanelEvent =
  | { type: "open"; flag: boolean }
  | { type: "starting" }
  | { type: "failed" }
  | { type: "added"; tab: ShellTab }
  | { type: "dropped"; terminal: string }
  | { type: "select"; terminal: string }
  | { type: "follow"; repo: string };

export function reducePanel(state: PanelState, event: PanelEvent): PanelState {
  switch (event.type) {
    case "open":
      return { ...state, open: event.flag };
    case "starting":
      return { ...state, starting: true };
    case "failed":
      return { ...state, starting: false };
    case "added": {
      const tabs = state.tabs.filter((t) => t.terminal !== event.tab.terminal);
      tabs.push(event.tab);
      return { ...state, starting: false, tabs, active: event.tab.terminal };
    }
    case "dropped": {
      const at = state.tabs.findIndex((t) => t.terminal === event.terminal);
      if (at < 0) return state;
      const tabs = state.tabs.filter((_, i) => i !== at);
      let active = state.active;
      if (active === event.terminal) active = (tabs[at] ?? tabs[tabs.length - 1])?.terminal ?? null;
      return { ...state, tabs, active, open: state.open && (tabs.length > 0 || state.starting) };
    }
    case "select":
      return { ...state, active: event.terminal };
    case "follow": {
      const current = state.tabs.find((t) => t.terminal === state.active);
      if (current?.repo === event.repo) return state;
      const first = state.tabs.find((t) => t.repo === event.repo);
      return first ? { ...state, active: first.terminal } : state;
    }
  }
}

// ---- heights, per repository --------------------------------------------------------------------

export const HEIGHT_KEY = "velmora.terminal.height";
export const HEIGHT_MIN = 15;
export const HEIGHT_MAX = 80;
export const HEIGHT_DEFAULT = 35;

export const clampHeight = (v: number) => Math.min(HEIGHT_MAX, Math.max(HEIGHT_MIN, v));

function readHeights(): Record<string, unknown> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(HEIGHT_KEY) ?? "null");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

/** A stored height that is not a finite number is no height; one out of bounds is brought back in. */
export function heightFor(repo: string | null | undefined): number {
  if (!repo) return HEIGHT_DEFAULT;
  const v = readHeights()[repo];
  return typeof v === "number" && Number.isFinite(v) ? clampHeight(v) : HEIGHT_DEFAULT;
}

export function storeHeight(repo: string, value: number): number {
  const v = clampHeight(value);
  try {
    localStorage.setItem(HEIGHT_KEY, JSON.stringify({ ...readHeights(), [repo]: v }));
  } catch {
    // a height that cannot be kept still holds for now
  }
  return v;
}

// ---- where a new shell starts -------------------------------------------------------------------

function lastSegment(path: string): string {
  const parts = path.split("/").filter((p) => p !== "");
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

export function shellPlace(route: Route | null, repos: RepoRecord[] | null, workspaces: unknown[]): ShellPlace | null {
  let repo: string | null = null;
  if (route?.screen === "session") repo = route.repo;
  else if (route?.screen === "new" && route.repo) repo = route.repo;
  else repo = readLastSession()?.repo ?? repos?.[0]?.repo_root ?? null;
  if (!repo) return null;
  const name = repos?.find((r) => r.repo_root === repo)?.name || lastSegment(repo);
  if (route?.screen === "session") {
    const agentId = route.agent ?? route.root;
    const list = workspaces as WorkspaceRecord[];
    const ws = list.find((w) => (w.agents ?? []).some((a) => a.id === agentId));
    if (ws && typeof ws.path === "string" && ws.path !== "" && ws.path !== repo) {
      return { repo, name, cwd: ws.path, why: `started in ${agentDisplayName(list, agentId)}'s worktree` };
    }
  }
  return { repo, name, cwd: repo, why: "started at the repo root" };
}

export function shortPath(path: string): string {
  return path.replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, "~");
}
