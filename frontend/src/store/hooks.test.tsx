import { act, render, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { DaemonClient } from "../engine/client";
import { useJob } from "./job";
import { SessionsProvider, sessionAfter, useSessions } from "./sessions";
import { initialAppState, reduceApp, type EngineEvent } from "./state";
import { createStore, StoreContext, useAppState, type AppStore } from "./store";

const event = (id: number, kind: string, payload: Record<string, unknown>): EngineEvent => ({ type: "event", id, kind, payload });

describe("store hooks", () => {
  it("useAppState without a provider throws the named text", () => {
    expect(() => renderHook(() => useAppState((s) => s.connection))).toThrow("useAppState needs a <StoreContext.Provider>");
    expect(() => renderHook(() => useJob())).toThrow("useJob needs a <StoreContext.Provider>");
    expect(() => renderHook(() => useSessions())).toThrow("useSessions needs a <SessionsProvider>");
  });

  it("subscribers are told only when the state object changes", () => {
    const store = createStore(reduceApp, initialAppState);
    const heard = vi.fn();
    const off = store.subscribe(heard);
    store.dispatch({ type: "stream", message: { type: "mystery" } });
    expect(heard).not.toHaveBeenCalled();
    store.dispatch({ type: "stream", message: { type: "resnapshot" } });
    expect(heard).toHaveBeenCalledTimes(1);
    off();
    store.dispatch({ type: "error", message: "x" });
    expect(heard).toHaveBeenCalledTimes(1);
  });
});

describe("useJob", () => {
  function setup() {
    const store = createStore(reduceApp, initialAppState);
    const wrapper = ({ children }: { children: ReactNode }) => <StoreContext.Provider value={store}>{children}</StoreContext.Provider>;
    return { store, hook: renderHook(() => useJob(), { wrapper }) };
  }
  const push = (store: AppStore, e: EngineEvent) => act(() => store.dispatch({ type: "stream", message: e }));

  it("shows progress that arrived before the engine's answer named the job", async () => {
    const { store, hook } = setup();
    push(store, event(1, "job.progress", { job: "j0", text: "before the start" }));
    let answer: (a: { job: string }) => void = () => {};
    const onDone = vi.fn();
    act(() => hook.result.current.start("Installing", () => new Promise((r) => (answer = r)), onDone));
    expect(hook.result.current.job).toMatchObject({ status: "starting" });
    expect(hook.result.current.busy).toBe(true);
    push(store, event(2, "job.progress", { job: "j1", text: "downloading" }));
    push(store, event(3, "job.progress", { job: "other", text: "not ours" }));
    push(store, event(4, "job.progress", { job: "j1", url: "https://x" }));
    await act(async () => answer({ job: "j1" }));
    expect(hook.result.current.job).toMatchObject({ status: "running", id: "j1", progress: ["downloading", "https://x"] });
    push(store, event(5, "job.progress", { job: "j1", line: "almost" }));
    push(store, event(6, "job.done", { job: "j1", result: { path: "/p" } }));
    expect(hook.result.current.job).toMatchObject({ status: "done", result: { path: "/p" }, progress: ["downloading", "https://x", "almost"] });
    expect(onDone).toHaveBeenCalledWith({ path: "/p" });
    expect(hook.result.current.busy).toBe(false);
  });

  it.each([
    [{ job: "j1", error: { message: "disk full" } }, "disk full"],
    [{ job: "j1" }, "the job failed"],
  ])("job.failed %j", async (payload, message) => {
    const { store, hook } = setup();
    await act(async () => hook.result.current.start("x", async () => ({ job: "j1" })));
    push(store, event(1, "job.failed", payload));
    expect(hook.result.current.job).toMatchObject({ status: "failed", error: message });
  });

  it("follows its job through an engine that restarted and counts its ids from 1 again", async () => {
    const { store, hook } = setup();
    for (let i = 1; i <= 40; i++) push(store, event(i, "session.updated", {}));
    await act(async () => hook.result.current.start("Installing", async () => ({ job: "j1" })));
    push(store, event(41, "job.progress", { job: "j1", text: "before the restart" }));
    act(() => store.dispatch({ type: "stream", message: { type: "resnapshot" } }));
    push(store, event(1, "job.progress", { job: "j1", text: "after the restart" }));
    push(store, event(2, "job.done", { job: "j1", result: "ok" }));
    expect(hook.result.current.job).toMatchObject({
      status: "done",
      result: "ok",
      progress: ["before the restart", "after the restart"],
    });
  });

  it("a failing request fails the job with its message", async () => {
    const { hook } = setup();
    await act(async () => hook.result.current.start("x", () => Promise.reject(new Error("engine starting: wait"))));
    expect(hook.result.current.job).toMatchObject({ status: "failed", error: "engine starting: wait", progress: [] });
  });
});

// Renders the sessions provider (inside `store`'s provider when given); the returned function reads the
// hook's value as of the latest render.
function renderSessions(client: DaemonClient, store?: AppStore): () => ReturnType<typeof useSessions> {
  let seen: ReturnType<typeof useSessions> | null = null;
  function Probe() {
    seen = useSessions();
    return null;
  }
  const provider = (
    <SessionsProvider client={client}>
      <Probe />
    </SessionsProvider>
  );
  render(store ? <StoreContext.Provider value={store}>{provider}</StoreContext.Provider> : provider);
  return () => seen!;
}

describe("sessions", () => {
  const repos = [
    { repo_root: "/a", name: "a" },
    { repo_root: "/b", name: "b" },
  ];

  it.each([
    ["the only session gives the inbox", { "/a": [{ id: "s1" }] }, "s1", { screen: "inbox" }],
    [
      "the last of three gives the second",
      { "/a": [{ id: "s1" }, { id: "s2" }], "/b": [{ id: "s3" }] },
      "s3",
      { screen: "session", root: "s2", repo: "/a", agent: "s2" },
    ],
    [
      "a middle one gives the next, skipping paused and failed",
      { "/a": [{ id: "s1" }, { id: "s2" }, { id: "p", status: "paused" }], "/b": [{ id: "f", status: "failed" }, { id: "s3" }] },
      "s2",
      { screen: "session", root: "s3", repo: "/b", agent: "s3" },
    ],
    ["an unknown id gives the first", { "/b": [{ id: "s3" }] }, "zz", { screen: "session", root: "s3", repo: "/b", agent: "s3" }],
  ])("after: %s", (_, sessions, id, route) => {
    expect(sessionAfter(repos, sessions, id)).toEqual(route);
  });

  it("a closed session does not come back with a reload that started before the close", async () => {
    const store = createStore(reduceApp, initialAppState);
    const held: { resolve: () => void; path: string }[] = [];
    let holdSessions = false;
    let closedAtEngine = false;
    const client = new DaemonClient({
      baseUrl: "http://e",
      token: "",
      fetch: (input, init) => {
        const path = new URL(String(input)).pathname;
        if (path === "/v1/sessions/s1/close") closedAtEngine = true;
        const list = closedAtEngine ? [{ id: "s2" }] : [{ id: "s1" }, { id: "s2" }];
        const body = path === "/v1/repos" ? [{ repo_root: "/a", name: "a" }] : path === "/v1/sessions" ? list : null;
        const response = () => new Response(body === null ? null : JSON.stringify(body), { status: 200 });
        if (path === "/v1/sessions" && holdSessions && init?.method === undefined)
          return new Promise((resolve) => held.push({ path, resolve: () => resolve(response()) }));
        return Promise.resolve(response());
      },
    });
    const seen = renderSessions(client, store);
    await waitFor(() => expect(seen().sessions["/a"]?.map((s) => s.id)).toEqual(["s1", "s2"]));
    // an event starts a reload whose sessions answer is held back
    holdSessions = true;
    act(() => store.dispatch({ type: "stream", message: { type: "event", id: 1, kind: "x" } }));
    await waitFor(() => expect(held).toHaveLength(1));
    let closing: Promise<void> = Promise.resolve();
    act(() => {
      closing = seen().close("s1");
    });
    expect(seen().sessions["/a"].map((s) => s.id)).toEqual(["s2"]);
    // the held answer still lists s1: it must not bring it back
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
      held[0].resolve();
    });
    await waitFor(() => expect(held).toHaveLength(2));
    expect(seen().sessions["/a"].map((s) => s.id)).toEqual(["s2"]);
    await act(async () => {
      held[1].resolve();
      await closing;
    });
    expect(seen().sessions["/a"].map((s) => s.id)).toEqual(["s2"]);
    expect(seen().closeError).toBeNull();
  });

  it("a failed close shows the session again with the error", async () => {
    const client = new DaemonClient({
      baseUrl: "http://e",
      token: "",
      fetch: async (input, init) => {
        const path = new URL(String(input)).pathname;
        if (init?.method === "POST") return new Response(JSON.stringify({ error: { code: "busy", message: "agent is busy" } }), { status: 409 });
        return new Response(JSON.stringify(path === "/v1/repos" ? [{ repo_root: "/a", name: "a" }] : [{ id: "s1" }]), { status: 200 });
      },
    });
    const seen = renderSessions(client);
    await waitFor(() => expect(seen().sessions["/a"]).toHaveLength(1));
    await act(() => seen().close("s1"));
    expect(seen().sessions["/a"].map((s) => s.id)).toEqual(["s1"]);
    expect(seen().closeError).toBe("Couldn't close s1: agent is busy");
    expect(seen().repoOf("s1")).toBe("/a");
    expect(seen().find("s1")).toEqual({ id: "s1" });
  });

  it("asks the engine for parents that left every workspace, recording not_found as null", async () => {
    const store = createStore(reduceApp, initialAppState);
    store.dispatch({
      type: "snapshot",
      workspaces: [{ id: "w", agents: [{ id: "root" }, { id: "w1", parent_id: "gone1" }, { id: "w2", parent_id: "gone2" }] }],
      inbox: [],
    });
    const asked: string[] = [];
    const client = new DaemonClient({
      baseUrl: "http://e",
      token: "",
      fetch: async (input) => {
        const path = new URL(String(input)).pathname;
        if (path.startsWith("/v1/agents/")) {
          const id = path.slice("/v1/agents/".length);
          asked.push(id);
          if (id === "gone1") return new Response(JSON.stringify({ id, parent_id: "root" }), { status: 200 });
          return new Response(JSON.stringify({ error: { code: "not_found", message: "no agent" } }), { status: 404 });
        }
        return new Response("[]", { status: 200 });
      },
    });
    const seen = renderSessions(client, store);
    await waitFor(() => expect(seen().hidden).toEqual({ gone1: "root", gone2: null }));
    expect(asked.sort()).toEqual(["gone1", "gone2"]);
  });

  it("asks again only when the workspaces change shape, or after a look-up that failed; status events keep a look-up", async () => {
    const store = createStore(reduceApp, initialAppState);
    const reading = (extra: { id: string; parent_id: string }[]) => ({
      type: "snapshot" as const,
      workspaces: [{ id: "w", agents: [{ id: "root" }, { id: "w1", parent_id: "gone1" }, ...extra] }],
      inbox: [],
    });
    store.dispatch(reading([]));
    const asked: string[] = [];
    let answerGone2 = () => {};
    const gone2 = new Promise<void>((r) => (answerGone2 = r));
    const client = new DaemonClient({
      baseUrl: "http://e",
      token: "",
      fetch: async (input) => {
        const path = new URL(String(input)).pathname;
        if (!path.startsWith("/v1/agents/")) return new Response("[]", { status: 200 });
        const id = path.slice("/v1/agents/".length);
        asked.push(id);
        if (id === "gone2") await gone2;
        // the engine fails the first question about gone1
        if (id === "gone1" && asked.length === 1) return new Response(JSON.stringify({ error: { code: "busy", message: "later" } }), { status: 503 });
        return new Response(JSON.stringify({ id, parent_id: "root" }), { status: 200 });
      },
    });
    const status = (id: number) => act(() => store.dispatch({ type: "stream", message: { ...event(id, "agent.status", { status: "idle" }), agent_id: "root" } }));
    const seen = renderSessions(client, store);
    await waitFor(() => expect(asked).toEqual(["gone1"]));
    await status(1);
    await waitFor(() => expect(seen().hidden).toEqual({ gone1: "root" }));
    await status(2);
    await act(() => store.dispatch(reading([{ id: "w2", parent_id: "gone2" }])));
    await waitFor(() => expect(asked).toEqual(["gone1", "gone1", "gone2"]));
    // a status event while the engine thinks about gone2: its answer still counts
    await status(3);
    answerGone2();
    await waitFor(() => expect(seen().hidden).toEqual({ gone1: "root", gone2: "root" }));
    await status(4);
    await act(async () => {});
    expect(asked).toEqual(["gone1", "gone1", "gone2"]);
  });
});
