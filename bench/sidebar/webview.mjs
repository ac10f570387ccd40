// The sidebar in the real window under Xvfb: 300 sessions with 1,500 agents from the stand-in engine, then
// 1,000 agent status events sent over about a second. Measured in the page: how long its main thread is
// held at a time while the events arrive (the gaps between the turns of a task that queues itself again at
// once, so a gap is the work that ran in between), against the same window idle just before.
//   node bench/sidebar/webview.mjs        (VELMORA_APP picks the build; default build-test/velmora-app)
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { control, finish, launch, makeHome, sleep, standinEnv } from "../../tests/e2e/harness.mjs";

const SESSIONS = 300;
const AGENTS = 5;
const EVENTS = 1000;
const repos = [0, 1, 2].map((i) => ({ repo_root: `/srv/repo-${i}`, name: `repo-${i}` }));
const sessions = {};
const workspaces = [];
for (let s = 0; s < SESSIONS; s++) {
  const repo = repos[s % 3].repo_root;
  const id = `s${s}`;
  (sessions[repo] ??= []).push({ id, status: s % 6 === 5 ? "paused" : "running", name: `Session ${s} with a name long enough to wrap`, mode: "supervised", created_at: 1 });
  const agents = [{ id, parent_id: null, status: "processing", mode: "interactive" }];
  for (let a = 1; a < AGENTS; a++) agents.push({ id: `${id}-w${a}`, parent_id: a === 1 ? id : `${id}-w${a - 1}`, status: a % 2 ? "processing" : "idle", mode: "worker" });
  workspaces.push({ id: `${repo}/${id}`, repo_root: repo, path: `${repo}/.wt/${id}`, branch: `velmora/${id}`, agents });
}

const home = makeHome();
const state = join(home.dir, "state.json");
writeFileSync(state, JSON.stringify({ repos, sessions, workspaces }));
const app = await launch(standinEnv(home, { VELMORA_STANDIN_STATE: state }));
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(q * xs.length) - 1)];
try {
  await app.waitFor("return document.querySelectorAll('aside [data-row]').length >= 1500;", { timeout: 120000 });
  const FRAMES = `window.__gaps = []; window.__stop = false; let last = performance.now();
    const turn = () => { const now = performance.now(); window.__gaps.push(now - last); last = now; if (!window.__stop) setTimeout(turn, 0); };
    setTimeout(turn, 0);`;
  const frames = async () => (await app.run("window.__stop = true; return window.__gaps.filter((g) => g > 5);")).ok;
  await app.run(FRAMES);
  await sleep(1000);
  const idle = await frames();
  await app.run(FRAMES);
  const started = Date.now();
  for (let i = 0; i < EVENTS; i++) {
    const s = i % SESSIONS;
    const agent = `s${s}-w${1 + (i % (AGENTS - 1))}`;
    await control(home, "POST", "/_control/events", { kind: "agent.status", agent_id: agent, root_id: `s${s}`, payload: { status: i % 2 ? "idle" : "processing" } });
    const due = started + ((i + 1) * 1000) / EVENTS;
    if (due > Date.now()) await sleep(due - Date.now());
  }
  const sent = Date.now() - started;
  // One more event that changes what a row shows: once it is drawn, every event before it has reached the sidebar.
  const word = `document.querySelector('[data-row="agent:s0-w2"] .sb-word')?.textContent`;
  const before = (await app.run(`return ${word};`)).ok;
  const status = (await app.run(`return document.querySelector('[data-row="agent:s0-w2"]').title;`)).ok.includes("idle") ? "processing" : "idle";
  await control(home, "POST", "/_control/events", { kind: "agent.status", agent_id: "s0-w2", root_id: "s0", payload: { status } });
  await app.waitFor(`return ${word} !== ${JSON.stringify(before)};`, { timeout: 60000 });
  const busy = await frames();
  const row = (name, xs) =>
    `  ${name.padEnd(30)} ${String(xs.length).padStart(5)} turns over 5 ms  p50 ${quantile(xs, 0.5).toFixed(1)} ms  p99 ${quantile(xs, 0.99).toFixed(1)} ms  max ${Math.max(...xs).toFixed(1)} ms  over 16.7 ms: ${xs.filter((x) => x > 16.7).length}`;
  console.log(`sidebar in the real window: ${SESSIONS} sessions, ${SESSIONS * AGENTS} agents; ${EVENTS} status events sent in ${sent} ms`);
  console.log(row("main thread held, idle", idle));
  console.log(row("main thread held, under events", busy));
} finally {
  await finish(app, home);
}
