import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { StrictMode, type ReactNode } from "react";
import { StoreContext, type AppStore } from "../store";
import { providerProblems } from "./catalogue";
import { useInstalls } from "./installs";
import { ProvidersProvider, useProviders } from "./ProvidersContext";
import { testEngine } from "./testEngine";
import { UsageProvider, useUsage } from "./UsageContext";
import { storeForEachTest } from "../store/testing";

const fixture = storeForEachTest();
const { event, settle } = fixture;
let store: AppStore;
beforeEach(() => {
  store = fixture.store;
});

function withStore({ children }: { children?: ReactNode }) {
  return <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
}

describe("following an install", () => {
  function installs() {
    const engine = testEngine();
    const done: string[] = [];
    engine.on("POST /v1/providers/codex/install", () => undefined);
    engine.on("POST /v1/providers/claude/install", () => undefined);
    const hook = renderHook(() => useInstalls(engine.client, (p) => done.push(p)), { wrapper: withStore });
    return { engine, done, hook };
  }

  it("needs the store", () => {
    const engine = testEngine();
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useInstalls(engine.client))).toThrow("useInstalls needs a <StoreContext.Provider>");
    vi.restoreAllMocks();
  });

  it("ends done when the job's events come before its answer", async () => {
    const { engine, done, hook } = installs();
    event("agent.status", { status: "idle" });
    act(() => hook.result.current.start("codex"));
    expect(hook.result.current.installs.codex).toEqual({ status: "starting", lines: [] });
    event("job.progress", { job: "j7", text: "downloading" });
    event("job.progress", { job: "j7", line: "unpacking", text: "ignored beside a line" });
    event("job.progress", { job: "j7", percent: 50 });
    event("job.done", { job: "j7" });
    expect(done).toEqual([]);
    await act(async () => engine.named("POST /v1/providers/codex/install")[0].answer(200, { job: "j7" }));
    expect(hook.result.current.installs.codex).toEqual({ status: "done", lines: ["downloading", "unpacking"], job: "j7" });
    expect(done).toEqual(["codex"]);
    event("job.done", { job: "j7" });
    expect(done).toEqual(["codex"]);
  });

  it("follows two installs at once, each with its own job", async () => {
    const { engine, hook } = installs();
    act(() => {
      hook.result.current.start("codex");
      hook.result.current.start("claude");
    });
    event("job.progress", { job: "jc", text: "claude early" });
    event("job.progress", { job: "jx", text: "codex early" });
    await act(async () => engine.named("POST /v1/providers/codex/install")[0].answer(200, { job: "jx" }));
    expect(hook.result.current.installs.codex.lines).toEqual(["codex early"]);
    event("job.progress", { job: "jc", text: "claude while waiting" });
    event("job.failed", { job: "jx" });
    await act(async () => engine.named("POST /v1/providers/claude/install")[0].answer(200, { job: "jc" }));
    expect(hook.result.current.installs).toEqual({
      codex: { status: "failed", lines: ["codex early"], job: "jx", error: "the installer failed" },
      claude: { status: "running", lines: ["claude early", "claude while waiting"], job: "jc" },
    });
    // no install waits for its id any more: a stray event is dropped, not kept for later
    event("job.progress", { job: "j-other", text: "stray" });
    event("job.failed", { job: "jc", error: { message: "disk full" } });
    expect(hook.result.current.installs.claude).toMatchObject({ status: "failed", error: "disk full" });
    expect(providerProblems([], hook.result.current.installs).map((p) => p.text)).toEqual([
      "Codex install failed",
      "Claude Code install failed",
    ]);
  });

  it("ignores the answer of an install forgotten while it was asked", async () => {
    const { engine, done, hook } = installs();
    act(() => hook.result.current.start("codex"));
    act(() => hook.result.current.forget("codex"));
    event("job.done", { job: "j1" });
    await act(async () => engine.named("POST /v1/providers/codex/install")[0].answer(200, { job: "j1" }));
    expect(hook.result.current.installs).toEqual({});
    expect(done).toEqual([]);
  });

  it("shows a refused install as failed with the engine's message", async () => {
    const { engine, hook } = installs();
    act(() => hook.result.current.start("codex"));
    await act(async () =>
      engine.named("POST /v1/providers/codex/install")[0].answer(409, { error: { code: "busy", message: "another install runs" } }),
    );
    expect(hook.result.current.installs.codex).toEqual({ status: "failed", lines: [], error: "another install runs" });
  });

  it("posts one install from a click in strict mode", async () => {
    const engine = testEngine();
    engine.on("POST /v1/providers/codex/install", () => ({ status: 200, body: { job: "j1" } }));
    function Install() {
      const { start, installs } = useInstalls(engine.client);
      return (
        <button type="button" onClick={() => start("codex")}>
          {installs.codex?.status ?? "install"}
        </button>
      );
    }
    render(
      <StrictMode>
        <StoreContext.Provider value={store}>
          <Install />
        </StoreContext.Provider>
      </StrictMode>,
    );
    fireEvent.click(screen.getByRole("button"));
    await settle();
    expect(screen.getByRole("button").textContent).toBe("running");
    expect(engine.named("POST /v1/providers/codex/install")).toHaveLength(1);
  });
});

describe("providers context", () => {
  function Rows() {
    const { rows, error, installs, install } = useProviders();
    return (
      <div>
        <p data-testid="rows">{rows === null ? "none" : rows.map((r) => r.provider).join(",")}</p>
        <p data-testid="error">{error ?? ""}</p>
        <p data-testid="installs">{Object.entries(installs).map(([k, e]) => `${k}:${e.status}`).join(",")}</p>
        <button type="button" onClick={() => install("codex")}>
          install
        </button>
      </div>
    );
  }

  it("applies only the latest reload, and lets a finished install give way to the rows", async () => {
    const engine = testEngine();
    engine.on("GET /v1/providers/installed", () => undefined);
    engine.on("POST /v1/providers/codex/install", () => ({ status: 200, body: { job: "j1" } }));
    render(
      <StoreContext.Provider value={store}>
        <ProvidersProvider client={engine.client}>
          <Rows />
        </ProvidersProvider>
      </StoreContext.Provider>,
    );
    act(() => store.dispatch({ type: "connection", state: "open" }));
    const [first, second] = engine.named("GET /v1/providers/installed");
    await act(async () => second.answer(200, [{ provider: "claude", state: "installed", path: "/c", signed_in: true }]));
    await act(async () => first.answer(200, [{ provider: "stale", state: "installed", path: "/s", signed_in: true }]));
    expect(screen.getByTestId("rows").textContent).toBe("claude");

    fireEvent.click(screen.getByRole("button", { name: "install" }));
    await settle();
    event("job.done", { job: "j1" });
    expect(screen.getByTestId("installs").textContent).toBe("codex:done");
    const third = engine.named("GET /v1/providers/installed")[2];
    await act(async () => third.answer(500, { error: { code: "x", message: "engine hiccup" } }));
    expect(screen.getByTestId("error").textContent).toBe("engine hiccup");
    expect(screen.getByTestId("rows").textContent).toBe("claude");
    expect(screen.getByTestId("installs").textContent).toBe("codex:done");
  });

  it("turns on, signs out and removes through the engine, reloads after each, and lets a refusal reach the caller", async () => {
    const engine = testEngine();
    let reloads = 0;
    engine.on("GET /v1/providers/installed", () => ({ status: 200, body: [{ provider: `r${++reloads}` }] }));
    engine.on("POST /v1/providers/codex/use-mine", () => ({ status: 200, body: {} }));
    engine.on("POST /v1/providers/codex/logout", () => ({ status: 200, body: {} }));
    engine.on("DELETE /v1/providers/codex", () => ({ status: 409, body: { error: { code: "busy", message: "codex is running" } } }));
    let value: ReturnType<typeof useProviders> | null = null;
    function Grab() {
      value = useProviders();
      return null;
    }
    render(
      <StoreContext.Provider value={store}>
        <ProvidersProvider client={engine.client}>
          <Grab />
        </ProvidersProvider>
      </StoreContext.Provider>,
    );
    await settle();
    const before = engine.named("GET /v1/providers/installed").length;
    await act(async () => value!.turnOn("codex", "/opt/codex/bin/codex"));
    await act(async () => value!.signOut("codex"));
    expect(engine.named("POST /v1/providers/codex/use-mine")[0].body).toEqual({ path: "/opt/codex/bin/codex" });
    expect(engine.named("POST /v1/providers/codex/logout")[0].body).toEqual({});
    expect(engine.named("GET /v1/providers/installed").length).toBe(before + 2);
    await expect(act(async () => value!.remove("codex"))).rejects.toMatchObject({ code: "busy", message: "codex is running" });
    expect(engine.named("DELETE /v1/providers/codex")[0].body).toEqual({});
  });

  it("gives the defaults without a client", async () => {
    render(
      <ProvidersProvider client={null}>
        <Rows />
      </ProvidersProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "install" }));
    expect(screen.getByTestId("rows").textContent).toBe("none");
    expect(screen.getByTestId("installs").textContent).toBe("");
  });
});

describe("usage context", () => {
  it("keeps one usage request in flight and asks once more for the calls made meanwhile", async () => {
    const engine = testEngine();
    engine.on("GET /v1/usage", () => undefined);
    let reload: () => Promise<void> = () => Promise.resolve();
    function Meter() {
      const u = useUsage();
      reload = u.reload;
      return <p data-testid="usage">{u.error ?? JSON.stringify(u.usage)}</p>;
    }
    render(
      <StoreContext.Provider value={store}>
        <UsageProvider client={engine.client}>
          <Meter />
        </UsageProvider>
      </StoreContext.Provider>,
    );
    await settle();
    let calls: Promise<void>[] = [];
    act(() => {
      calls = [reload(), reload(), reload()];
    });
    expect(engine.named("GET /v1/usage")).toHaveLength(1);
    await act(async () => engine.named("GET /v1/usage")[0].answer(200, { providers: [], near: [] }));
    expect(engine.named("GET /v1/usage")).toHaveLength(2);
    await act(async () => engine.named("GET /v1/usage")[1].answer(500, { error: { code: "x", message: "no usage" } }));
    await act(async () => void (await Promise.all(calls)));
    expect(engine.named("GET /v1/usage")).toHaveLength(2);
    expect(screen.getByTestId("usage").textContent).toBe("no usage");
  });

  it("answers with nothing outside a provider", async () => {
    const { result } = renderHook(() => useUsage());
    expect(result.current.usage).toBeNull();
    await expect(result.current.reload()).resolves.toBeUndefined();
  });
});
