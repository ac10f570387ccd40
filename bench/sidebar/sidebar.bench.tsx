// The sidebar with 300 sessions and 1,500 agents: its first render, then 1,000 stream events in one
// second (50 bursts of 20, 20 ms apart) with the snapshot reloaded whenever the store turns stale, as
// the sync loop does. Prints timings and how many loads the events started; asserts nothing on time.
import { createRoot } from "react-dom/client";
import { DaemonClient, DaemonContext, type WorkspaceRecord } from "../../frontend/src/engine";
import { createStore, initialAppState, reduceApp, SessionsProvider, StoreContext, type EngineEvent } from "../../frontend/src/store";
import { Sidebar } from "../../frontend/src/sidebar/Sidebar";

const REPOS = 3;
const SESSIONS = 300;
const AGENTS_PER_SESSION = 5;
const EVENTS = 1000;
const BURST = 20;

function world() {
  const repos = Array.from({ length: REPOS }, (_, i) => ({ repo_root: `/srv/repo-${i}`, name: `repo-${i}` }));
  const sessions: Record<string, unknown[]> = {};
  const workspaces: WorkspaceRecord[] = [];
  for (let s = 0; s < SESSIONS; s++) {
    const repo = repos[s % REPOS].repo_root;
    const id = `s${s}`;
    (sessions[repo] ??= []).push({ id, status: s % 6 === 5 ? "paused" : "running", name: `Session ${s} with a name long enough to wrap`, mode: "supervised", created_at: 1 });
    const agents = [{ id, parent_id: null, status: "processing", mode: "interactive" }];
    for (let a = 1; a < AGENTS_PER_SESSION; a++) agents.push({ id: `${id}-w${a}`, parent_id: a === 1 ? id : `${id}-w${a - 1}`, status: a % 2 ? "processing" : "idle", mode: "worker" });
    workspaces.push({ id: `${repo}/${id}`, path: `${repo}/.wt/${id}`, branch: `velmora/${id}`, agents });
  }
  return { repos, sessions, workspaces };
}

function engine(w: ReturnType<typeof world>) {
  const count: Record<string, number> = {};
  const client = new DaemonClient({
    baseUrl: "http://engine.test",
    token: "",
    fetch: async (input) => {
      const url = new URL(String(input));
      const kind = url.pathname.startsWith("/v1/sessions") && url.pathname.endsWith("/readiness") ? "readiness" : url.pathname;
      count[kind] = (count[kind] ?? 0) + 1;
      let body: unknown = null;
      if (url.pathname === "/v1/repos") body = w.repos;
      else if (url.pathname === "/v1/sessions") body = w.sessions[url.searchParams.get("repo") ?? ""] ?? [];
      else if (url.pathname === "/v1/goal") body = url.searchParams.get("root") === "s0" ? { goal: "g", enabled: true, milestones: [{ status: "passed" }, { status: "running" }] } : null;
      else if (kind === "readiness") body = { ready: false, reasons: [], pr: null };
      return new Response(JSON.stringify(body));
    },
  });
  return { client, count };
}

// Lets React, the fake engine's answers and the renders they cause run to the end: React schedules its
// work with setImmediate here, which runs before the next timer.
const turn = () => new Promise((r) => setTimeout(r, 0));
const settle = async () => {
  for (let i = 0; i < 4; i++) await turn();
};
const ms = (n: number) => `${n.toFixed(2)} ms`;
// Processor time of this process in milliseconds: the work itself, without the waits between turns.
const cpu = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
};
const percentile = (list: number[], p: number) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(list.length * p))];

test("sidebar: 300 sessions, 1,500 agents, 1,000 events in a second", async () => {
  const w = world();
  const { client, count } = engine(w);
  const store = createStore(reduceApp, initialAppState);
  store.dispatch({ type: "snapshot", workspaces: w.workspaces, inbox: [] });

  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  const t0 = performance.now();
  const work0 = cpu();
  root.render(
    <StoreContext.Provider value={store}>
      <DaemonContext.Provider value={client}>
        <SessionsProvider client={client}>
          <Sidebar route={{ screen: "session", root: "s0", repo: "/srv/repo-0", agent: "s0" }} navigate={() => {}} openUrl={async () => {}} />
        </SessionsProvider>
      </DaemonContext.Provider>
    </StoreContext.Provider>,
  );
  await turn();
  const mounted = performance.now();
  const mountWork = cpu() - work0;
  while (document.querySelectorAll("[data-row]").length < SESSIONS * AGENTS_PER_SESSION) await turn();
  await settle();
  const firstRender = performance.now() - t0;
  const firstWork = cpu() - work0;
  const rows = document.querySelectorAll("[data-row]").length;

  const before = { ...count };
  const bursts: number[] = [];
  const burstWork: number[] = [];
  let id = 0;
  const kinds = ["agent.status", "agent.status", "agent.status", "job.progress", "autopilot.step", "session.edited", "note"];
  const started = performance.now();
  for (let b = 0; b < EVENTS / BURST; b++) {
    const at = performance.now();
    const work = cpu();
    {
      for (let e = 0; e < BURST; e++) {
        id++;
        const s = id % SESSIONS;
        const kind = kinds[id % kinds.length];
        const event: EngineEvent = {
          type: "event",
          id,
          kind,
          root_id: kind === "note" ? null : `s${s}`,
          agent_id: `s${s}-w1`,
          payload: kind === "agent.status" ? { status: id % 2 ? "idle" : "processing" } : { job: "j" },
        };
        store.dispatch({ type: "stream", message: event });
      }
      // the sync loop's answer to a stale store: the snapshot again
      if (store.getState().stale) store.dispatch({ type: "snapshot", workspaces: store.getState().workspaces, inbox: [] });
    }
    await settle();
    bursts.push(performance.now() - at);
    burstWork.push(cpu() - work);
    const next = started + (b + 1) * (1000 / (EVENTS / BURST));
    const wait = next - performance.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  const elapsed = performance.now() - started;
  await settle();

  // One event alone: the work of a single update.
  const singles: number[] = [];
  const singleWork: number[] = [];
  for (let i = 0; i < 30; i++) {
    const at = performance.now();
    const work = cpu();
    id++;
    store.dispatch({ type: "stream", message: { type: "event", id, kind: "agent.status", agent_id: `s${i}-w2`, payload: { status: i % 2 ? "idle" : "processing" } } });
    await settle();
    singles.push(performance.now() - at);
    singleWork.push(cpu() - work);
  }
  await settle();

  const loads = (k: string) => (count[k] ?? 0) - (before[k] ?? 0);
  const lines = [
    `sidebar benchmark (jsdom): ${SESSIONS} sessions, ${SESSIONS * AGENTS_PER_SESSION} agents, ${rows} rows`,
    `  first render: mount ${ms(mounted - t0)} (${ms(mountWork)} processor), every row in ${ms(firstRender)} (${ms(firstWork)} processor)`,
    `  ${EVENTS} events in ${ms(elapsed)} as ${bursts.length} bursts of ${BURST}, each followed by a snapshot when stale:`,
    `    processor time per burst: median ${ms(percentile(burstWork, 0.5))}, p90 ${ms(percentile(burstWork, 0.9))}, max ${ms(Math.max(...burstWork))}`,
    `    until settled per burst (with the engine's answers): median ${ms(percentile(bursts, 0.5))}, max ${ms(Math.max(...bursts))}`,
    `  one agent's status change alone: processor median ${ms(percentile(singleWork, 0.5))}, max ${ms(Math.max(...singleWork))}; until settled median ${ms(percentile(singles, 0.5))}`,
    `  loads the events started: /v1/repos ${loads("/v1/repos")} (coalesced), /v1/goal ${loads("/v1/goal")}, readiness ${loads("readiness")}`,
  ];
  console.log(lines.join("\n"));
  root.unmount();
});
