import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { DaemonClient, DaemonContext, type AgentRecord, type WorkspaceRecord } from "../engine";
import { createStore, initialAppState, reduceApp, SessionsProvider, StoreContext, type AppStore } from "../store";
import { AgentMenu, SessionMenu } from "./AgentMenu";
import { closeSessionLabel, defaultMoveBranch, insideFolder, scratchFolder, turnOf } from "./labels";

afterEach(cleanup);

describe("wording and small rules", () => {
  it.each<[number, number, string]>([
    [0, 0, "Close session"],
    [1, 2, "Close session · 1 worker running · 2 unmerged branches"],
    [3, 0, "Close session · 3 workers running"],
    [0, 1, "Close session · 1 unmerged branch"],
  ])("closeSessionLabel(%d, %d) reads %s", (working, unmerged, label) => {
    expect(closeSessionLabel(working, unmerged)).toBe(label);
  });

  it.each<[string, string, boolean]>([
    ["/x/scratch", "/x/scratch", true],
    ["/x/scratch/s1", "/x/scratch", true],
    ["/x/scratch2", "/x/scratch", false],
    ["/x", "/x/scratch", false],
  ])("%s inside %s: %s", (path, folder, inside) => {
    expect(insideFolder(path, folder)).toBe(inside);
  });

  it.each<[string, number]>([
    ["12", 12],
    [" 3 ", 3],
    ["2a", 0],
    ["-1", 0],
    ["1.5", 0],
    ["", 0],
  ])("turn field %j counts as %d", (text, turn) => {
    expect(turnOf(text)).toBe(turn);
  });

  it("the scratch folder sits beside the database; the default branch names the scratch repository", () => {
    expect(scratchFolder("/home/u/.velmora/velmora.db")).toBe("/home/u/.velmora/scratch");
    expect(defaultMoveBranch("/home/u/.velmora/scratch/s-7//")).toBe("velmora/from-s-7");
  });
});

// ---- the menu over a fake engine and a real store -----------------------------------------------

type Handler = (body: unknown) => { status?: number; body?: unknown };

function engine(routes: Record<string, Handler>) {
  const asked: { method: string; path: string; body: unknown }[] = [];
  const client = new DaemonClient({
    baseUrl: "http://engine.test",
    token: "",
    fetch: async (input, init) => {
      const url = new URL(String(input));
      const body = init?.body ? JSON.parse(String(init.body)) : undefined;
      asked.push({ method: init?.method ?? "GET", path: url.pathname + url.search, body });
      const handler = routes[`${init?.method ?? "GET"} ${url.pathname}`];
      const a = handler ? handler(body) : { status: 404, body: { error: { code: "not_found", message: "no" } } };
      return new Response(JSON.stringify(a.body ?? null), { status: a.status ?? 200 });
    },
  });
  return { client, asked };
}

const SCRATCH = "/home/u/.velmora/scratch";
const baseRoutes: Record<string, Handler> = {
  "GET /v1/meta": () => ({ body: { db_path: "/home/u/.velmora/velmora.db" } }),
  "GET /v1/repos": () => ({
    body: [
      { repo_root: "/src/app", name: "app" },
      { repo_root: `${SCRATCH}/s-7`, name: "s-7" },
    ],
  }),
  "GET /v1/sessions": () => ({ body: [] }),
  "GET /v1/profiles": () => ({ body: [{ name: "coder" }, { name: "reviewer" }] }),
};

const worker: AgentRecord = { id: "w1", parent_id: "s1", status: "idle", profile: "coder" };
const workspace: WorkspaceRecord = { id: "app/x", path: "/src/app/.wt/x", branch: "x", agents: [worker] };

function menu(props: { agent?: AgentRecord; root?: string; repo?: string; routes?: Record<string, Handler>; closeSession?: { label: string; close: () => void } }) {
  const { client, asked } = engine({ ...baseRoutes, ...props.routes });
  const store: AppStore = createStore(reduceApp, initialAppState);
  const onAgent = vi.fn();
  const refresh = vi.fn(async () => {});
  const ui = (agent: AgentRecord) => (
    <StoreContext.Provider value={store}>
      <DaemonContext.Provider value={client}>
        <SessionsProvider client={client}>
          <AgentMenu
            client={client}
            agent={agent}
            workspace={workspace}
            root={props.root ?? "s1"}
            repo={props.repo ?? "/src/app"}
            refresh={refresh}
            onAgent={onAgent}
            onSession={vi.fn()}
            closeSession={props.closeSession}
          />
        </SessionsProvider>
      </DaemonContext.Provider>
    </StoreContext.Provider>
  );
  const view = render(ui(props.agent ?? worker));
  return { asked, store, onAgent, refresh, show: (agent: AgentRecord) => view.rerender(ui(agent)) };
}

const flush = () => act(async () => {});
const items = () => screen.getAllByRole("menuitem").map((i) => i.textContent);
const openMenu = () => fireEvent.click(screen.getByRole("button", { name: "More actions" }));

describe("AgentMenu", () => {
  it.each<[string, { agent?: AgentRecord; repo?: string }, string[]]>([
    ["a worker", {}, ["Rewind…", "Close", "Kill", "Close session · 1 worker running"]],
    ["the root", { agent: { id: "s1", parent_id: null, status: "idle" } }, ["Hand over…", "Close", "Kill", "Close session · 1 worker running"]],
    ["the root of a scratch session", { agent: { id: "s1", parent_id: null, status: "idle" }, repo: `${SCRATCH}/s-7` }, ["Hand over…", "Move to a repo…", "Close", "Kill", "Close session · 1 worker running"]],
  ])("%s gets its own items", async (_, props, wanted) => {
    menu({ ...props, closeSession: { label: "Close session · 1 worker running", close: () => {} } });
    await flush();
    openMenu();
    expect(items()).toEqual(wanted);
  });

  it("rewind: only a whole turn enables it; Same and a blank note are not sent; the fresh worker is shown", async () => {
    const { asked, store, onAgent, refresh } = menu({ routes: { "POST /v1/agents/w1/rewind": () => ({ body: { job: "j1" } }) } });
    await flush();
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Rewind…" }));
    const dialog = screen.getByRole("dialog", { name: "Confirm rewind" });
    await flush();
    expect(within(dialog).getAllByRole("option").map((o) => o.textContent)).toEqual(["Same (coder)", "reviewer"]);
    const turn = within(dialog).getByLabelText("Turn");
    for (const text of ["2a", "0"]) {
      fireEvent.change(turn, { target: { value: text } });
      expect(within(dialog).getByRole("button", { name: "Rewind to turn …" }).hasAttribute("disabled")).toBe(true);
    }
    fireEvent.change(turn, { target: { value: "12" } });
    fireEvent.change(within(dialog).getByLabelText("Note"), { target: { value: "   " } });
    expect(dialog.textContent).toContain("after turn 12: what it did since");
    fireEvent.click(within(dialog).getByRole("button", { name: "Rewind to turn 12" }));
    await flush();
    expect(asked.find((a) => a.method === "POST")?.body).toEqual({ to: 12 });
    expect(within(dialog).getByRole("button", { name: "Rewinding…" })).toBeTruthy();
    act(() => store.dispatch({ type: "stream", message: { type: "event", id: 1, kind: "job.done", payload: { job: "j1", result: { agent: "w1-b" } } } }));
    expect(onAgent).toHaveBeenCalledWith("w1-b");
    expect(refresh).toHaveBeenCalled();
    expect(screen.getByRole("dialog", { name: "Result" }).textContent).toContain("Rewound to turn 12: w1-b starts fresh");
  });

  it("rewind with another profile and a note sends both, the note trimmed; a failed job shows in the dialog", async () => {
    const { asked, store } = menu({ routes: { "POST /v1/agents/w1/rewind": () => ({ body: { job: "j2" } }) } });
    await flush();
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Rewind…" }));
    const dialog = screen.getByRole("dialog", { name: "Confirm rewind" });
    await flush();
    fireEvent.change(within(dialog).getByLabelText("Turn"), { target: { value: "2" } });
    fireEvent.change(within(dialog).getByLabelText("Profile"), { target: { value: "reviewer" } });
    fireEvent.change(within(dialog).getByLabelText("Note"), { target: { value: "  skip the cache " } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Rewind to turn 2" }));
    await flush();
    expect(asked.find((a) => a.method === "POST")?.body).toEqual({ to: 2, profile: "reviewer", note: "skip the cache" });
    act(() => store.dispatch({ type: "stream", message: { type: "event", id: 1, kind: "job.failed", payload: { job: "j2", error: { message: "worktree is locked" } } } }));
    expect(within(dialog).getByRole("alert").textContent).toBe("worktree is locked");
  });

  it.each<[string, Handler, string, boolean]>([
    ["close of a running agent", () => ({ body: { closed: "w1", stopped: true } }), "w1 stopped and closed", false],
    ["close of an idle agent", () => ({ body: { closed: "w1", stopped: false } }), "w1 closed", false],
    ["a refused close", () => ({ status: 409, body: { error: { code: "busy", message: "w1 is merging" } } }), "w1 is merging", true],
  ])("%s", async (_, handler, text, failed) => {
    const { refresh } = menu({ routes: { "POST /v1/agents/w1/close": handler } });
    await flush();
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Close" }));
    const dialog = screen.getByRole("dialog", { name: "Confirm close" });
    expect(dialog.textContent).toContain("Close w1? It is stopped if running; its branch and work stay.");
    fireEvent.click(within(dialog).getByRole("button", { name: "Confirm close" }));
    await flush();
    const result = screen.getByRole("dialog", { name: "Result" });
    expect(within(result).getByRole(failed ? "alert" : "status").textContent).toBe(text);
    expect(refresh).toHaveBeenCalledTimes(failed ? 0 : 1);
    fireEvent.click(within(result).getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("the outcome of closing the agent on screen stays when the screen moves to another agent; a plain change of agent drops it", async () => {
    const { show } = menu({ routes: { "POST /v1/agents/w1/close": () => ({ body: { closed: "w1", stopped: false } }) } });
    await flush();
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Close" }));
    fireEvent.click(screen.getByRole("button", { name: "Confirm close" }));
    await flush();
    show({ id: "s1", parent_id: null, status: "idle" });
    await flush();
    expect(screen.getByRole("dialog", { name: "Result" }).textContent).toContain("w1 closed");
    show({ id: "w9", parent_id: "s1", status: "idle" });
    await flush();
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a refused handover says why in the dialog and keeps the fields; Cancel then closes it", async () => {
    const { asked } = menu({
      agent: { id: "s1", parent_id: null, status: "idle" },
      routes: { "POST /v1/sessions/s1/handover": () => ({ status: 409, body: { error: { code: "busy", message: "feat/x is checked out elsewhere" } } }) },
    });
    await flush();
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Hand over…" }));
    const dialog = screen.getByRole("dialog", { name: "Confirm handover" });
    expect(within(dialog).getByRole("button", { name: "Confirm handover" }).hasAttribute("disabled")).toBe(true);
    fireEvent.change(within(dialog).getByLabelText("Branch or worktree path"), { target: { value: " feat/x " } });
    expect(dialog.textContent).toContain("A new supervisor starts on feat/x with this session's goal");
    expect(within(dialog).queryByRole("alert")).toBeNull();
    fireEvent.click(within(dialog).getByRole("button", { name: "Confirm handover" }));
    await flush();
    expect(asked.find((a) => a.method === "POST")?.body).toEqual({ to: "feat/x" });
    expect(within(dialog).getByRole("alert").textContent).toBe("feat/x is checked out elsewhere");
    expect((within(dialog).getByLabelText("Branch or worktree path") as HTMLInputElement).value).toBe(" feat/x ");
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("moving scratch work never offers a repository inside the scratch folder", async () => {
    const { asked, store } = menu({
      agent: { id: "s1", parent_id: null, status: "idle" },
      repo: `${SCRATCH}/s-7`,
      routes: { "POST /v1/sessions/s1/transfer": () => ({ body: { job: "j3" } }) },
    });
    await flush();
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Move to a repo…" }));
    const dialog = screen.getByRole("dialog", { name: "Confirm transfer" });
    expect(within(dialog).getAllByRole("option").map((o) => o.textContent)).toEqual(["app", "Another folder…"]);
    expect(within(dialog).getByLabelText("Branch").getAttribute("placeholder")).toBe("velmora/from-s-7");
    fireEvent.click(within(dialog).getByRole("button", { name: "Move the work" }));
    await flush();
    expect(asked.find((a) => a.method === "POST")?.body).toEqual({ target_path: "/src/app" });
    act(() =>
      store.dispatch({
        type: "stream",
        message: { type: "event", id: 1, kind: "job.done", payload: { job: "j3", result: { commits: 1, repo_root: "/src/app", branch: "velmora/from-s-7" } } },
      }),
    );
    expect(screen.getByRole("dialog", { name: "Result" }).textContent).toContain("Moved 1 commit into app on velmora/from-s-7");
  });
});

describe("SessionMenu", () => {
  it("offers the one close item, which closes the session", () => {
    const close = vi.fn();
    render(<SessionMenu closeSession={{ label: "Close session · 2 unmerged branches", close }} />);
    openMenu();
    expect(items()).toEqual(["Close session · 2 unmerged branches"]);
    fireEvent.click(screen.getByRole("menuitem"));
    expect(close).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
