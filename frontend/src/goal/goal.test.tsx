import { act, cleanup, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { DaemonClient } from "../engine/client";
import type { EngineEvent } from "../store/state";
import { createStore, type AppStore } from "../store/store";
import { initialAppState, type AppState } from "../store/state";
import { useGoal, useReadiness } from "./hooks";
import { GoalPanel } from "./GoalPanel";
import { checkedAgo, goalPhase, milestoneLabel, UNKNOWN_READINESS, type Goal, type Readiness } from "./model";

const passed = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `m${i}`, position: i + 1, title: `M${i}`, status: "passed" }));
const open = { id: "mx", position: 9, title: "Last", status: "running" };
const ready: Readiness = { state: "ready", reasons: [], pr: null };
const withPr: Readiness = { state: "not_ready", reasons: [], pr: { url: "https://git.example/pr/7" } };

describe("goalPhase", () => {
  it.each<[string, Goal | null, Readiness, string, string | null]>([
    ["3 of 4 passed", { milestones: [...passed(3), open] }, UNKNOWN_READINESS, "in_progress", null],
    ["all passed, readiness unknown, state done", { milestones: passed(4), state: "done" }, UNKNOWN_READINESS, "done", null],
    ["all passed, readiness unknown, still active", { milestones: passed(4), state: "active" }, UNKNOWN_READINESS, "in_review", null],
    ["all passed and the engine knows it is not ready", { milestones: passed(4), state: "done" }, { ...UNKNOWN_READINESS, state: "not_ready" }, "in_review", null],
    ["ready", { milestones: passed(4) }, ready, "ready_for_pr", null],
    ["a readiness PR without milestones", { milestones: [] }, withPr, "pr_open", "https://git.example/pr/7"],
    ["the goal's own PR address wins", { pr_url: "https://git.example/pr/8" }, withPr, "pr_open", "https://git.example/pr/8"],
    ["the engine's phase wins", { goal_phase: "in_review", milestones: [] }, withPr, "in_review", "https://git.example/pr/7"],
    ["an unknown engine phase is ignored", { goal_phase: "shipping", milestones: [] }, UNKNOWN_READINESS, "in_progress", null],
    ["no goal", null, UNKNOWN_READINESS, "in_progress", null],
  ])("%s", (_, goal, readiness, phase, prUrl) => {
    expect(goalPhase(goal, readiness)).toEqual({ phase, prUrl });
  });
});

describe("milestone labels and check ages", () => {
  it.each([
    [{ phase: "in_review", state: "passed" }, "In review"],
    [{ state: "regressed", status: "passed" }, "In progress"],
    [{ status: "passed" }, "Done"],
    [{ status: "running" }, null],
    [{ state: "weird" }, null],
  ])("%j reads %s", (m, label) => {
    expect(milestoneLabel(m)).toBe(label);
  });

  it.each([
    [1000, 1030, "just now"],
    [1100, 1000, "just now"],
    [1000, 1000 + 150, "3 min ago"],
    [1000, 1000 + 5400, "2h ago"],
    [1000, 1000 + 86400 * 3.6, "4d ago"],
  ])("checked at %d, now %d: %s", (at, now, text) => {
    expect(checkedAgo(at, now)).toBe(text);
  });
});

// A store that only keeps events and the stale flag, so that a test decides exactly what it sees.
function eventStore() {
  return createStore<AppState, { event?: EngineEvent; stale?: boolean }>((s, a) => {
    if (a.stale !== undefined) return { ...s, stale: a.stale };
    if (!a.event) return s;
    return { ...s, lastEventId: a.event.id, recent: [...s.recent, a.event] };
  }, initialAppState) as unknown as AppStore & { dispatch: (a: { event?: EngineEvent; stale?: boolean }) => void };
}

function countingClient() {
  const asked: string[] = [];
  const client = new DaemonClient({
    baseUrl: "http://engine.test",
    token: "",
    fetch: async (input) => {
      const url = new URL(String(input));
      asked.push(url.pathname);
      const body = url.pathname === "/v1/goal" ? { goal: "g", milestones: [] } : { ready: false, reasons: [], pr: null };
      return new Response(JSON.stringify(body), { status: 200 });
    },
  });
  return { client, asked };
}

describe("goal and readiness follow the event stream", () => {
  let id = 0;
  const event = (kind: string, fields: Partial<EngineEvent> = {}): EngineEvent => ({ type: "event", id: ++id, kind, ...fields });

  it.each<[string, EngineEvent, number, number]>([
    ["another root's autopilot event", event("autopilot.started", { root_id: "other" }), 0, 0],
    ["an autopilot event without a root", event("autopilot.started", { root_id: null }), 1, 1],
    ["this root's PR event", event("session.pr_ready", { root_id: "r1" }), 1, 1],
    ["an edit of this session", event("session.edited", { root_id: "r1" }), 0, 1],
    ["an edit by this root agent of another root", event("session.edited", { root_id: "x", agent_id: "r1" }), 0, 1],
    ["a goal check done", event("job.done", { root_id: "r1", payload: { job_kind: "goal.check" } }), 1, 1],
    ["another job done", event("job.done", { root_id: "r1", payload: { job_kind: "agent.rewind" } }), 0, 0],
    ["an unrelated kind", event("agent.status", { root_id: "r1" }), 0, 0],
  ])("%s: goal %d, readiness %d more loads", async (_, e, goalLoads, readinessLoads) => {
    const store = eventStore();
    const { client, asked } = countingClient();
    renderHook(() => [useGoal(client, "/r", "r1", store), useReadiness(client, "r1", store)]);
    await act(async () => {});
    const count = () => [asked.filter((p) => p === "/v1/goal").length, asked.filter((p) => p.endsWith("/readiness")).length];
    expect(count()).toEqual([1, 1]);
    await act(async () => store.dispatch({ event: e }));
    expect(count()).toEqual([1 + goalLoads, 1 + readinessLoads]);
    cleanup();
  });

  it("a store turning stale refetches both, once per turn", async () => {
    const store = eventStore();
    const { client, asked } = countingClient();
    renderHook(() => [useGoal(client, "/r", "r1", store), useReadiness(client, "r1", store)]);
    await act(async () => {});
    await act(async () => store.dispatch({ stale: true }));
    await act(async () => store.dispatch({ event: event("note") }));
    await act(async () => store.dispatch({ stale: false }));
    expect(asked.length).toBe(4);
    await act(async () => store.dispatch({ stale: true }));
    expect(asked.length).toBe(6);
  });

  it("an answer that comes after the session changed is dropped", async () => {
    const answers: ((v: Response) => void)[] = [];
    const client = new DaemonClient({ baseUrl: "http://e", token: "", fetch: () => new Promise((r) => answers.push(r)) });
    const store = eventStore();
    const hook = renderHook(({ root }) => useGoal(client, "/r", root, store), { initialProps: { root: "a" } });
    await act(async () => {});
    hook.rerender({ root: "b" });
    await act(async () => answers[0](new Response(JSON.stringify({ goal: "of a" }))));
    expect(hook.result.current).toBeUndefined();
    await act(async () => answers[1](new Response(JSON.stringify({ goal: "of b" }))));
    expect(hook.result.current).toEqual({ goal: "of b" });
  });
});

describe("GoalPanel", () => {
  function panelClient(goal: unknown, calls: { path: string; body: unknown }[] = []) {
    return new DaemonClient({
      baseUrl: "http://engine.test",
      token: "",
      fetch: async (input, init) => {
        const url = new URL(String(input));
        calls.push({ path: url.pathname, body: init?.body ? JSON.parse(String(init.body)) : undefined });
        if (url.pathname === "/v1/goal") return new Response(JSON.stringify(goal));
        if (url.pathname === "/v1/goal/enabled") return new Response("{}");
        return new Response(JSON.stringify({ ready: false, reasons: [], pr: null }));
      },
    });
  }
  afterEach(cleanup);

  it("reads the progress, marks the milestone under way and switches autopilot off", async () => {
    const calls: { path: string; body: unknown }[] = [];
    const goal = { goal: "g", enabled: true, milestones: [...passed(3), { ...open, detail: "menus", checked_at: 0 }] };
    render(<GoalPanel client={panelClient(goal, calls)} repo="/r" root="r1" store={eventStore()} />);
    await act(async () => {});
    expect(screen.getByTestId("goal-line").textContent).toBe("3 of 4 milestones complete · In progress");
    expect(screen.getByText("Last").parentElement!.textContent).toBe("Lastmenus");
    expect(screen.getByText("Checked never")).toBeTruthy();
    fireEvent.click(screen.getByRole("switch", { name: "· autopilot on" }));
    await act(async () => {});
    expect(calls.find((c) => c.path === "/v1/goal/enabled")?.body).toEqual({ root: "r1", enabled: false });
    expect(calls.filter((c) => c.path === "/v1/goal")).toHaveLength(2);
  });

  it("a paused session has no autopilot switch; a done goal offers to close the session", async () => {
    const close = vi.fn();
    const goal = { goal: "g", goal_phase: "done", enabled: true, milestones: passed(2) };
    render(<GoalPanel client={panelClient(goal)} repo="/r" root="r1" store={eventStore()} paused onCloseSession={close} />);
    await act(async () => {});
    expect(screen.getByTestId("goal-line").textContent).toBe("2 of 2 milestones complete · Done");
    expect(screen.queryByRole("switch")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Close session" }));
    expect(close).toHaveBeenCalledTimes(1);
  });

  it("a failed first load offers Retry; a session without a goal says so", async () => {
    let fail = true;
    const client = new DaemonClient({
      baseUrl: "http://e",
      token: "",
      fetch: async () =>
        fail ? new Response(JSON.stringify({ error: { code: "boom", message: "engine broke" } }), { status: 500 }) : new Response("null"),
    });
    render(<GoalPanel client={client} repo="/r" root="r1" store={eventStore()} />);
    await act(async () => {});
    expect(screen.getByRole("alert").textContent).toBe("Could not load the goal: engine broke");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await act(async () => {});
    expect(screen.getByText("No goal set for this session.")).toBeTruthy();
  });
});
