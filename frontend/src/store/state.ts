import type { InboxRecord, WorkspaceRecord } from "../engine/client";
import type { UpdateStatus } from "../bridge/services";

export type Connection = "idle" | "connecting" | "open" | "closed" | "unauthorized";

export interface EngineEvent {
  type: "event";
  id: number;
  kind: string;
  ts?: number;
  agent_id?: string | null;
  root_id?: string | null;
  workspace_id?: string | null;
  payload?: Record<string, unknown>;
  [field: string]: unknown;
}

export type StreamMessage =
  | EngineEvent
  | { type: "resnapshot" }
  | { type: "liveness"; agents: Record<string, unknown>; gone?: string[] }
  | { type: "git"; workspace_id: string; status: { ahead?: number; behind?: number; dirty_files?: unknown[] } }
  | { type: "status"; bar: unknown; notices: unknown[] }
  | { type: string; [field: string]: unknown };

export interface OrgStatus {
  bar: unknown;
  notices: unknown[];
}

export interface AppState {
  connection: Connection;
  lastEventId: number;
  workspaces: WorkspaceRecord[];
  inbox: InboxRecord[];
  alive: Record<string, unknown>;
  org: OrgStatus;
  stale: boolean;
  synced: boolean;
  recent: EngineEvent[];
  error: string | null;
  appUpdate: UpdateStatus | null;
}

export type AppAction =
  | { type: "app_update"; status: UpdateStatus | null }
  | { type: "connection"; state: Connection }
  | { type: "snapshot"; workspaces: WorkspaceRecord[]; inbox: InboxRecord[] }
  | { type: "error"; message: string }
  | { type: "stream"; message: StreamMessage };

export const initialAppState: AppState = {
  connection: "idle",
  lastEventId: 0,
  workspaces: [],
  inbox: [],
  alive: {},
  org: { bar: null, notices: [] },
  stale: false,
  synced: false,
  recent: [],
  error: null,
  appUpdate: null,
};

export const RECENT_LIMIT = 50;

export function reduceApp(state: AppState, action: AppAction): AppState {
  switch (action.type) {
    case "app_update":
      return { ...state, appUpdate: action.status };
    case "connection":
      return state.connection === action.state ? state : { ...state, connection: action.state };
    case "snapshot":
      return { ...state, workspaces: action.workspaces, inbox: action.inbox, stale: false, synced: true, error: null };
    case "error":
      return { ...state, error: action.message };
    case "stream":
      return applyMessage(state, action.message);
    default:
      return state;
  }
}

function applyMessage(state: AppState, message: StreamMessage): AppState {
  if (!message || typeof message !== "object") return state;
  switch (message.type) {
    case "event":
      return applyEvent(state, message as EngineEvent);
    case "resnapshot":
      // The engine no longer knows the ids the page holds (it may have restarted and count from 1 again):
      // forget them, so that its next events count and the page asks for those, not for the old ones.
      return { ...state, stale: true, lastEventId: 0, recent: [] };
    case "liveness": {
      const m = message as { agents?: Record<string, unknown>; gone?: unknown };
      const agents = m.agents && typeof m.agents === "object" ? m.agents : {};
      if (!Array.isArray(m.gone)) return { ...state, alive: { ...agents } };
      const alive = { ...state.alive, ...agents };
      for (const id of m.gone) delete alive[String(id)];
      return { ...state, alive };
    }
    case "git": {
      const m = message as { workspace_id?: unknown; status?: { ahead?: number; behind?: number; dirty_files?: unknown } };
      const i = state.workspaces.findIndex((w) => w.id === m.workspace_id);
      if (i < 0 || !m.status) return state;
      const workspaces = state.workspaces.slice();
      workspaces[i] = {
        ...workspaces[i],
        ahead: m.status.ahead,
        behind: m.status.behind,
        dirty: Array.isArray(m.status.dirty_files) ? m.status.dirty_files.length : 0,
      };
      return { ...state, workspaces };
    }
    case "status": {
      const m = message as { bar?: unknown; notices?: unknown };
      return { ...state, org: { bar: m.bar ?? null, notices: Array.isArray(m.notices) ? m.notices : [] } };
    }
    default:
      return state;
  }
}

function applyEvent(state: AppState, event: EngineEvent): AppState {
  const id = typeof event.id === "number" ? event.id : 0;
  const recent = state.recent.length >= RECENT_LIMIT ? state.recent.slice(1 - RECENT_LIMIT) : state.recent.slice();
  recent.push(event);
  const next: AppState = { ...state, lastEventId: Math.max(state.lastEventId, id), recent };
  switch (event.kind) {
    case "agent.status": {
      const status = event.payload?.status;
      if (typeof status === "string" && event.agent_id) {
        const wi = state.workspaces.findIndex((w) => (w.agents ?? []).some((a) => a.id === event.agent_id));
        if (wi >= 0) {
          const workspaces = state.workspaces.slice();
          const ws = workspaces[wi];
          workspaces[wi] = {
            ...ws,
            agents: (ws.agents ?? []).map((a) =>
              a.id === event.agent_id ? { ...a, status, status_since: event.ts } : a,
            ),
          };
          return { ...next, workspaces };
        }
      }
      return { ...next, stale: true };
    }
    case "workspace.removed":
      return {
        ...next,
        workspaces: state.workspaces.filter((w) => w.id !== event.workspace_id),
        inbox: state.inbox.filter((item) => item.workspace_id !== event.workspace_id),
      };
    default:
      return { ...next, stale: true };
  }
}
