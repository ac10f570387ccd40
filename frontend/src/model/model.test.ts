import type { AgentRecord, WorkspaceRecord } from "../engine/client";
import { ageText, sessionAgeText, shortAge } from "./ages";
import { agentDisplayName, statusMark, workingCount } from "./marks";
import { buildAgentTree, missingAncestors, rootAgentOf, sessionScope, treeAgentIds, repoRootOf, type TreeNode } from "./tree";
import { appUpdateItem, inboxCount } from "./updates";

// ages are differences of epoch seconds; a fixed zone keeps any date shown by a failure readable the same everywhere
beforeAll(() => vi.stubEnv("TZ", "UTC"));
afterAll(() => vi.unstubAllEnvs());

const shape = (node: TreeNode | null): unknown => (node ? { [node.agent.id]: node.children.map(shape) } : null);

describe("session trees", () => {
  const workspaces: WorkspaceRecord[] = [
    { id: "r/main", branch: "main", agents: [{ id: "sup", parent_id: null }, { id: "w1", parent_id: "sup", profile: "coder" }] },
    { id: "r/feat", branch: "velmora/fix-the_login--bug", agents: [{ id: "w2", parent_id: "mid" }, { id: "w3", parent_id: "lost" }, { id: "w4", parent_id: "w1" }] },
  ];

  it("a worker whose parent left every workspace hangs under its grandparent; an unknown parent leaves it out", () => {
    const tree = buildAgentTree(workspaces, "sup", { mid: "sup" });
    expect(shape(tree)).toEqual({ sup: [{ w1: [{ w4: [] }] }, { w2: [] }] });
    expect(missingAncestors(workspaces, { mid: "sup" })).toEqual(["lost"]);
    expect(missingAncestors(workspaces, {})).toEqual(["mid", "lost"]);
    expect([...treeAgentIds(tree)].sort()).toEqual(["sup", "w1", "w2", "w4"]);
    expect(treeAgentIds(null).size).toBe(0);
  });

  it("a root in no workspace gives no tree", () => {
    expect(buildAgentTree(workspaces, "nobody")).toBeNull();
  });

  it("parent loops end the walks", () => {
    const looped: WorkspaceRecord[] = [{ id: "w", agents: [{ id: "a", parent_id: "b" }, { id: "b", parent_id: "a" }, { id: "c", parent_id: "h1" }] }];
    const hidden = { h1: "h2", h2: "h1" };
    expect(shape(buildAgentTree(looped, "a", hidden))).toEqual({ a: [{ b: [] }] });
    expect(missingAncestors(looped, hidden)).toEqual([]);
    expect(rootAgentOf(looped[0].agents!, "a", hidden)).toBe("b");
    expect(sessionScope(looped, "zz", null, hidden).agents).toEqual([]);
  });

  it("rootAgentOf walks through hidden parents; an agent not listed has none", () => {
    const agents: AgentRecord[] = [{ id: "top" }, { id: "x", parent_id: "gone" }];
    expect(rootAgentOf(agents, "x", { gone: "top" })).toBe("top");
    expect(rootAgentOf(agents, "x", {})).toBe("x");
    expect(rootAgentOf(agents, "nope")).toBeNull();
  });

  it("sessionScope lists the descendants and the given workspace first", () => {
    const scope = sessionScope(workspaces, "sup", "r/feat", { mid: "sup" });
    expect(scope.agents.map((a) => a.id)).toEqual(["sup", "w1", "w2", "w4"]);
    expect(scope.workspaces.map((w) => w.id)).toEqual(["r/feat", "r/main"]);
  });

  it.each([
    ["the longer of two nested roots", { path: "/src/app/.worktrees/x" }, "/src/app"],
    ["a root given with a trailing slash", { path: "/src/other/wt" }, "/src/other/"],
    ["the folder itself", { path: "/src" }, "/src"],
    ["a name prefix of the workspace id", { id: "tools/feat", path: "/elsewhere" }, "/opt/tools"],
    ["nothing: the fallback", { id: "none/x", path: "/srcx" }, "FALLBACK"],
  ])("repoRootOf: %s", (_, workspace, root) => {
    const repos = [
      { repo_root: "/src", name: "src" },
      { repo_root: "/src/app", name: "app" },
      { repo_root: "/src/other/", name: "other" },
      { repo_root: "/opt/tools", name: "tools" },
    ];
    expect(repoRootOf(workspace, repos, "FALLBACK")).toBe(root);
  });

  it("display names: supervisor, the profile beside its parent, else the branch made readable", () => {
    expect(agentDisplayName(workspaces, "sup")).toBe("supervisor");
    expect(agentDisplayName(workspaces, "w1")).toBe("coder");
    expect(agentDisplayName(workspaces, "w4")).toBe("fix the login bug");
    expect(agentDisplayName(workspaces, "ghost")).toBe("ghost");
  });
});

describe("agent marks", () => {
  const worker = (extra: Partial<AgentRecord>): AgentRecord => ({ id: "w", parent_id: "p", mode: "interactive", ...extra });
  const mark = (agent: AgentRecord, workspace: Partial<WorkspaceRecord> = {}, alive?: unknown) => {
    const m = statusMark(agent, { id: "ws", ...workspace }, alive);
    return `${m.glyph} ${m.label} ${m.style}${m.needs ? " needs" : ""}`;
  };

  it.each([
    ["an idle reported worker under review, no autopilot", worker({ status: "idle", reported: true }), {}, undefined, "◆ to review alert needs"],
    ["the same with autopilot", worker({ status: "idle", reported: true }), { autopilot: true }, undefined, "◇ to review dim"],
    ["the same, approved", worker({ status: "idle", reported: true }), { review: "approved" }, undefined, "✓ done ok"],
    ["changes asked for", worker({ status: "idle", reported: true }), { review: "changes" }, undefined, "◆ changes requested alert needs"],
    ["a review state of its own", worker({ status: "idle", reported: true }), { review_state: "checks failing" }, undefined, "◆ checks failing alert needs"],
    ["a processing agent known dead", worker({ status: "processing" }), {}, false, "✕ stopped bad"],
    ["a paused agent known dead", worker({ status: "paused" }), {}, false, "‖ paused dim"],
    ["a waiting agent", worker({ status: "waiting" }), {}, true, "◆ needs you alert needs"],
    ["a failed agent", worker({ status: "failed" }), {}, undefined, "◆ credentials need attention alert needs"],
    ["the agent with the workspace's question", worker({ status: "processing" }), { asking: "w" }, undefined, "◆ has a question alert needs"],
    ["a locked agent", worker({ status: "waiting", locked: "ana@x" }), {}, undefined, "· locked by ana@x dim"],
    ["an unknown status", worker({ status: "thinking" }), {}, undefined, "· thinking normal"],
    ["a supervisor that reported", { id: "s", status: "idle", reported: true }, {}, undefined, "✓ done ok"],
  ])("%s", (_, agent, workspace, alive, expected) => {
    expect(mark(agent, workspace, alive)).toBe(expected);
  });

  it("workingCount leaves out interactive, ended and dead agents", () => {
    const agents: AgentRecord[] = [
      { id: "a", mode: "auto", status: "processing" },
      { id: "b", mode: "interactive", status: "processing" },
      { id: "c", mode: "auto", status: "done" },
      { id: "d", mode: "auto", status: "idle" },
      { id: "e", mode: "review", status: "processing" },
    ];
    expect(workingCount(agents, { d: false })).toBe(2);
  });
});

describe("ages", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date("2025-06-01T12:00:00Z"));
  });
  afterEach(() => vi.useRealTimers());
  const now = Date.parse("2025-06-01T12:00:00Z") / 1000;

  it.each([
    [59, "just now"],
    [60, "1m"],
    [3599, "59m"],
    [3600, "1h"],
    [86399, "23h"],
    [86400, "1d"],
    [10 * 86400 + 5, "10d"],
  ])("ageText(%i)", (s, text) => {
    expect(ageText(s)).toBe(text);
  });

  it.each([
    [null, null],
    [now - 12.4, "12s"],
    [now + 30, "0s"],
    [now - 125, "2m"],
  ])("shortAge(%s)", (ts, text) => {
    expect(shortAge(ts)).toBe(text);
  });

  it.each([
    [{ id: "s", status: "paused", status_since: now - 30 }, "paused just now"],
    [{ id: "s", status: "failed", created_at: now - 7200 }, "failed 2h ago"],
    [{ id: "s", status: "running", created_at: now - 90 * 60 }, "started 1h ago"],
    [{ id: "s", status: "running", created_at: now - 10 }, "started just now"],
  ])("sessionAgeText(%j)", (session, text) => {
    expect(sessionAgeText(session)).toBe(text);
  });
});

describe("inbox count and app update", () => {
  const status = (extra: object) => ({ version: "0.2.5", automatic: true, pending: null, updated: null, last_checked: null, checking: false, ...extra });
  it.each([
    [status({ pending: "0.2.6" }), { kind: "pending", version: "0.2.6" }],
    [status({ updated: "0.2.5" }), { kind: "updated", version: "0.2.5" }],
    [status({ pending: "0.2.6", updated: "0.2.5" }), { kind: "pending", version: "0.2.6" }],
    [status({ pending: "0.2.6", automatic: false }), null],
    [status({}), null],
    [null, null],
  ])("appUpdateItem(%j)", (s, item) => {
    expect(appUpdateItem(s)).toEqual(item);
  });

  it("two inbox items and a pending automatic update count 3", () => {
    expect(inboxCount({ inbox: [{}, {}], appUpdate: status({ pending: "0.2.6" }) })).toBe(3);
    expect(inboxCount({ inbox: [{}, {}], appUpdate: null })).toBe(2);
  });
});
