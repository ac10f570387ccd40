import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { DaemonClient, checkEngine, type EngineStatus } from "../engine";
import { StoreContext, createStore, initialAppState, reduceApp, type AppStore } from "../store";
import { checkClass, sortChecks, type HealthCheck } from "./checks";
import { EngineBanner } from "./EngineBanner";
import { EngineHealthSection } from "./EngineHealthSection";
import { EngineUpgradeCard } from "./EngineUpgradeCard";
import type { UpgradeState } from "../routes/slots";
import { useEngineUpgrade } from "./upgrade";

type Answer = { status: number; body?: unknown };

/** An engine client over answers by "METHOD path"; an answer may be a promise the test settles. */
function engine(answers: Record<string, Answer | (() => Answer | Promise<Answer>)>) {
  const sent: string[] = [];
  const client = new DaemonClient({
    baseUrl: "http://engine.test",
    token: "",
    fetch: async (input, init) => {
      const url = new URL(String(input));
      const key = `${init?.method ?? "GET"} ${url.pathname}${url.search}`;
      sent.push(key);
      const found = answers[key];
      const a = typeof found === "function" ? await found() : (found ?? { status: 404 });
      return new Response(a.body === undefined ? null : JSON.stringify(a.body), { status: a.status });
    },
  });
  return { client, sent };
}

const meta = (api_version: string) => ({ api_version, engine_version: "0.9.0", pid: 1, db_path: "", tmux: true, airgap: false });
const flush = () => act(async () => {});
const settled = async () => {
  for (let i = 0; i < 5; i++) await flush();
};

afterEach(cleanup);

describe("compatibility banner", () => {
  it.each([
    ["1.9", null, null],
    ["2.0", "status", "Update available velmora 0.9.0 (API 2.0) is newer than this app knows. It still works; update the app for everything it offers."],
    ["0.9", "alert", "velmora 0.9.0 (API 0.9) is older than this app supports (API 1.0 up to 2.0). Upgrade the engine; the app reconnects to the new one."],
    ["x", "alert", "velmora 0.9.0 (API x) is older than this app supports (API 1.0 up to 2.0). Upgrade the engine; the app reconnects to the new one."],
    ["", "alert", "velmora 0.9.0 (API unknown) is older than this app supports (API 1.0 up to 2.0). Upgrade the engine; the app reconnects to the new one."],
  ])("API %j: %s", async (api, role, text) => {
    const { client } = engine({ "GET /v1/meta": { status: 200, body: meta(api) } });
    const status = await checkEngine(client);
    const onUpgrade = vi.fn();
    const { container } = render(<EngineBanner status={status} connection="open" onUpgrade={onUpgrade} />);
    if (role === null) {
      expect(container.textContent).toBe("");
      return;
    }
    expect(screen.getByRole(role).querySelector("p")!.textContent).toBe(text);
    const upgrade = screen.queryByRole("button", { name: "Upgrade the engine" });
    expect(upgrade !== null).toBe(role === "alert");
    if (upgrade) {
      fireEvent.click(upgrade);
      expect(onUpgrade).toHaveBeenCalledTimes(1);
    }
  });

  const old: EngineStatus = { state: "upgrade-engine", meta: meta("0.9") };
  it.each([
    ["idle", "Upgrade the engine", false],
    ["running", "Upgrading…", true],
    ["failed", "Upgrade failed · Retry", false],
  ] as const)("the upgrade button while the job is %s reads %j", (upgrading, label, disabled) => {
    render(<EngineBanner status={old} onUpgrade={() => {}} upgrading={upgrading} />);
    expect((screen.getByRole("button", { name: label }) as HTMLButtonElement).disabled).toBe(disabled);
  });

  it("without an upgrade action names the command instead", () => {
    render(<EngineBanner status={old} />);
    expect(screen.getByRole("alert").textContent).toContain(" Upgrade the engine: uv tool upgrade velmora");
    expect(screen.queryByRole("button")).toBeNull();
  });

  it.each([
    [{ state: "ok", meta: meta("1.0") } as EngineStatus, "closed", ["daemon · reconnecting…"], null],
    [{ state: "unreachable", message: "socket gone" } as EngineStatus, undefined, ["daemon · connecting…"], "Can't reach the velmora engine: socket gone"],
    [{ state: "refused", message: "agent caller" } as EngineStatus, "open", [], "The velmora engine refused this app (agent caller). Open the app yourself, not from an agent's terminal."],
  ])("status %j with the stream %s", (status, connection, lines, alert) => {
    const retry = vi.fn();
    render(<EngineBanner status={status} connection={connection as "open" | "closed" | undefined} onRetry={retry} />);
    expect(screen.queryAllByRole("status").map((e) => e.textContent)).toEqual(lines);
    if (alert === null) {
      expect(screen.queryByRole("alert")).toBeNull();
      expect(screen.queryByRole("button", { name: "Check again" })).toBeNull();
      return;
    }
    expect(screen.getByRole("alert").querySelector("p")!.textContent).toBe(alert);
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    expect(retry).toHaveBeenCalledTimes(1);
  });
});

describe("health checks", () => {
  const c = (name: string, level = "warn", detail = ""): HealthCheck => ({ name, level, detail });
  it.each([
    [c("Claude Code sign-in"), "signin"],
    [c("claude sign-in"), "signin"],
    [c("agy sign-in"), "signin"],
    [c("Google Antigravity sign-in"), "signin"],
    [c("Docker sign-in"), "main"],
    [c("sign-in"), "main"],
    [c("tmux", "warn", "only needed for remote sessions"), "optional"],
    [c("tmux", "fail", "only needed for remote sessions"), "main"],
    [c("velmora update", "warn", "only needed when you want 2.1"), "update"],
    [c("velmora update", "ok"), "update"],
  ])("%j is a %s check", (check, kind) => {
    expect(checkClass(check)).toBe(kind);
  });

  it.each([
    ["nothing failing", [c("git", "ok")], 0],
    ["an ok update check counts once", [c("git", "ok"), c("velmora update", "ok", "0.10 is out")], 1],
    ["two update checks still count once", [c("velmora update", "warn"), c("velmora update", "fail")], 1],
    ["failing main checks count, sign-ins and optional ones don't", [c("git", "fail"), c("uv", "warn"), c("codex sign-in", "fail"), c("gh", "warn", "only needed for PRs")], 2],
  ])("%s", (_, checks, attention) => {
    expect(sortChecks(checks).attention).toBe(attention);
  });
});

// ---- the upgrade job --------------------------------------------------------------------------------

function storeWrapper(store: AppStore) {
  return ({ children }: { children: ReactNode }) => <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
}
const event = (store: AppStore, id: number, kind: string, payload: Record<string, unknown>) =>
  act(() => store.dispatch({ type: "stream", message: { type: "event", id, kind, payload } }));

describe("upgrade job", () => {
  it("a job.done that beats the POST's answer still ends the job", async () => {
    const store = createStore(reduceApp, initialAppState);
    event(store, 4, "job.done", { job: "old" });
    let answer!: (a: Answer) => void;
    const { client } = engine({ "POST /v1/engine/upgrade": () => new Promise<Answer>((r) => (answer = r)) });
    const { result } = renderHook(() => useEngineUpgrade(client, store), { wrapper: storeWrapper(store) });
    act(() => result.current.start());
    expect(result.current.state).toEqual({ kind: "starting" });
    await flush();
    event(store, 5, "job.progress", { job: "j1", stage: "downloading" });
    event(store, 6, "job.done", { job: "j1" });
    answer({ status: 200, body: { job: "j1" } });
    await settled();
    expect(result.current.state).toEqual({ kind: "done" });
  });

  it("follows progress, clears a stage the event lacks, and fails with the tail or the fallback message", async () => {
    const store = createStore(reduceApp, initialAppState);
    const { client } = engine({ "POST /v1/engine/upgrade": { status: 200, body: { job: "j2" } } });
    const { result } = renderHook(() => useEngineUpgrade(client, store), { wrapper: storeWrapper(store) });
    act(() => result.current.start());
    await settled();
    const seen: unknown[] = [];
    const steps: [string, Record<string, unknown>][] = [
      ["job.progress", { job: "j2", stage: "resolving" }],
      ["job.progress", { job: "other", stage: "elsewhere" }],
      ["job.progress", { job: "j2", text: "installing 1.0" }],
      ["job.progress", { job: "j2" }],
    ];
    steps.forEach(([kind, payload], i) => {
      event(store, 10 + i, kind, payload);
      seen.push(result.current.state);
    });
    expect(seen).toEqual([
      { kind: "running", job: "j2", stage: "resolving" },
      { kind: "running", job: "j2", stage: "resolving" },
      { kind: "running", job: "j2", stage: "installing 1.0" },
      { kind: "running", job: "j2", stage: null },
    ]);
    event(store, 20, "job.failed", { job: "j2", error: { tail: ["uv: no network", 3] } });
    expect(result.current.state).toEqual({ kind: "failed", lines: ["uv: no network", "3"], message: "uv tool upgrade velmora didn't finish" });
    act(() => result.current.dismiss());
    expect(result.current.state).toEqual({ kind: "idle" });
  });

  it("a refused request fails with the engine's message and no lines", async () => {
    const store = createStore(reduceApp, initialAppState);
    const { client } = engine({ "POST /v1/engine/upgrade": { status: 409, body: { error: { code: "busy", message: "an upgrade is running" } } } });
    const { result } = renderHook(() => useEngineUpgrade(client, store), { wrapper: storeWrapper(store) });
    act(() => result.current.start());
    await settled();
    expect(result.current.state).toEqual({ kind: "failed", lines: [], message: "an upgrade is running" });
  });

  it.each([
    [{ kind: "starting" }, "Starting the update…", false],
    [{ kind: "running", job: "j", stage: "fetching" }, "Updating velmora… fetching", false],
    [{ kind: "done" }, "Updated. The engine restarts itself; the app reconnects to the new one in a moment.", true],
    [{ kind: "failed", lines: ["a", "b"], message: "no network" }, "The update didn't finish: no network", true],
  ] as [UpgradeState, string, boolean][])("the card in %j", (state, text, dismissable) => {
    const onDismiss = vi.fn();
    render(<EngineUpgradeCard state={state} onDismiss={onDismiss} />);
    const card = screen.getByRole("status", { name: "Engine update" });
    expect(card.querySelector(".upgrade-card-text")!.textContent).toBe(text);
    expect(screen.queryByRole("button", { name: "Dismiss" }) !== null).toBe(dismissable);
    if (state.kind === "failed") expect(card.querySelector("pre")!.textContent).toBe("a\nb");
  });
});

// ---- the settings section ---------------------------------------------------------------------------

function section(client: DaemonClient, installCli?: () => Promise<{ path: string; target: string }>) {
  const store = createStore(reduceApp, initialAppState);
  render(
    <StoreContext.Provider value={store}>
      <EngineHealthSection client={client} repo="/r/a" connection="open" installCli={installCli} />
    </StoreContext.Provider>,
  );
  return store;
}

describe("engine & health section", () => {
  it("an ok update check shows a warning, counts once, hides sign-ins and folds optional checks", async () => {
    const { client } = engine({
      "GET /v1/meta": { status: 200, body: { ...meta("1.0"), airgap: true } },
      "GET /v1/doctor?repo=%2Fr%2Fa": {
        status: 200,
        body: [
          { name: "git", level: "ok", detail: "2.43" },
          { name: "velmora update", level: "ok", detail: "velmora 1.2 is out: run `uv tool upgrade velmora`" },
          { name: "Claude Code sign-in", level: "fail", detail: "not signed in" },
          { name: "Docker sign-in", level: "ok", detail: "signed in" },
          { name: "gh", level: "warn", detail: "only needed for pull requests" },
        ],
      },
    });
    section(client);
    await settled();
    expect(screen.getByText("1 thing needs attention.")).toBeTruthy();
    expect(screen.getByText("velmora 0.9.0 · API 1.0 · air-gapped")).toBeTruthy();
    const rows = screen.getAllByRole("listitem").map((li) => [...li.children].slice(0, 2).map((e) => e.textContent));
    expect(rows).toEqual([
      ["✓", "git"],
      ["!", "velmora update"],
      ["✓", "Docker sign-in"],
    ]);
    expect(screen.getAllByText("velmora 1.2 is out.")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Only some setups need these (1) ▾" }));
    expect(screen.getByText("only needed for pull requests")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Update velmora" })).toBeTruthy();
  });

  it("a failed check run says so and offers to try again", async () => {
    let fail = true;
    const { client } = engine({
      "GET /v1/meta": { status: 500 },
      "GET /v1/doctor?repo=%2Fr%2Fa": () => (fail ? { status: 500, body: { error: { code: "x", message: "doctor crashed" } } } : { status: 200, body: [] }),
    });
    section(client);
    await settled();
    expect(screen.getByText("The checks didn't run.")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("Could not run the checks: doctor crashed.");
    expect(screen.getByText("Not connected.")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settled();
    expect(screen.getByText("Everything velmora needs is here.")).toBeTruthy();
    expect(screen.getByText("Up to date, as far as the last check against PyPI went.")).toBeTruthy();
  });

  it.each([
    ["a link with its path", () => Promise.resolve({ path: "/h/.local/bin/velmora", target: "/e/bin/velmora" }), "Installed as /h/.local/bin/velmora: a terminal can run velmora now.", "Installed", true],
    ["an answer without a path", () => Promise.resolve({} as { path: string; target: string }), "Installed: a terminal can run velmora now.", "Installed", true],
    ["a failure", () => Promise.reject(new Error("/h/.local/bin/velmora is a directory")), "Could not install: /h/.local/bin/velmora is a directory.", "Install command-line tool", false],
  ])("the command-line tool after %s", async (_, installCli, help, label, disabled) => {
    const { client } = engine({ "GET /v1/doctor?repo=%2Fr%2Fa": { status: 200, body: [] } });
    section(client, installCli);
    await settled();
    fireEvent.click(screen.getByRole("button", { name: "Install command-line tool" }));
    await settled();
    expect(screen.getByText(help)).toBeTruthy();
    expect((screen.getByRole("button", { name: label }) as HTMLButtonElement).disabled).toBe(disabled);
  });

  it("without the native link the tool's button is disabled and says why", async () => {
    const { client } = engine({});
    section(client);
    await settled();
    const button = screen.getByRole("button", { name: "Install command-line tool" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(button.title).toBe("Not in this build yet");
  });
});
