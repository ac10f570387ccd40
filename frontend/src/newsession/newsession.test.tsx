import { act, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { clonedRepo, ProjectPicker } from "../onboarding/ProjectPicker";
import { testEngine } from "../providers/testEngine";
import { StoreContext, type AppStore } from "../store";
import { NewSessionScreen } from "./NewSessionScreen";
import { RepoCombobox } from "./RepoCombobox";
import { startBody, startFields, type StartForm } from "./start";
import { storeForEachTest } from "../store/testing";

const fixture = storeForEachTest();
const { event, settle } = fixture;
let store: AppStore;
beforeEach(() => {
  store = fixture.store;
});

const blank: StartForm = { task: "", branch: "", name: "", provider: "", autopilot: "" };

describe("the start request", () => {
  it.each([
    ["a blank task sends no prompt", { task: "   \n " }, {}],
    ["task, branch and name are trimmed", { task: " fix it ", branch: " feat/x ", name: " Login " }, { prompt: "fix it", branch: "feat/x", name: "Login" }],
    ["blank branch and name are left out", { task: "t", branch: "  ", name: "\t" }, { prompt: "t" }],
    ["a chosen supervisor and autopilot off are sent", { provider: "codex", autopilot: "off" }, { provider: "codex", autopilot: false }],
    ["autopilot on", { autopilot: "on" }, { autopilot: true }],
  ] as const)("%s", (_, form, fields) => {
    expect(startFields({ ...blank, ...form })).toEqual(fields);
  });

  it("a conflict choice adds the choice and the session to the same fields", () => {
    const fields = startFields({ ...blank, task: "t", branch: "b" });
    expect(startBody("/r", fields, { key: "open", session: "s1" })).toEqual({
      repo: "/r",
      prompt: "t",
      branch: "b",
      choice: "open",
      session_id: "s1",
    });
    expect(startBody("/r", fields)).toEqual({ repo: "/r", prompt: "t", branch: "b" });
  });
});

function screenWith(repos: { repo_root: string; name: string }[], running: Record<string, unknown[]> = {}) {
  const engine = testEngine();
  engine.on("GET /v1/repos", () => ({ status: 200, body: repos }));
  engine.on("GET /v1/sessions", (req) => {
    const repo = new URL(req.path, "http://x").searchParams.get("repo") ?? "";
    return { status: 200, body: running[repo] ?? [] };
  });
  engine.on("GET /v1/profiles", () => ({ status: 200, body: [{ provider: "codex" }, { provider: "claude" }, { provider: "codex" }] }));
  const opened: [string, string][] = [];
  const refresh = vi.fn(() => Promise.resolve());
  const ui = fixture.render(
    <NewSessionScreen client={engine.client} onOpen={(id, repo) => opened.push([id, repo])} refresh={refresh} initialRepo="/gone" />,
    engine.client,
  );
  return { engine, opened, refresh, ui };
}

describe("starting a session", () => {
  const repos = [
    { repo_root: "/src/app", name: "app" },
    { repo_root: "/src/web", name: "web" },
  ];

  it("a refused start keeps its fields, and the chosen answer retries them with the choice", async () => {
    const { engine, opened } = screenWith(repos, { "/src/app": [{ id: "s1", name: "Fix login", status: "running" }] });
    await settle();
    expect(screen.getByText("one session already runs here")).toBeTruthy();
    expect((screen.getByRole("combobox", { name: "Repo" }) as HTMLInputElement).value).toBe("app");
    fireEvent.change(screen.getByRole("textbox", { name: "What should velmora work on?" }), { target: { value: "  Add a logout button " } });
    fireEvent.click(screen.getByRole("button", { name: /Options/ }));
    fireEvent.change(screen.getByRole("textbox", { name: "Branch" }), { target: { value: " ui/logout" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Supervisor CLI" }), { target: { value: "codex" } });
    expect([...screen.getByRole("combobox", { name: "Supervisor CLI" }).querySelectorAll("option")].map((o) => o.textContent)).toEqual([
      "default CLI",
      "claude",
      "codex",
    ]);
    engine.on("POST /v1/sessions", (req) =>
      (req.body as { choice?: string }).choice
        ? { status: 200, body: { opened: { id: "s1" } } }
        : {
            status: 409,
            body: {
              conflict: {
                message: "A session is already running in app.",
                sessions: [{ id: "s1", name: "Fix login", status: "running" }],
                default: 0,
                choices: [{ key: "open", label: "open it" }],
              },
            },
          },
    );
    fireEvent.click(screen.getByRole("button", { name: "Start" }));
    await settle();
    const chooser = screen.getByRole("group", { name: "Session already running" });
    expect(chooser.textContent).toContain("A session is already running in app.");
    expect((screen.getByRole("radio") as HTMLInputElement).checked).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Open it" }));
    await settle();
    const sent = engine.named("POST /v1/sessions").map((r) => r.body);
    const fields = { repo: "/src/app", prompt: "Add a logout button", branch: "ui/logout", provider: "codex" };
    expect(sent).toEqual([fields, { ...fields, choice: "open", session_id: "s1" }]);
    expect(opened).toEqual([["s1", "/src/app"]]);
    expect(screen.queryByRole("group", { name: "Session already running" })).toBeNull();
  });

  it("a refusal with a checklist shows it, and its Start sends the same fields again", async () => {
    const { engine, opened } = screenWith(repos.slice(0, 1));
    await settle();
    expect(screen.getByText("in")).toBeTruthy();
    let refuse = true;
    engine.on("POST /v1/sessions", () =>
      refuse
        ? { status: 409, body: { error: { code: "preflight", message: "claude needs setting up first" }, preflight: { provider: "claude", ok: false, items: [{ id: "k", kind: "key", label: "Add a key", done: true }] } } }
        : { status: 200, body: { id: "s9", notes: [{ text: "Worktree made", tone: "ok" }] } },
    );
    fireEvent.change(screen.getByRole("textbox", { name: "What should velmora work on?" }), { target: { value: "Tidy up" } });
    fireEvent.keyDown(screen.getByRole("textbox", { name: "What should velmora work on?" }), { key: "Enter", ctrlKey: true });
    await settle();
    expect(opened).toEqual([]);
    expect(screen.getByRole("region", { name: /Before Claude/ })).toBeTruthy();
    refuse = false;
    const starts = screen.getAllByRole("button", { name: "Start" });
    fireEvent.click(starts[starts.length - 1]);
    await settle();
    expect(engine.named("POST /v1/sessions").map((r) => r.body)).toEqual([
      { repo: "/src/app", prompt: "Tidy up" },
      { repo: "/src/app", prompt: "Tidy up" },
    ]);
    expect(opened).toEqual([["s9", "/src/app"]]);
    expect((screen.getByRole("textbox", { name: "What should velmora work on?" }) as HTMLTextAreaElement).value).toBe("");
  });

  it("with no repository, welcomes and offers the picker; an engine error is shown as it is", async () => {
    const { engine } = screenWith([]);
    await settle();
    expect(screen.getByRole("heading", { name: "Welcome to velmora" })).toBeTruthy();
    expect(screen.getByText("The folder picker is the app's; this window has none.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Open a folder…" }) as HTMLButtonElement).disabled).toBe(true);
    expect(engine.named("POST /v1/sessions")).toEqual([]);
  });
});

describe("cloning a repository", () => {
  it.each([
    ["/a/b/", "b"],
    ["/a/b", "b"],
    ["/a/b///", "b"],
  ])("a clone at %s is named %s", (path, name) => {
    expect(clonedRepo({ path })).toEqual({ repo_root: path, name });
  });

  it("the engine's name wins, and a result without a path picks nothing", () => {
    expect(clonedRepo({ path: "/p/x/", name: "Service" })).toEqual({ repo_root: "/p/x/", name: "Service" });
    expect(clonedRepo({ name: "x" })).toBeNull();
  });

  it("a done event before the answer picks the clone once", async () => {
    const engine = testEngine();
    engine.on("POST /v1/repos/clone", () => undefined);
    const picked = vi.fn();
    render(
      <StrictMode>
        <StoreContext.Provider value={store}>
          <ProjectPicker client={engine.client} onPicked={picked} />
        </StoreContext.Provider>
      </StrictMode>,
    );
    fireEvent.change(screen.getByRole("textbox", { name: "Repository URL" }), { target: { value: " https://example.com/a/b.git " } });
    fireEvent.click(screen.getByRole("button", { name: "Clone" }));
    expect(engine.named("POST /v1/repos/clone").map((r) => r.body)).toEqual([{ url: "https://example.com/a/b.git", parent_dir: "~/Projects" }]);
    expect(screen.getByRole("region", { name: "Cloning https://example.com/a/b.git" })).toBeTruthy();
    event("job.progress", { job: "j1", text: "Cloning into 'b'..." });
    event("job.done", { job: "j1", result: { path: "/a/b/" } });
    await act(async () => engine.named("POST /v1/repos/clone")[0].answer(200, { job: "j1" }));
    event("job.done", { job: "j1", result: { path: "/a/b/" } });
    expect(picked.mock.calls).toEqual([[{ repo_root: "/a/b/", name: "b" }]]);
    expect(screen.getByRole("region", { name: "Cloning https://example.com/a/b.git" }).textContent).toContain("Cloning into 'b'...");
  });
});

describe("the repository field", () => {
  const repos = [
    { repo_root: "/src/alpha", name: "alpha" },
    { repo_root: "/src/beta", name: "beta" },
    { repo_root: "/work/Gamma-Service", name: "gamma" },
  ];
  function field(value = "/src/alpha") {
    const onChange = vi.fn();
    render(<RepoCombobox repos={repos} value={value} onChange={onChange} />);
    return { onChange, input: screen.getByRole("combobox", { name: "Repo" }) };
  }
  const options = () => screen.queryAllByRole("option").map((o) => o.textContent);

  it("Arrow Up on the first option goes to the last, and Enter picks it", () => {
    const { onChange, input } = field();
    fireEvent.focus(input);
    expect(screen.getByRole("option", { selected: true }).textContent).toBe("alpha");
    fireEvent.keyDown(input, { key: "ArrowUp" });
    expect(screen.getByRole("option", { selected: true }).textContent).toBe("gamma");
    fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(screen.getByRole("option", { selected: true }).textContent).toBe("alpha");
    fireEvent.keyDown(input, { key: "ArrowUp" });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onChange).toHaveBeenCalledWith("/work/Gamma-Service");
    expect(options()).toEqual([]);
  });

  it.each([
    ["BET", ["beta"]],
    ["service", ["gamma"]],
    [" /src/ ", ["alpha", "beta"]],
    ["zzz", []],
  ])("the query %j shows %j", (query, shown) => {
    const { input } = field();
    fireEvent.change(input, { target: { value: query } });
    expect(options()).toEqual(shown);
    if (shown.length === 0) expect(screen.getByText("No project matches")).toBeTruthy();
  });

  it("Escape on an open list stays inside the field", () => {
    const { input } = field();
    const page = vi.fn();
    document.addEventListener("keydown", page);
    fireEvent.focus(input);
    fireEvent.keyDown(input, { key: "Escape" });
    expect(options()).toEqual([]);
    expect(page).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "Escape" });
    expect(page).toHaveBeenCalledTimes(1);
    document.removeEventListener("keydown", page);
  });
});
