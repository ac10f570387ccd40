import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Profiler, type ReactNode } from "react";
import { TerminalBridgeContext, type TerminalBridge } from "../bridge/terminal";
import { DaemonClient, type AgentRecord, type WorkspaceRecord } from "../engine";
import { createStore, initialAppState, reduceApp, SessionsProvider, StoreContext, type AppStore } from "../store";
import { closeSessionLabel, pausedNotice } from "./bar";
import { SessionScreen } from "./SessionScreen";
import { BROWSER_REASON, NO_WINDOW_REASON, surfaceCard, type SurfaceFacts } from "./surface";

afterEach(cleanup);

describe("surfaceCard", () => {
  const agent = (fields: Partial<AgentRecord>): AgentRecord => ({ id: "a1", provider: "claude", status: "processing", ...fields });
  const facts = (f: Partial<SurfaceFacts>): SurfaceFacts => ({
    agent: agent({}),
    alive: true,
    sessionStatus: "running",
    credentials: null,
    main: { kind: "live" },
    unshowable: null,
    ...f,
  });

  it.each<[string, Partial<SurfaceFacts>, ReturnType<typeof surfaceCard>]>([
    ["no agent, failed session", { agent: null, sessionStatus: "failed" }, { kind: "failed", title: "The session failed", sentence: "Its supervisor stopped with an error." }],
    ["no agent, paused session", { agent: null, sessionStatus: "paused" }, { kind: "ended", title: "The session is paused" }],
    ["no agent, otherwise", { agent: null, sessionStatus: "running" }, { kind: "ended", title: "The session isn't running" }],
    [
      "a locked agent, whatever else holds",
      { agent: agent({ locked: "ana@example.com", status: "failed" }), unshowable: BROWSER_REASON },
      { kind: "ended", locked: true, title: "Locked by ana@example.com", sentence: "Another identity holds this session; its conversation isn't shown here." },
    ],
    [
      "failed with a credentials item",
      { agent: agent({ status: "failed" }), credentials: { detail: "the token expired" } },
      { kind: "failed", title: "Claude Code stopped", sentence: "Its credentials need attention: the token expired" },
    ],
    ["failed without one", { agent: agent({ status: "failed", provider: "codex" }) }, { kind: "failed", title: "Codex stopped", sentence: "Its credentials need attention." }],
    ["starting while the view connects", { agent: agent({ status: "starting" }), main: { kind: "connecting" } }, { kind: "starting" }],
    ["starting before any view", { agent: agent({ status: "starting" }), main: null }, { kind: "starting" }],
    ["starting with a live view", { agent: agent({ status: "starting" }), main: { kind: "live" } }, null],
    ["paused", { agent: agent({ status: "paused" }) }, { kind: "ended", title: "Claude Code is paused" }],
    ["done", { agent: agent({ status: "done" }) }, { kind: "ended", title: "Claude Code finished", sentence: "It reported its result." }],
    ["exited", { agent: agent({ status: "exited" }) }, { kind: "ended", title: "Claude Code ended" }],
    ["processing but known dead", { agent: agent({}), alive: false }, { kind: "ended", title: "Claude Code ended" }],
    ["ended beats unshowable", { agent: agent({ status: "done" }), unshowable: BROWSER_REASON }, { kind: "ended", title: "Claude Code finished", sentence: "It reported its result." }],
    ["outside the app", { unshowable: BROWSER_REASON }, { kind: "failed", unshowable: true, title: "Claude Code can't be shown", sentence: BROWSER_REASON }],
    ["no window", { unshowable: NO_WINDOW_REASON }, { kind: "failed", unshowable: true, title: "Claude Code can't be shown", sentence: NO_WINDOW_REASON }],
    ["the view closed while it runs", { main: { kind: "closed" } }, { kind: "disconnected" }],
    ["live", {}, null],
  ])("%s", (_name, f, card) => {
    expect(surfaceCard(facts(f))).toEqual(card);
  });
});

describe("session bar texts", () => {
  it.each([
    [0, 0, "Close session"],
    [1, 2, "Close session · 1 worker running · 2 unmerged branches"],
    [3, 1, "Close session · 3 workers running · 1 unmerged branch"],
  ])("closeSessionLabel(%d, %d)", (working, unmerged, label) => {
    expect(closeSessionLabel(working, unmerged)).toBe(label);
  });

  it.each([
    [[], "Nothing was running."],
    [["s1", "w2"], "Paused s1, w2."],
  ])("pausing %j reads %s", (paused, text) => {
    expect(pausedNotice(paused)).toBe(text);
  });
});

// ---- the screen, over a real store and an engine client answering from a table ----------------------

type Answer = { status: number; body?: unknown };
function engine(answers: Record<string, Answer>) {
  const asked: string[] = [];
  const client = new DaemonClient({
    baseUrl: "http://engine.test",
    token: "",
    fetch: async (input, init) => {
      const url = new URL(String(input));
      const key = `${init?.method ?? "GET"} ${url.pathname}`;
      asked.push(key);
      const a = answers[key] ?? { status: 404, body: { error: { code: "not_found", message: "no" } } };
      return new Response(a.body === undefined ? null : JSON.stringify(a.body), { status: a.status });
    },
  });
  return { client, asked };
}

const workspace = (agents: AgentRecord[]): WorkspaceRecord => ({ id: "app/main", path: "/srv/app", branch: "main", agents });
const supervisor: AgentRecord = { id: "s1", parent_id: null, provider: "claude", status: "processing", window: "@1", tmux_server: "srv" };

function mount(
  store: AppStore,
  props: Partial<Parameters<typeof SessionScreen>[0]> = {},
  bridge: TerminalBridge | null = null,
  sessions: unknown[] | null = null,
) {
  const { client, asked } = engine({
    "POST /v1/sessions/s1/pause": { status: 200, body: { paused: [] } },
    "GET /v1/repos": { status: 200, body: [{ repo_root: "/srv/app", name: "app" }] },
    "GET /v1/sessions": { status: 200, body: sessions ?? [] },
  });
  const onSelect = vi.fn();
  const inner = (children: ReactNode) => <TerminalBridgeContext.Provider value={bridge}>{children}</TerminalBridgeContext.Provider>;
  const wrap = (children: ReactNode) => (
    <StoreContext.Provider value={store}>
      {sessions ? <SessionsProvider client={client}>{inner(children)}</SessionsProvider> : inner(children)}
    </StoreContext.Provider>
  );
  const all = {
    client,
    root: "s1",
    repo: "/srv/app",
    refresh: () => Promise.resolve(),
    store,
    agent: "s1",
    sheet: null,
    onSelect,
    openUrl: () => Promise.resolve(),
    onOpen: () => {},
    ...props,
  };
  const view = render(wrap(<SessionScreen {...all} />));
  return { asked, onSelect, rerender: (p: Partial<typeof all>) => view.rerender(wrap(<SessionScreen {...all} {...p} />)) };
}

function snapshot(store: AppStore, workspaces: WorkspaceRecord[]) {
  act(() => store.dispatch({ type: "snapshot", workspaces, inbox: [] }));
}

describe("session screen", () => {
  // s1 with w1 (in a workspace of its own) on screen; s2 with w9 beside it, as in the sidebar's list.
  const beside = (): WorkspaceRecord[] => [
    workspace([supervisor]),
    { id: "app/s2", path: "/srv/app/.wt/s2", branch: "velmora/s2", agents: [{ id: "s2", parent_id: null, provider: "claude", status: "idle" }] },
    { id: "app/w1", path: "/srv/app/.wt/w1", branch: "velmora/w1", agents: [{ id: "w1", parent_id: "s1", status: "processing", mode: "worker" }] },
    { id: "app/w9", path: "/srv/app/.wt/w9", branch: "velmora/w9", agents: [{ id: "w9", parent_id: "s2", status: "processing", mode: "worker" }] },
  ];
  const status = (id: number, agent: string, value: string) => ({ type: "stream", message: { type: "event", id, kind: "agent.status", agent_id: agent, payload: { status: value } } }) as const;
  it.each<[string, (w: WorkspaceRecord[]) => Parameters<AppStore["dispatch"]>[0], boolean]>([
    ["another session's worker changes", () => status(1, "w9", "idle"), false],
    ["another session's supervisor changes", () => status(1, "s2", "processing"), false],
    ["another session's workspace counts commits", () => ({ type: "stream", message: { type: "git", workspace_id: "app/w9", status: { ahead: 3 } } }), false],
    ["its own worker changes", () => status(1, "w1", "idle"), true],
    ["its own supervisor changes", () => status(1, "s1", "waiting"), true],
    ["its own worker's workspace counts commits", () => ({ type: "stream", message: { type: "git", workspace_id: "app/w1", status: { ahead: 3 } } }), true],
    ["a worker of its own joins", (w) => ({ type: "snapshot", workspaces: [...w, { id: "app/w2", agents: [{ id: "w2", parent_id: "w1", status: "idle" }] }], inbox: [] }), true],
  ])("the screen redraws for events about its own session only: %s", (_, change, redrawn) => {
    const store = createStore(reduceApp, initialAppState);
    const w = beside();
    snapshot(store, w);
    let draws = 0;
    const { client } = engine({});
    render(
      <StoreContext.Provider value={store}>
        <Profiler id="screen" onRender={() => draws++}>
          <SessionScreen client={client} root="s1" repo="/srv/app" agent="s1" sheet={null} store={store} refresh={() => Promise.resolve()} onSelect={() => {}} openUrl={() => Promise.resolve()} onOpen={() => {}} onCloseSession={() => {}} />
        </Profiler>
      </StoreContext.Provider>,
    );
    const before = draws;
    act(() => store.dispatch(change(w)));
    expect(draws > before).toBe(redrawn);
    // what it shows is what a screen drawn afresh from the store shows
    const shown = document.querySelector(".session-bar")!.textContent;
    cleanup();
    mount(store, { onCloseSession: () => {} });
    expect(document.querySelector(".session-bar")!.textContent).toBe(shown);
  });

  it("shows Loading… before the first snapshot and names an unknown session once synced", () => {
    const store = createStore(reduceApp, initialAppState);
    mount(store, { root: "s9", agent: "s9" });
    expect(screen.getByRole("status").textContent).toBe("Loading…");
    snapshot(store, [workspace([supervisor])]);
    expect(screen.getByText("No session s9.")).toBeTruthy();
  });

  it("shows the root when the route names an agent outside the session, with the browser card outside the app", () => {
    const store = createStore(reduceApp, initialAppState);
    snapshot(store, [workspace([supervisor, { id: "x9", parent_id: null, provider: "codex", status: "processing" }])]);
    mount(store, { agent: "x9" });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Claude Code · supervisor");
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Claude Code can't be shown");
    expect(screen.getByText(BROWSER_REASON)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Check again" })).toBeTruthy();
    expect(document.querySelector("[data-pty]")).toBeNull();
  });

  it("a session paused while on screen says so with Reopen; one opened paused does not", async () => {
    const store = createStore(reduceApp, initialAppState);
    snapshot(store, [workspace([supervisor])]);
    mount(store);
    expect(screen.queryByText("This session was paused")).toBeNull();
    snapshot(store, []);
    expect(screen.getByText("This session was paused")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Reopen" })).toBeTruthy();
    cleanup();

    const later = createStore(reduceApp, initialAppState);
    snapshot(later, [workspace([{ ...supervisor, status: "paused" }])]);
    mount(later, {}, null, [{ id: "s1", status: "paused" }]);
    expect(await screen.findByText("Claude Code is paused")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: "Continue" })).toHaveLength(2);
    expect(screen.queryByText("This session was paused")).toBeNull();
  });

  it("Pause with nothing running reads Nothing was running.", async () => {
    const store = createStore(reduceApp, initialAppState);
    snapshot(store, [workspace([supervisor])]);
    const { asked } = mount(store);
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    expect(await screen.findByText("Nothing was running.")).toBeTruthy();
    expect(asked).toContain("POST /v1/sessions/s1/pause");
  });

  it("a failed agent with a credentials item offers the inbox hint and Restart", () => {
    const store = createStore(reduceApp, initialAppState);
    act(() =>
      store.dispatch({
        type: "snapshot",
        workspaces: [workspace([{ ...supervisor, status: "failed" }])],
        inbox: [{ kind: "credentials", agent_id: "s1", detail: "sign in again" }],
      }),
    );
    mount(store);
    expect(screen.getByText("Its credentials need attention: sign in again")).toBeTruthy();
    expect(screen.getByText("Sign in from the Inbox, then restart it.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Restart" })).toBeTruthy();
  });

  it("while a dialog is open a newly mounted terminal does not take the focus", () => {
    const store = createStore(reduceApp, initialAppState);
    snapshot(store, [workspace([supervisor])]);
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    const other = document.createElement("button");
    dialog.appendChild(other);
    document.body.appendChild(dialog);
    other.focus();
    mount(store);
    const box = document.querySelector(".session-body")!;
    const input = document.createElement("textarea");
    input.className = "xterm-helper-textarea";
    act(() => {
      box.appendChild(input);
    });
    expect(document.activeElement).toBe(other);
    dialog.remove();
  });
});
