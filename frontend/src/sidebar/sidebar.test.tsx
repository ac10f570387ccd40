import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { DaemonClient, DaemonContext, type SessionRecord, type WorkspaceRecord } from "../engine";
import { statusMark } from "../model";
import type { Route } from "../routes/route";
import { ProvidersProvider, UsageProvider } from "../providers";
import { createStore, initialAppState, reduceApp, SessionsProvider, StoreContext } from "../store";
import { moveCursor, numberedSession, sessionLists, windowShortcut } from "./model";
import { Sidebar } from "./Sidebar";
import { PAUSED_OPEN_KEY, readPausedOpen, readSplit, SPLIT_KEY } from "./storage";
import { SessionTrees } from "./trees";

// Every row works out its agents' marks as it draws, so the agents whose marks were asked for name the
// rows that were drawn. The real function answers; the spy only records the agents.
vi.mock("../model", async (original) => {
  const real = await original<typeof import("../model")>();
  return { ...real, statusMark: vi.fn(real.statusMark) };
});

afterEach(() => {
  cleanup();
  localStorage.clear();
});

describe("stored settings", () => {
  it.each<[string | null, number, number]>([
    [null, 900, 330],
    ["90", 900, 330],
    ["abc", 900, 330],
    ["", 900, 330],
    ["Infinity", 900, 330],
    ["120", 900, 120],
    ["400", 900, 400],
    // stored in a taller window: read as the most this window allows, so the list keeps its room
    ["700", 800, 520],
    ["330", 480, 200],
    ["330", 300, 120],
  ])("split %j in a window %d high reads %d", (stored, inner, height) => {
    if (stored !== null) localStorage.setItem(SPLIT_KEY, stored);
    expect(readSplit(inner)).toBe(height);
  });

  it.each<[string, string[]]>([
    ['[1, "a"]', ["a"]],
    ['["/r/a", "/r/b"]', ["/r/a", "/r/b"]],
    ['{"a": 1}', []],
    ["not json", []],
    ['"a"', []],
  ])("paused groups %s read %j", (stored, roots) => {
    localStorage.setItem(PAUSED_OPEN_KEY, stored);
    expect(readPausedOpen()).toEqual(roots);
  });
});

describe("numbering and keys", () => {
  const repos = [
    { repo_root: "/a", name: "a" },
    { repo_root: "/b", name: "b" },
  ];
  const sessions: Record<string, SessionRecord[]> = {
    "/a": [
      { id: "a1", status: "running" },
      { id: "a2", status: "paused" },
      { id: "a3", status: "failed" },
    ],
    "/b": [{ id: "b1", status: "running" }],
  };
  const { running } = sessionLists(repos, sessions);

  it.each<[number, string | null]>([
    [1, "a1"],
    [2, "b1"],
    [3, null],
    [9, null],
  ])("⌘%d opens %s: paused sessions are not counted", (digit, id) => {
    expect(numberedSession(running, digit)?.session.id ?? null).toBe(id);
  });

  it.each([
    [{ key: "3", ctrlKey: true }, { kind: "open", digit: 3 }],
    [{ key: "n", metaKey: true }, { kind: "new" }],
    [{ key: "n", ctrlKey: true, shiftKey: true }, null],
    [{ key: "1", ctrlKey: true, altKey: true }, null],
    [{ key: "0", ctrlKey: true }, null],
    [{ key: "1" }, null],
  ])("%j asks %j", (e, wanted) => {
    expect(windowShortcut({ metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...e })).toEqual(wanted);
  });

  it.each<[string | null, "next" | "previous", string | null]>([
    [null, "next", "r1"],
    ["gone", "previous", "r1"],
    ["r1", "previous", "r1"],
    ["r2", "next", "r3"],
    ["r3", "next", "r3"],
  ])("the cursor on %s moving %s lands on %s", (cursor, move, next) => {
    expect(moveCursor(["r1", "r2", "r3"], cursor, move)).toBe(next);
  });
});

// ---- the sidebar over a fake engine -------------------------------------------------------------

type Answer = { status?: number; body?: unknown; wait?: Promise<void> };

function engine(answers: Record<string, Answer>) {
  const asked: { method: string; path: string; body: unknown }[] = [];
  const client = new DaemonClient({
    baseUrl: "http://engine.test",
    token: "",
    fetch: async (input, init) => {
      const url = new URL(String(input));
      const path = url.pathname + url.search;
      asked.push({ method: init?.method ?? "GET", path, body: init?.body ? JSON.parse(String(init.body)) : undefined });
      const a = answers[path] ?? answers[url.pathname] ?? { status: 404, body: { error: { code: "not_found", message: "no" } } };
      if (a.wait) await a.wait;
      return new Response(a.body === undefined ? "null" : JSON.stringify(a.body), { status: a.status ?? 200 });
    },
  });
  return { client, asked };
}

const agent = (id: string, parent: string | null, status: string, extra = {}) => ({ id, parent_id: parent, status, mode: "worker", ...extra });

function setup(options: {
  sessions: Record<string, SessionRecord[]>;
  workspaces?: WorkspaceRecord[];
  alive?: Record<string, unknown>;
  goals?: Record<string, unknown>;
  route?: Route | null;
  extra?: Record<string, Answer>;
  providers?: boolean;
}) {
  const repos = Object.keys(options.sessions).map((root) => ({ repo_root: root, name: root.slice(1) }));
  const answers: Record<string, Answer> = { "/v1/repos": { body: repos }, ...options.extra };
  for (const [root, list] of Object.entries(options.sessions)) answers[`/v1/sessions?repo=${encodeURIComponent(root)}`] = { body: list };
  for (const list of Object.values(options.sessions))
    for (const s of list) answers[`/v1/goal?repo=${encodeURIComponent(repos.find((r) => options.sessions[r.repo_root].includes(s))!.repo_root)}&root=${s.id}`] = { body: options.goals?.[s.id] ?? null };
  const { client, asked } = engine(answers);
  const store = createStore(reduceApp, initialAppState);
  store.dispatch({ type: "snapshot", workspaces: options.workspaces ?? [], inbox: [] });
  if (options.alive) store.dispatch({ type: "stream", message: { type: "liveness", agents: options.alive } });
  const navigate = vi.fn();
  const ui = (route: Route | null) => (
    <StoreContext.Provider value={store}>
      <DaemonContext.Provider value={client}>
        <SessionsProvider client={client}>
          {options.providers ? (
            <UsageProvider client={client}>
              <ProvidersProvider client={client}>
                <Sidebar route={route} navigate={navigate} openUrl={async () => {}} />
              </ProvidersProvider>
            </UsageProvider>
          ) : (
            <Sidebar route={route} navigate={navigate} openUrl={async () => {}} />
          )}
        </SessionsProvider>
      </DaemonContext.Provider>
    </StoreContext.Provider>
  );
  const view = render(ui(options.route ?? null));
  return { client, asked, store, navigate, rerender: (route: Route | null) => view.rerender(ui(route)) };
}

const flush = () => act(async () => {});

describe("session trees", () => {
  // s1 supervises w1 (in "one") and w2 (in "two"); s2 and s3 have their own workspaces.
  const start = (): WorkspaceRecord[] => [
    { id: "main", agents: [agent("s1", null, "processing"), agent("s2", null, "idle"), agent("s3", null, "idle")] },
    { id: "one", agents: [agent("w1", "s1", "processing")] },
    { id: "two", agents: [agent("w2", "s1", "idle"), agent("w3", "s2", "processing")] },
    { id: "three", agents: [agent("w4", "s3", "idle")] },
  ];
  const event = (kind: string, extra: Record<string, unknown>) => ({ type: "stream", message: { type: "event", id: 1, kind, ...extra } });
  const status = (agentId: string, value: string) => event("agent.status", { agent_id: agentId, ts: 5, payload: { status: value } });
  // Which sessions' rows an update redraws: the others keep their view, the very same object.
  it.each<[string, (w: WorkspaceRecord[]) => Record<string, unknown>, string[]]>([
    ["a worker's status changes", () => status("w1", "idle"), ["s1"]],
    ["the same status comes again, later", () => status("w1", "processing"), []],
    ["a status changes in a workspace of two sessions", () => status("w3", "idle"), ["s2"]],
    ["a supervisor's status changes", () => status("s3", "processing"), ["s3"]],
    ["a worker is found dead", () => ({ type: "stream", message: { type: "liveness", agents: { w4: false } } }), ["s3"]],
    ["liveness repeats what was known", () => ({ type: "stream", message: { type: "liveness", agents: {} } }), []],
    ["the same readings come afresh", (w) => ({ type: "snapshot", workspaces: structuredClone(w), inbox: [] }), []],
    ["a worker joins", (w) => ({ type: "snapshot", workspaces: [w[0], w[1], w[2], { id: "three", agents: [...w[3].agents!, agent("w5", "w4", "idle")] }], inbox: [] }), ["s3"]],
    ["git counters change", () => ({ type: "stream", message: { type: "git", workspace_id: "two", status: { ahead: 2, behind: 0, dirty_files: [] } } }), []],
    ["a workspace goes", () => event("workspace.removed", { workspace_id: "two" }), ["s1", "s2"]],
  ])("%s", (_, change, redrawn) => {
    const store = createStore(reduceApp, initialAppState);
    const workspaces = start();
    store.dispatch({ type: "snapshot", workspaces, inbox: [] });
    const trees = new SessionTrees(store, {});
    const told: string[] = [];
    const roots = ["s1", "s2", "s3"];
    for (const root of roots) trees.subscribe(root, () => told.push(root));
    const before = roots.map((root) => trees.view(root));
    trees.attach();
    store.dispatch(change(workspaces) as never);
    expect(told.sort()).toEqual(redrawn);
    roots.forEach((root, i) => expect(trees.view(root) === before[i]).toBe(!redrawn.includes(root)));
  });

  it("hidden parents that become known move a worker under its grandparent", () => {
    const store = createStore(reduceApp, initialAppState);
    store.dispatch({ type: "snapshot", workspaces: [{ id: "w", agents: [agent("s1", null, "idle"), agent("w2", "gone", "idle")] }], inbox: [] });
    const trees = new SessionTrees(store, {});
    const told: string[] = [];
    trees.subscribe("s1", () => told.push("s1"));
    trees.attach();
    expect(trees.view("s1").tree?.children).toEqual([]);
    trees.setHidden({ gone: "s1" });
    expect(told).toEqual(["s1"]);
    expect(trees.view("s1").tree?.children.map((c) => c.agent.id)).toEqual(["w2"]);
  });

  it("catches up when it starts following with what changed since it was made", () => {
    const store = createStore(reduceApp, initialAppState);
    store.dispatch({ type: "snapshot", workspaces: start(), inbox: [] });
    const trees = new SessionTrees(store, {});
    const first = trees.view("s2");
    const told: string[] = [];
    trees.subscribe("s2", () => told.push("s2"));
    store.dispatch(status("w3", "idle") as never);
    const stop = trees.attach();
    expect(told).toEqual(["s2"]);
    expect(trees.view("s2")).not.toBe(first);
    stop();
    store.dispatch(status("w3", "processing") as never);
    expect(told).toEqual(["s2"]);
  });
});

describe("Sidebar", () => {
  // The rows after a run of changes must read as a sidebar drawn afresh from the last state reads.
  const ws = (id: string, agents: WorkspaceRecord["agents"]): WorkspaceRecord => ({ id, path: `/a/${id}`, branch: id, agents });
  const start = [
    ws("main", [agent("s1", null, "processing"), agent("s2", null, "idle")]),
    ws("one", [agent("w1", "s1", "processing"), agent("w2", "w1", "idle")]),
    ws("two", [agent("w3", "s2", "processing")]),
  ];
  const status = (id: number, agentId: string, value: string) => ({ type: "stream", message: { type: "event", id, kind: "agent.status", agent_id: agentId, payload: { status: value } } });
  const snapshot = (workspaces: WorkspaceRecord[]) => ({ type: "snapshot", workspaces, inbox: [] });
  it.each<[string, (w: WorkspaceRecord[]) => Record<string, unknown>[]]>([
    ["a worker's status changes", () => [status(1, "w2", "processing"), status(2, "w1", "idle")]],
    ["a worker joins a workspace", (w) => [snapshot([w[0], ws("one", [...w[1].agents!, agent("w4", "w2", "processing")]), w[2]])]],
    ["a worker moves to another session", (w) => [snapshot([w[0], ws("one", [agent("w1", "s1", "idle")]), ws("two", [...w[2].agents!, agent("w2", "s2", "idle")])])]],
    ["a workspace goes, then a status changes", (w) => [snapshot([w[0], w[1]]), status(3, "w1", "idle")]],
    ["a status changes, then the same readings come afresh", (w) => [status(1, "w1", "idle"), snapshot(structuredClone(w))]],
    ["a worker's process is found dead", () => [{ type: "stream", message: { type: "liveness", agents: { w1: false } } }]],
    ["a status changes, then a workspace goes", (w) => [status(1, "w3", "idle"), snapshot([w[0], w[1]])]],
  ])("the trees after changes: %s", async (_, changes) => {
    const sessions = { "/a": [{ id: "s1", status: "running" }, { id: "s2", status: "running" }] };
    const live = setup({ sessions, workspaces: start });
    await flush();
    for (const change of changes(start)) await act(async () => live.store.dispatch(change as never));
    const fresh = setup({ sessions, workspaces: live.store.getState().workspaces, alive: live.store.getState().alive });
    await flush();
    const [a, b] = [...document.querySelectorAll(".sb-list")].map((list) => list.textContent);
    expect(fresh.store.getState().workspaces).toBe(live.store.getState().workspaces);
    expect(a).toBe(b);
  });

  // Three sessions with trees of their own, s1 on screen; after one change, which agents' rows drew again.
  const trio = () => [
    ws("main", [agent("s1", null, "processing"), agent("s2", null, "idle"), agent("s3", null, "idle")]),
    ws("one", [agent("w1", "s1", "processing"), agent("w2", "w1", "idle")]),
    ws("two", [agent("w3", "s2", "processing")]),
    ws("three", [agent("w4", "s3", "idle")]),
  ];
  const TREES: Record<string, string[]> = { s1: ["s1", "w1", "w2"], s2: ["s2", "w3"], s3: ["s3", "w4"] };
  const onS1: Route = { screen: "session", root: "s1", repo: "/a", agent: "s1" };
  it.each<[string, (live: ReturnType<typeof setup>, w: WorkspaceRecord[]) => void, string[]]>([
    ["a worker's status changes", (l) => l.store.dispatch(status(1, "w3", "idle") as never), ["s2"]],
    ["a supervisor's status changes", (l) => l.store.dispatch(status(1, "s3", "processing") as never), ["s3"]],
    ["a worker of a deeper tree changes", (l) => l.store.dispatch(status(1, "w2", "processing") as never), ["s1"]],
    ["a worker is found dead", (l) => l.store.dispatch({ type: "stream", message: { type: "liveness", agents: { w4: false } } }), ["s3"]],
    ["a worker joins", (l, w) => l.store.dispatch(snapshot([w[0], w[1], ws("two", [...w[2].agents!, agent("w5", "w3", "idle")]), w[3]]) as never), ["s2"]],
    ["the same readings come afresh", (l, w) => l.store.dispatch(snapshot(structuredClone(w)) as never), []],
    ["the screen moves to another session", (l) => l.rerender({ screen: "session", root: "s2", repo: "/a", agent: "w3" }), ["s1", "s2"]],
    ["the screen moves to another agent of its session", (l) => l.rerender({ ...onS1, agent: "w1" }), ["s1"]],
  ])("a change redraws the rows of the sessions it is about: %s", async (_, change, redrawn) => {
    const w = trio();
    const live = setup({ sessions: { "/a": ["s1", "s2", "s3"].map((id) => ({ id, status: "running" })) }, workspaces: w, route: onS1 });
    await flush();
    const marked = vi.mocked(statusMark);
    marked.mockClear();
    await act(async () => change(live, w));
    await flush();
    const drawn = new Set(marked.mock.calls.map(([a]) => a.id));
    const sessionsDrawn = Object.keys(TREES).filter((root) => TREES[root].some((id) => drawn.has(id)));
    expect(sessionsDrawn).toEqual(redrawn);
  });

  // Goals of the listed sessions: how often each step of the stream makes the sidebar ask s2's goal again
  // (s1 is the context panel's session, whose own goal panel follows every stale turn).
  const note = (id: number, extra = {}) => ({ type: "event", id, kind: "note", root_id: "s1", ...extra });
  it.each<[string, Record<string, unknown>[], number]>([
    ["a stale turn after events seen one by one asks nothing", [note(1), note(2), note(3)], 0],
    ["a stale turn after events were skipped asks once", [note(1), note(4)], 1],
    ["an engine that started over asks once", [note(1), { type: "resnapshot" }], 1],
    ["another session's relevant event asks nothing", [note(1), note(2, { kind: "autopilot.step" })], 0],
    ["its own relevant event asks once", [note(1), note(2, { kind: "autopilot.step", root_id: "s2" })], 1],
    ["a relevant event without a session asks once", [note(1), note(2, { kind: "autopilot.step", root_id: null })], 1],
  ])("goals: %s", async (_, messages, times) => {
    const { store, asked } = setup({
      sessions: { "/a": [{ id: "s1", status: "running" }, { id: "s2", status: "running" }] },
      route: { screen: "session", root: "s1", repo: "/a", agent: "s1" },
    });
    await flush();
    const s2 = () => asked.filter((r) => r.path === "/v1/goal?repo=%2Fa&root=s2").length;
    expect(s2()).toBe(1);
    for (const message of messages) {
      await act(async () => store.dispatch({ type: "stream", message: message as never }));
      // the sync loop's answer to a stale store
      if (store.getState().stale) await act(async () => store.dispatch({ type: "snapshot", workspaces: [], inbox: [] }));
    }
    await flush();
    expect(s2() - 1).toBe(times);
  });

  it("Ctrl with a digit opens that running session and nothing past the last one", async () => {
    const { navigate } = setup({
      sessions: {
        "/a": [
          { id: "a1", status: "running" },
          { id: "a2", status: "paused" },
        ],
        "/b": [{ id: "b1", status: "running" }],
      },
    });
    await flush();
    fireEvent.keyDown(window, { key: "3", ctrlKey: true });
    expect(navigate).not.toHaveBeenCalled();
    fireEvent.keyDown(window, { key: "2", ctrlKey: true });
    expect(navigate).toHaveBeenLastCalledWith({ screen: "session", root: "b1", repo: "/b", agent: "b1" });
    fireEvent.keyDown(window, { key: "n", metaKey: true });
    expect(navigate).toHaveBeenLastCalledWith({ screen: "new" });
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown> | undefined, string]>([
    ["no goal, every agent idle or dead", { s1: "alive", w1: false }, undefined, "Done: close session s1"],
    ["no goal, a worker still working", { s1: "alive", w1: "alive" }, undefined, "Close session s1"],
    ["a goal still in progress", { s1: "alive", w1: false }, { s1: { goal: "g", milestones: [{ status: "running" }] } }, "Close session s1"],
    ["a goal the engine calls done", {}, { s1: { goal: "g", goal_phase: "done" } }, "Done: close session s1"],
  ])("close button: %s", async (_, alive, goals, label) => {
    setup({
      sessions: { "/a": [{ id: "s1", status: "running" }] },
      workspaces: [{ id: "a/main", path: "/a", branch: "main", agents: [agent("s1", null, "idle"), agent("w1", "s1", "processing")] }],
      alive,
      goals,
    });
    await flush();
    const button = screen.getByRole("button", { name: label });
    expect(button.textContent).toBe(label.startsWith("Done") ? "Done · Close" : "✕");
  });

  it("closing the session on screen navigates to the next one before the engine is asked", async () => {
    let release: () => void = () => {};
    const wait = new Promise<void>((r) => (release = r));
    const { navigate, asked } = setup({
      sessions: { "/a": [{ id: "s1", status: "running" }, { id: "s2", status: "running" }] },
      route: { screen: "session", root: "s1", repo: "/a", agent: "s1" },
      extra: { "/v1/sessions/s1/close": { body: {}, wait } },
    });
    await flush();
    const order: string[] = [];
    navigate.mockImplementation((r: Route) => order.push(`navigate ${r.screen === "session" ? r.root : r.screen}`));
    const before = asked.length;
    fireEvent.click(screen.getByRole("button", { name: "Close session s1" }));
    order.push(...asked.slice(before).filter((a) => a.method === "POST").map((a) => `${a.method} ${a.path}`));
    expect(order).toEqual(["navigate s2", "POST /v1/sessions/s1/close"]);
    expect(screen.queryByRole("button", { name: "Close session s1" })).toBeNull();
    await act(async () => release());
  });

  it("a closed paused group still shows the context session when it is paused", async () => {
    localStorage.setItem("velmora.session.last", JSON.stringify({ root: "p2", repo: "/a" }));
    setup({
      sessions: {
        "/a": [
          { id: "p1", status: "paused" },
          { id: "p2", status: "failed" },
        ],
      },
    });
    await flush();
    const group = screen.getByRole("button", { name: "Paused · 2" });
    expect(group.getAttribute("aria-expanded")).toBe("false");
    const rows = () => [...document.querySelectorAll<HTMLElement>(".sb-paused-row")].map((b) => b.dataset.row);
    expect(rows()).toEqual(["session:p2"]);
    expect(screen.getByText("Nothing running. Start a session, or continue a recent one.")).toBeTruthy();
    fireEvent.click(group);
    expect(rows()).toEqual(["session:p1", "session:p2"]);
    expect(JSON.parse(localStorage.getItem(PAUSED_OPEN_KEY)!)).toEqual(["/a"]);
  });

  it("the list's keys: ArrowDown from no row goes to the first, Enter opens the cursor's row; keys on buttons are left alone", async () => {
    const { navigate } = setup({
      sessions: { "/a": [{ id: "s1", status: "running" }] },
      workspaces: [{ id: "a/main", path: "/a", branch: "main", agents: [agent("s1", null, "idle"), agent("w1", "s1", "idle")] }],
    });
    await flush();
    const list = screen.getByRole("group", { name: "Sessions" });
    const cursor = () => list.querySelector<HTMLElement>(".is-cursor")?.dataset.row ?? null;
    fireEvent.keyDown(screen.getByRole("button", { name: "Hide s1's agents" }), { key: "ArrowDown" });
    expect(cursor()).toBeNull();
    fireEvent.keyDown(list, { key: "ArrowDown" });
    expect(cursor()).toBe("session:s1");
    fireEvent.keyDown(list, { key: "j" });
    fireEvent.keyDown(list, { key: "j" });
    fireEvent.keyDown(list, { key: "j" });
    expect(cursor()).toBe("agent:w1");
    fireEvent.keyDown(list, { key: "Enter" });
    expect(navigate).toHaveBeenLastCalledWith({ screen: "session", root: "s1", repo: "/a", agent: "w1" });
  });

  it("renaming: Escape sends nothing, an unchanged name only leaves editing, a new one is sent once", async () => {
    const { asked } = setup({
      sessions: { "/a": [{ id: "s1", status: "running", name: "Old" }] },
      extra: { "/v1/sessions/s1/rename": { body: {} } },
    });
    await flush();
    const renames = () => asked.filter((a) => a.path.endsWith("/rename"));
    fireEvent.click(screen.getByRole("button", { name: "Rename session" }));
    fireEvent.keyDown(screen.getByLabelText("Session name"), { key: "Escape" });
    expect(screen.queryByLabelText("Session name")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Rename session" }));
    const field = screen.getByLabelText("Session name");
    fireEvent.change(field, { target: { value: "  Old " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await flush();
    expect(renames()).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Rename session" }));
    const again = screen.getByLabelText("Session name");
    fireEvent.change(again, { target: { value: "New name " } });
    fireEvent.keyDown(again, { key: "Enter" });
    fireEvent.blur(again);
    await flush();
    expect(renames().map((a) => a.body)).toEqual([{ name: "New name " }]);
  });

  it("the inbox badge counts items, the pages mark the current one", async () => {
    const { store, rerender } = setup({ sessions: { "/a": [] }, route: { screen: "agents" } });
    await flush();
    expect(within(screen.getByRole("button", { name: /Inbox/ })).getByText("empty")).toBeTruthy();
    act(() => store.dispatch({ type: "snapshot", workspaces: [], inbox: [{ kind: "question" }, { kind: "waiting" }] }));
    expect(screen.getByLabelText("2 needing you").textContent).toBe("2");
    expect(screen.getByRole("button", { name: "Agents" }).getAttribute("aria-current")).toBe("page");
    rerender({ screen: "new" });
    expect(screen.getByRole("button", { name: "New session" }).getAttribute("aria-current")).toBe("page");
    expect(screen.getByRole("button", { name: "Agents" }).getAttribute("aria-current")).toBeNull();
  });

  it("the status line shows the first provider problem and the usage reading, each opening its page", async () => {
    const row = (provider: string, name: string) => ({ provider, name, state: "installed", path: `/bin/${provider}`, signed_in: false });
    const { navigate } = setup({
      sessions: { "/a": [] },
      providers: true,
      extra: {
        "/v1/providers/installed": { body: [row("claude", "Claude Code"), row("codex", "Codex")] },
        "/v1/usage": {
          body: {
            providers: [],
            near: [
              { provider: "codex", reason: "limited", used: 100, resets_at: null },
              { provider: "claude", reason: "near", used: 85.4, resets_at: null },
            ],
          },
        },
      },
    });
    await flush();
    await flush();
    const problem = screen.getByRole("button", { name: "Claude Code signed out: open Settings › Providers" });
    expect(problem.textContent).toBe("Claude Code signed out +1");
    const usage = screen.getByRole("button", { name: "Open Account › Usage" });
    expect(usage.textContent).toBe("Codex limit +1");
    fireEvent.click(problem);
    expect(navigate).toHaveBeenLastCalledWith(expect.objectContaining({ screen: "settings", section: "providers" }));
    fireEvent.click(usage);
    expect(navigate).toHaveBeenLastCalledWith(expect.objectContaining({ screen: "account", section: "usage" }));
  });
});
