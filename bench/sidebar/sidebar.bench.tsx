// The sidebar with 300 sessions and 1,500 agents in jsdom: its first render, then 1,000 stream events in
// one second (50 batches of 20, 20 ms apart, each batch delivered in one task as the window delivers them),
// fed through the page's own sync loop, so that a stale store reloads the snapshot exactly as in the
// application (coalesced: one load running, at most one queued). Two loads: agent status changes only,
// and a mix in which most events leave the store stale. Prints timings and the loads the events started;
// asserts nothing on time.
import { createRoot } from "react-dom/client";
import type { StreamSocket } from "../../frontend/src/bridge/relay";
import { DaemonClient, DaemonContext } from "../../frontend/src/engine";
import { createStore, initialAppState, reduceApp, SessionsProvider, startSync, StoreContext, type AppStore } from "../../frontend/src/store";
import { Sidebar } from "../../frontend/src/sidebar/Sidebar";
import { AGENTS_PER_SESSION, EVENTS, loadEvent, SESSIONS, world } from "./world.mjs";

const BATCH = Number(process.env.SB_BATCH ?? 20);

// The engine's answers are JSON texts, parsed by the page as in the application.
function engine(w: ReturnType<typeof world>) {
  const count: Record<string, number> = {};
  const texts = {
    repos: JSON.stringify(w.repos),
    snapshot: JSON.stringify(w.workspaces),
    sessions: Object.fromEntries(Object.entries(w.sessions).map(([repo, list]) => [repo, JSON.stringify(list)])),
  };
  const client = new DaemonClient({
    baseUrl: "http://engine.test",
    token: "t",
    fetch: async (input) => {
      const url = new URL(String(input));
      const kind = url.pathname.endsWith("/readiness") ? "readiness" : url.pathname;
      count[kind] = (count[kind] ?? 0) + 1;
      let body = "null";
      if (url.pathname === "/v1/repos") body = texts.repos;
      else if (url.pathname === "/v1/sessions") body = texts.sessions[url.searchParams.get("repo") ?? ""] ?? "[]";
      else if (url.pathname === "/v1/snapshot") body = texts.snapshot;
      else if (url.pathname === "/v1/inbox") body = "[]";
      else if (url.pathname === "/v1/goal" && url.searchParams.get("root") === "s0")
        body = JSON.stringify({ goal: "g", enabled: true, milestones: [{ status: "passed" }, { status: "running" }] });
      else if (kind === "readiness") body = JSON.stringify({ ready: false, reasons: [], pr: null });
      // An answer comes in a task of its own, as from the window; the page reads it in that task.
      const answer = { status: 200, statusText: "", text: async () => body } as Response;
      return new Promise<Response>((resolve) => setTimeout(() => void task(() => resolve(answer)), 0));
    },
  });
  return { client, count };
}

// How long each task held the main thread: the benchmark runs every task itself (a batch of events, an
// engine's answer), and one lasts until the promises it settled have run (React renders such updates
// there too).
let held = { batches: [] as number[], answers: [] as number[] };
async function task(run: () => void, kind: keyof typeof held = "answers") {
  const start = cpu();
  run();
  for (let i = 0; i < 25; i++) await null;
  held[kind].push(cpu() - start);
}

// The event stream's socket, fed by the benchmark.
class Socket implements StreamSocket {
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: { code: number }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  send() {}
  close() {}
}

// React schedules its work with setImmediate here, which runs before the next timer.
const turn = () => new Promise((r) => setTimeout(r, 0));
const ms = (n: number) => `${n.toFixed(2)} ms`;
// Processor time of this process in milliseconds: the work itself, without the waits between turns.
const cpu = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
};
const percentile = (list: number[], p: number) => [...list].sort((a, b) => a - b)[Math.min(list.length - 1, Math.floor(list.length * p))];
const figures = (list: number[]) => `median ${ms(percentile(list, 0.5))}, p90 ${ms(percentile(list, 0.9))}, max ${ms(Math.max(...list))}`;

async function mount() {
  const w = world();
  const { client, count } = engine(w);
  const store: AppStore = createStore(reduceApp, initialAppState);
  const socket = new Socket();
  const sync = startSync({ client, store, connect: () => socket });
  socket.onopen?.({});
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
  while (host.querySelectorAll("[data-row]").length < SESSIONS * AGENTS_PER_SESSION) await turn();
  const first = { wall: performance.now() - t0, work: cpu() - work0, rows: host.querySelectorAll("[data-row]").length };
  return { store, socket, sync, count, root, host, first };
}

type Mounted = Awaited<ReturnType<typeof mount>>;

// Until every load the events started has ended and React has nothing left to do.
async function settle(m: Mounted) {
  let quiet = 0;
  while (quiet < 3) {
    const before = Object.values(m.count).reduce((a, b) => a + b, 0);
    await m.sync.idle();
    await turn();
    quiet = Object.values(m.count).reduce((a, b) => a + b, 0) === before ? quiet + 1 : 0;
  }
}

let nextId = 0;
function deliver(m: Mounted, n: number, load: "status" | "mixed") {
  for (let i = 0; i < n; i++) {
    nextId++;
    m.socket.onmessage?.({ data: JSON.stringify({ type: "event", id: nextId, ...loadEvent(nextId, load) }) });
  }
}

async function holds<T>(during: () => Promise<T>): Promise<{ result: T; held: typeof held; total: number }> {
  held = { batches: [], answers: [] };
  const start = cpu();
  const result = await during();
  return { result, held, total: cpu() - start };
}

async function run(m: Mounted, load: "status" | "mixed") {
  await settle(m);
  const before = { ...m.count };
  const started = performance.now();
  const { held, total } = await holds(async () => {
    for (let b = 0; b < EVENTS / BATCH; b++) {
      await task(() => deliver(m, BATCH, load), "batches");
      const next = started + (b + 1) * (1000 / (EVENTS / BATCH));
      while (performance.now() < next) await new Promise((r) => setTimeout(r, Math.max(0, next - performance.now())));
    }
    await settle(m);
  });
  const elapsed = performance.now() - started;
  const loads = (k: string) => (m.count[k] ?? 0) - (before[k] ?? 0);
  return [
    `  ${load === "status" ? "agent status changes only" : "mixed kinds (4 in 7 leave the store stale)"}: ${EVENTS} events as ${EVENTS / BATCH} batches of ${BATCH} over ${ms(elapsed)} (until every load ended)`,
    `    main thread held by a batch's task (its events and the render they cause): ${figures(held.batches)}`,
    `    by an engine answer's task (${held.answers.length}): ${figures(held.answers)}`,
    `    tasks over 16 ms: ${[...held.batches, ...held.answers].filter((h) => h > 16).length} of ${held.batches.length + held.answers.length}`,
    `    processor time per batch, with the loads it started: ${ms(total / (EVENTS / BATCH))}`,
    `    loads: /v1/snapshot ${loads("/v1/snapshot")}, /v1/repos ${loads("/v1/repos")}, /v1/sessions ${loads("/v1/sessions")}, /v1/goal ${loads("/v1/goal")}, readiness ${loads("readiness")}`,
  ];
}

async function singles(m: Mounted) {
  const worst: number[] = [];
  const settled: number[] = [];
  for (let i = 0; i < 30; i++) {
    await settle(m);
    const { held, total } = await holds(async () => {
      await task(() => deliver(m, 1, "status"), "batches");
      await settle(m);
    });
    worst.push(Math.max(0, ...held.batches, ...held.answers));
    settled.push(total);
  }
  return `  one agent's status change alone: longest task ${figures(worst)}; processor until settled ${figures(settled)}`;
}

test("sidebar: 300 sessions, 1,500 agents, 1,000 events in a second", async () => {
  const m = await mount();
  await settle(m);
  const lines = [
    `sidebar benchmark (jsdom): ${SESSIONS} sessions, ${SESSIONS * AGENTS_PER_SESSION} agents, ${m.first.rows} rows`,
    `  first render: every row in ${ms(m.first.wall)} (${ms(m.first.work)} processor)`,
    ...(await run(m, "status")),
    ...(await run(m, "mixed")),
    await singles(m),
  ];
  console.log(lines.join("\n"));
  m.sync.stop();
  m.root.unmount();
});
