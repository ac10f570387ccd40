import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { DaemonClient, type WorkspaceRecord } from "../engine";
import { LAST_SESSION_KEY, type Route } from "../routes/route";
import type { ShellPlace } from "../routes/slots";
import {
  HEIGHT_KEY,
  heightFor,
  initialPanel,
  reducePanel,
  shellPlace,
  shortPath,
  storeHeight,
  type PanelState,
  type ShellTab,
} from "./panelState";
import { TerminalPanel, TerminalPanelProvider, TerminalToggle } from "./TerminalPanel";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const tab = (terminal: string, repo = "/r/a"): ShellTab => ({
  repo,
  name: repo.split("/").pop()!,
  cwd: repo,
  why: "started at the repo root",
  terminal,
  at: { server: null, target: `@${terminal}` },
  shell: "bash",
});
const withTabs = (ids: string[], extra: Partial<PanelState> = {}): PanelState => ({
  ...initialPanel,
  open: true,
  tabs: ids.map((id) => tab(id, id.startsWith("b") ? "/r/b" : "/r/a")),
  active: ids[0] ?? null,
  ...extra,
});
const ids = (s: PanelState) => s.tabs.map((t) => t.terminal);

describe("panel transitions", () => {
  it.each<[string, PanelState, Parameters<typeof reducePanel>[1], { tabs: string[]; active: string | null; open: boolean; starting?: boolean }]>([
    ["closing the last tab closes the panel", withTabs(["a1"]), { type: "dropped", terminal: "a1" }, { tabs: [], active: null, open: false }],
    ["a tab dropped while a shell starts keeps it open", withTabs(["a1"], { starting: true }), { type: "dropped", terminal: "a1" }, { tabs: [], active: null, open: true }],
    ["the tab at the dropped index becomes active", withTabs(["a1", "a2", "a3"], { active: "a2" }), { type: "dropped", terminal: "a2" }, { tabs: ["a1", "a3"], active: "a3", open: true }],
    ["the last one when the last was dropped", withTabs(["a1", "a2"], { active: "a2" }), { type: "dropped", terminal: "a2" }, { tabs: ["a1"], active: "a1", open: true }],
    ["dropping another tab keeps the active one", withTabs(["a1", "a2"], { active: "a2" }), { type: "dropped", terminal: "a1" }, { tabs: ["a2"], active: "a2", open: true }],
    ["an unknown terminal changes nothing", withTabs(["a1"]), { type: "dropped", terminal: "zz" }, { tabs: ["a1"], active: "a1", open: true }],
    ["an added tab replaces its namesake at the end and is active", withTabs(["a1", "a2"], { starting: true }), { type: "added", tab: tab("a1") }, { tabs: ["a2", "a1"], active: "a1", open: true, starting: false }],
    ["follow picks the repository's first tab", withTabs(["a1", "b1", "b2"]), { type: "follow", repo: "/r/b" }, { tabs: ["a1", "b1", "b2"], active: "b1", open: true }],
    ["follow keeps an active tab of that repository", withTabs(["b1", "b2"], { active: "b2" }), { type: "follow", repo: "/r/b" }, { tabs: ["b1", "b2"], active: "b2", open: true }],
    ["follow without a tab there changes nothing", withTabs(["a1"]), { type: "follow", repo: "/r/c" }, { tabs: ["a1"], active: "a1", open: true }],
  ])("%s", (_name, state, event, want) => {
    const next = reducePanel(state, event);
    expect({ tabs: ids(next), active: next.active, open: next.open, ...(want.starting === undefined ? {} : { starting: next.starting }) }).toEqual(want);
  });
});

describe("panel heights", () => {
  it.each([
    ["nothing stored", null, 35],
    ["a stored height", JSON.stringify({ "/r/a": 50 }), 50],
    ["too low, clamped on reading", JSON.stringify({ "/r/a": 3 }), 15],
    ["too high, clamped on reading", JSON.stringify({ "/r/a": 400 }), 80],
    ["not a number", JSON.stringify({ "/r/a": "50" }), 35],
    ["null (what JSON makes of an infinite number)", JSON.stringify({ "/r/a": null }), 35],
    ["not an object", "[50]", 35],
    ["not JSON", "{", 35],
  ])("%s reads as %d", (_name, stored, height) => {
    if (stored !== null) localStorage.setItem(HEIGHT_KEY, stored);
    expect(heightFor("/r/a")).toBe(height);
  });

  it("a new height is clamped and stored beside the other repositories'", () => {
    localStorage.setItem(HEIGHT_KEY, JSON.stringify({ "/r/b": 60 }));
    expect(storeHeight("/r/a", 95)).toBe(80);
    expect(JSON.parse(localStorage.getItem(HEIGHT_KEY)!)).toEqual({ "/r/b": 60, "/r/a": 80 });
  });
});

describe("shellPlace", () => {
  const repos = [
    { repo_root: "/home/ana/src/app", name: "app" },
    { repo_root: "/srv/api", name: "api" },
  ];
  const workspaces: WorkspaceRecord[] = [
    { id: "app/main", path: "/home/ana/src/app", branch: "main", agents: [{ id: "s1", parent_id: null }] },
    { id: "app/fix", path: "/home/ana/.velmora/wt/fix-login", branch: "velmora/fix-login", agents: [{ id: "w1", parent_id: "s1", profile: "coder" }] },
  ];
  it.each<[string, Route | null, string | null, ShellPlace | null]>([
    ["the session's repository root for its supervisor", { screen: "session", root: "s1", repo: "/home/ana/src/app" }, null,
      { repo: "/home/ana/src/app", name: "app", cwd: "/home/ana/src/app", why: "started at the repo root" }],
    ["a worker's worktree", { screen: "session", root: "s1", repo: "/home/ana/src/app", agent: "w1" }, null,
      { repo: "/home/ana/src/app", name: "app", cwd: "/home/ana/.velmora/wt/fix-login", why: "started in fix login's worktree" }],
    ["the new-session screen's repository", { screen: "new", repo: "/srv/api" }, null, { repo: "/srv/api", name: "api", cwd: "/srv/api", why: "started at the repo root" }],
    ["the last session's repository elsewhere", { screen: "inbox" }, JSON.stringify({ root: "x", repo: "/srv/unknown/" }),
      { repo: "/srv/unknown/", name: "unknown", cwd: "/srv/unknown/", why: "started at the repo root" }],
    ["the first repository when nothing else says", { screen: "settings" }, null,
      { repo: "/home/ana/src/app", name: "app", cwd: "/home/ana/src/app", why: "started at the repo root" }],
  ])("%s", (_name, route, last, place) => {
    if (last) localStorage.setItem(LAST_SESSION_KEY, last);
    expect(shellPlace(route, repos, workspaces)).toEqual(place);
  });

  it("is none without any repository", () => {
    expect(shellPlace({ screen: "inbox" }, [], [])).toBeNull();
    expect(shellPlace(null, null, [])).toBeNull();
  });

  it.each([
    ["/home/ana/src/app", "~/src/app"],
    ["/Users/bo", "~"],
    ["/srv/home/ana", "/srv/home/ana"],
    ["/home", "/home"],
  ])("shortens %s to %s", (path, short) => {
    expect(shortPath(path)).toBe(short);
  });
});

// ---- the provider and panel, over an engine client answering from a table ----------------------------

type Answer = { status: number; body?: unknown };
function engine(answers: Record<string, Answer[]>) {
  const asked: { key: string; body: unknown }[] = [];
  const client = new DaemonClient({
    baseUrl: "http://engine.test",
    token: "",
    fetch: async (input, init) => {
      const url = new URL(String(input));
      const key = `${init?.method ?? "GET"} ${url.pathname}`;
      asked.push({ key, body: init?.body ? JSON.parse(String(init.body)) : undefined });
      const a = answers[key]?.shift() ?? { status: 404, body: { error: { code: "not_found", message: "no" } } };
      return new Response(a.body === undefined ? null : JSON.stringify(a.body), { status: a.status });
    },
  });
  return { client, asked };
}
const here: ShellPlace = { repo: "/r/a", name: "a", cwd: "/r/a", why: "started at the repo root" };
const shell = (terminal: string) => ({ status: 200, body: { terminal, target: `@${terminal}`, shell: "zsh" } });
const ctrlBackquote = () => fireEvent.keyDown(window, { key: "`", code: "Backquote", ctrlKey: true });

function mount(client: DaemonClient | null, place: ShellPlace | null) {
  const view = (p: ShellPlace | null) => (
    <TerminalPanelProvider client={client} here={p}>
      <TerminalToggle />
      <TerminalPanel />
    </TerminalPanelProvider>
  );
  const r = render(view(place));
  return { move: (p: ShellPlace | null) => r.rerender(view(p)) };
}

describe("terminal panel", () => {
  it("Ctrl+` with no repository known opens an empty panel and starts nothing; the toggle is disabled", () => {
    const { client, asked } = engine({});
    mount(client, null);
    expect(screen.getByRole("button", { name: /Terminal/ })).toHaveProperty("disabled", true);
    act(() => {
      ctrlBackquote();
    });
    expect(screen.getByRole("region", { name: "Terminal" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Another shell" })).toHaveProperty("disabled", true);
    expect(asked).toEqual([]);
  });

  it("starts a shell in the place's folder, says where it runs, and outside the app says where it shows", async () => {
    const { client, asked } = engine({ "POST /v1/terminals/shell": [shell("t1")] });
    mount(client, { ...here, cwd: "/home/ana/wt/x", why: "started in coder's worktree" });
    act(() => {
      ctrlBackquote();
    });
    expect(screen.getByRole("status").textContent).toBe("Starting a shell…");
    expect(await screen.findByText("zsh, started in coder's worktree ~/wt/x")).toBeTruthy();
    expect(asked).toEqual([{ key: "POST /v1/terminals/shell", body: { cwd: "/home/ana/wt/x" } }]);
    expect(screen.getByRole("tab", { name: /Terminal/ }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByText("The shell shows in the app.")).toBeTruthy();
    expect(screen.getByRole("button", { name: /Terminal/, pressed: true })).toBeTruthy();
  });

  it("opening again on a repository that has a shell shows it and starts none", async () => {
    const { client, asked } = engine({ "POST /v1/terminals/shell": [shell("t1"), shell("t2")] });
    mount(client, here);
    act(() => {
      ctrlBackquote();
    });
    await screen.findByRole("tab");
    act(() => {
      ctrlBackquote();
    });
    expect(screen.queryByRole("region", { name: "Terminal" })).toBeNull();
    act(() => {
      ctrlBackquote();
    });
    expect(screen.getAllByRole("tab")).toHaveLength(1);
    expect(asked.filter((a) => a.key === "POST /v1/terminals/shell")).toHaveLength(1);
  });

  it("× drops the tab, also when the engine no longer knows the shell, and closing the last closes the panel", async () => {
    const { client } = engine({
      "POST /v1/terminals/shell": [shell("t1"), shell("t2")],
      "DELETE /v1/terminals/t2": [{ status: 404, body: { error: { code: "not_found", message: "no terminal t2" } } }],
      "DELETE /v1/terminals/t1": [{ status: 200, body: {} }],
    });
    mount(client, here);
    act(() => {
      ctrlBackquote();
    });
    await screen.findByRole("tab");
    fireEvent.click(screen.getByRole("button", { name: "Another shell" }));
    await waitFor(() => expect(screen.getAllByRole("tab")).toHaveLength(2));
    fireEvent.click(screen.getByRole("button", { name: "Close this shell" }));
    await waitFor(() => expect(screen.getAllByRole("tab")).toHaveLength(1));
    fireEvent.click(screen.getByRole("button", { name: "Close this shell" }));
    await waitFor(() => expect(screen.queryByRole("region", { name: "Terminal" })).toBeNull());
  });

  it("a failed start and a failed close say so in display wording", async () => {
    const { client } = engine({
      "POST /v1/terminals/shell": [{ status: 400, body: { error: { code: "bad_request", message: "no such folder: /r/a" } } }, shell("t1")],
      "DELETE /v1/terminals/t1": [{ status: 500, body: { error: { code: "internal", message: "tmux went away" } } }],
    });
    mount(client, here);
    act(() => {
      ctrlBackquote();
    });
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't start a shell: no such folder: /r/a.");
    fireEvent.click(screen.getByRole("button", { name: "Another shell" }));
    await screen.findByRole("tab");
    fireEvent.click(screen.getByRole("button", { name: "Close this shell" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Couldn't close the shell: tmux went away.");
    expect(screen.getAllByRole("tab")).toHaveLength(1);
  });

  it("the grip moves by 5 with the arrow keys within 15..80 and stores the height for the place's repository", async () => {
    const { client } = engine({ "POST /v1/terminals/shell": [shell("t1")] });
    localStorage.setItem(HEIGHT_KEY, JSON.stringify({ "/r/a": 78 }));
    mount(client, here);
    act(() => {
      ctrlBackquote();
    });
    const grip = screen.getByRole("separator", { name: "Resize the Terminal" });
    expect(grip.getAttribute("aria-valuenow")).toBe("78");
    fireEvent.keyDown(grip, { key: "ArrowUp" });
    expect(grip.getAttribute("aria-valuenow")).toBe("80");
    fireEvent.keyDown(grip, { key: "ArrowDown" });
    expect(JSON.parse(localStorage.getItem(HEIGHT_KEY)!)).toEqual({ "/r/a": 75 });
    expect(screen.getByRole("region", { name: "Terminal" }).style.height).toBe("75%");
  });
});
