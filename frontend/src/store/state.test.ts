import type { WorkspaceRecord } from "../engine/client";
import { initialAppState, reduceApp, type AppState, type EngineEvent, type StreamMessage } from "./state";

const ev = (id: number, kind: string, extra: Partial<EngineEvent> = {}): EngineEvent => ({ type: "event", id, kind, ts: 1000 + id, ...extra });

const workspaces: WorkspaceRecord[] = [
  { id: "r/w1", agents: [{ id: "a1", status: "idle", status_since: 1 }, { id: "a2", status: "idle" }] },
  { id: "r/w2", agents: [{ id: "b1", status: "processing" }] },
];
const synced: AppState = reduceApp(initialAppState, {
  type: "snapshot",
  workspaces,
  inbox: [
    { kind: "waiting", workspace_id: "r/w1", agent_id: "a1" },
    { kind: "review", workspace_id: "r/w2", agent_id: "b1" },
  ],
});
const stream = (state: AppState, ...messages: StreamMessage[]) =>
  messages.reduce((s, message) => reduceApp(s, { type: "stream", message }), state);

describe("store reducer", () => {
  it("a snapshot replaces workspaces and inbox and clears stale and error", () => {
    const dirty = { ...reduceApp(initialAppState, { type: "error", message: "down" }), stale: true };
    const next = reduceApp(dirty, { type: "snapshot", workspaces, inbox: [] });
    expect(next).toMatchObject({ workspaces, inbox: [], stale: false, synced: true, error: null });
  });

  it("events 5, 3, 7 leave lastEventId 7 and recent in arrival order", () => {
    const s = stream(initialAppState, ev(5, "x"), ev(3, "y"), ev(7, "z"));
    expect(s.lastEventId).toBe(7);
    expect(s.recent.map((e) => e.id)).toEqual([5, 3, 7]);
  });

  it("the 51st event pushes the oldest out of recent", () => {
    const s = stream(initialAppState, ...Array.from({ length: 51 }, (_, i) => ev(i + 1, "x")));
    expect(s.recent).toHaveLength(50);
    expect(s.recent[0].id).toBe(2);
    expect(s.recent[49].id).toBe(51);
  });

  it("agent.status updates the agent in place and keeps other workspaces shared", () => {
    const s = stream(synced, ev(9, "agent.status", { agent_id: "a2", payload: { status: "waiting" } }));
    expect(s.stale).toBe(false);
    expect(s.workspaces[0].agents?.[1]).toEqual({ id: "a2", status: "waiting", status_since: 1009 });
    expect(s.workspaces[0].agents?.[0]).toBe(synced.workspaces[0].agents?.[0]);
    expect(s.workspaces[1]).toBe(synced.workspaces[1]);
    expect(s.inbox).toBe(synced.inbox);
  });

  it.each([
    ["an agent in no workspace", { agent_id: "zz", payload: { status: "idle" } }],
    ["a status that is not text", { agent_id: "a1", payload: { status: 3 } }],
    ["no agent id", { payload: { status: "idle" } }],
  ])("agent.status for %s marks stale and leaves the workspaces alone", (_, extra) => {
    const s = stream(synced, ev(9, "agent.status", extra));
    expect(s.stale).toBe(true);
    expect(s.workspaces).toBe(synced.workspaces);
  });

  it("workspace.removed drops the workspace and its inbox items without marking stale", () => {
    const s = stream(synced, ev(4, "workspace.removed", { workspace_id: "r/w1" }));
    expect(s.workspaces.map((w) => w.id)).toEqual(["r/w2"]);
    expect(s.inbox.map((i) => i.workspace_id)).toEqual(["r/w2"]);
    expect(s.stale).toBe(false);
  });

  it("any other event kind, and resnapshot, mark the store stale", () => {
    expect(stream(synced, ev(2, "inbox.changed")).stale).toBe(true);
    expect(stream(synced, { type: "resnapshot" }).stale).toBe(true);
  });

  it("liveness without gone replaces alive; with gone it merges and deletes", () => {
    const s1 = stream(initialAppState, { type: "liveness", agents: { a: true, b: true } });
    const s2 = stream(s1, { type: "liveness", agents: { c: false } });
    expect(s2.alive).toEqual({ c: false });
    const s3 = stream(s1, { type: "liveness", agents: { c: false }, gone: ["a"] });
    expect(s3.alive).toEqual({ b: true, c: false });
  });

  it("git counters land on their workspace", () => {
    const s = stream(synced, { type: "git", workspace_id: "r/w2", status: { ahead: 2, behind: 1, dirty_files: ["a", "b", "c"] } });
    expect(s.workspaces[1]).toMatchObject({ ahead: 2, behind: 1, dirty: 3 });
    expect(s.workspaces[0]).toBe(synced.workspaces[0]);
  });

  it("status sets the organisation's bar and notices; unknown message types change nothing", () => {
    expect(stream(synced, { type: "status", bar: { text: "x" }, notices: [1] }).org).toEqual({ bar: { text: "x" }, notices: [1] });
    expect(stream(synced, { type: "mystery" })).toBe(synced);
  });

  it("synced stays true once set; connection and app_update are recorded", () => {
    let s = reduceApp(synced, { type: "connection", state: "open" });
    s = stream(s, { type: "resnapshot" });
    expect(s).toMatchObject({ synced: true, connection: "open" });
    const status = { version: "0.2.5", automatic: true, pending: null, updated: null, last_checked: null, checking: false };
    expect(reduceApp(s, { type: "app_update", status }).appUpdate).toBe(status);
  });
});
