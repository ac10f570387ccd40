import { createStore, initialAppState, reduceApp, type AppStore } from "../store";
import { PR_READY_TITLE, watchNotifications } from "./watch";

type Item = { kind: string; agent_id?: string; workspace_id?: string; reason: string };

function setup() {
  const store: AppStore = createStore(reduceApp, initialAppState);
  const notes: [string, string][] = [];
  const counts: number[] = [];
  watchNotifications(store, { notify: (t, b) => notes.push([t, b]), count: (n) => counts.push(n) });
  const snapshot = (inbox: Item[]) => store.dispatch({ type: "snapshot", workspaces: [], inbox } as never);
  const event = (id: number, kind: string, extra: object = {}) =>
    store.dispatch({ type: "stream", message: { type: "event", id, kind, ts: "", payload: {}, ...extra } } as never);
  return { store, notes, counts, snapshot, event };
}

const waiting: Item = { kind: "waiting", agent_id: "a1", workspace_id: "w1", reason: "needs input" };
const plan: Item = { kind: "plan", agent_id: "a2", workspace_id: "w2", reason: "plan ready" };
const notice: Item = { kind: "org_notice", reason: "read me" };

describe("inbox notifications", () => {
  it("never notifies what the first snapshot already held, and notifies each new item after it", () => {
    const { notes, snapshot } = setup();
    snapshot([waiting]);
    expect(notes).toEqual([]);
    snapshot([waiting, plan, notice]);
    expect(notes).toEqual([
      ["Plan to approve", "a2: plan ready"],
      ["Org notice", "read me"],
    ]);
  });

  it("notifies an item again when it leaves and comes back", () => {
    const { notes, snapshot } = setup();
    snapshot([]);
    snapshot([waiting]);
    snapshot([]);
    snapshot([{ ...waiting, reason: "again" }]);
    expect(notes).toEqual([
      ["Waiting for you", "a1: needs input"],
      ["Waiting for you", "a1: again"],
    ]);
  });

  it("does not notify an item that stays while its reason changes", () => {
    const { notes, snapshot } = setup();
    snapshot([waiting]);
    snapshot([{ ...waiting, reason: "still waiting" }]);
    expect(notes).toEqual([]);
  });

  it("names an unknown kind by itself", () => {
    const { notes, snapshot } = setup();
    snapshot([]);
    snapshot([{ kind: "odd_kind", reason: "something" }]);
    expect(notes).toEqual([["odd_kind", "something"]]);
  });
});

describe("pull-request notifications", () => {
  it.each([
    [{ root_id: "r1", agent_id: "a1" }, "r1"],
    [{ agent_id: "a1" }, "a1"],
    [{}, "a session"],
  ])("names the session %o as %s", (extra, name) => {
    const { notes, event } = setup();
    event(1, "session.pr_ready", extra);
    expect(notes).toEqual([
      [PR_READY_TITLE, `${name}: every milestone passed and nothing is running. Review its changes and open the PR.`],
    ]);
  });

  it("notifies each ready event once, also before the first snapshot, and ignores other kinds", () => {
    const { notes, event, snapshot } = setup();
    event(1, "session.pr_ready", { root_id: "r1" });
    event(2, "agent.status", { agent_id: "x" });
    snapshot([]);
    event(3, "session.pr_ready", { root_id: "r3" });
    expect(notes.map(([, b]) => b.split(":")[0])).toEqual(["r1", "r3"]);
  });

  it("does not notify events that were in the store before the watcher started", () => {
    const store: AppStore = createStore(reduceApp, initialAppState);
    store.dispatch({ type: "stream", message: { type: "event", id: 4, kind: "session.pr_ready", ts: "", payload: {} } } as never);
    const notes: string[] = [];
    watchNotifications(store, { notify: (t) => notes.push(t), count: () => {} });
    store.dispatch({ type: "stream", message: { type: "event", id: 5, kind: "session.pr_ready", ts: "", payload: {} } } as never);
    expect(notes).toHaveLength(1);
  });
});

describe("tray count", () => {
  it("is not sent before the first snapshot, then sent once per change", () => {
    const { counts, snapshot, event, store } = setup();
    event(1, "agent.status");
    expect(counts).toEqual([]);
    snapshot([]);
    snapshot([]);
    expect(counts).toEqual([0]);
    snapshot([waiting, plan]);
    snapshot([plan, waiting]);
    expect(counts).toEqual([0, 2]);
    store.dispatch({ type: "app_update", status: { automatic: true, pending: "0.3.0" } } as never);
    expect(counts).toEqual([0, 2, 3]);
  });
});
