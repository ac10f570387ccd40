// The sidebar in the real window (the app built with automation, under Xvfb, driven by WebKitWebDriver):
// the stand-in engine serves 300 sessions with 1,500 agents, then sends events through its event stream:
// 1,000 over one second as agent status changes only, 1,000 as a mix of kinds that leave the page stale,
// and 40 status changes one at a time. Measured, in rounds that alternate with an idle round of the same
// window so that both see the same machine:
//   - the processor time of the web process's main thread (the page's JavaScript, style and layout), from
//     the kernel's own account of that thread, so that waiting for a processor on a busy machine does not
//     count; per update, where an update is one change of the sidebar's markup seen by a mutation observer,
//     and per single event above what the idle window costs;
//   - the gaps between the page's animation frames, kept in the page and collected after the burst: a
//     gap past 1.5 frames (25 ms) is a dropped frame;
//   - the time from the first event sent to the last one drawn.
// Prints figures; asserts nothing.
// The window shows the first session's screen beside the sidebar, as at start; with a page named (one of the
// sidebar's page links, e.g. Settings) it shows that page instead, which leaves the sidebar's own share.
//   node bench/sidebar/webview.mjs [APP_BINARY] [ROUNDS] [PAGE]   (default build-test/velmora-app, 3 rounds)
import { readFileSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { appBinary, childProcesses, control, finish, launch, makeHome, sleep, standinEnv, until } from "../../tests/e2e/harness.mjs";
import { AGENTS_PER_SESSION, EVENTS, SESSIONS, loadEvent, world } from "./world.mjs";

const binary = process.argv[2] ?? appBinary;
const ROUNDS = Number(process.argv[3] ?? 3);
const PAGE = process.argv[4] ?? null;
const FRAME = 1000 / 60;
// The loads: 1,000 events in a second, of agent status changes or of mixed kinds, and 40 single status
// changes 100 ms apart.
const SHAPES = {
  status: { name: "agent status changes", kinds: "status", count: EVENTS, over: 1000 },
  mixed: { name: "mixed kinds", kinds: "mixed", count: EVENTS, over: 1000 },
  single: { name: "one at a time", kinds: "status", count: 40, over: 4000 },
};
const WATCHED = "s0-w2"; // no event of a load is about it; the last of a burst sets its status to one of its own

const comm = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();
// Nanoseconds the thread has run on a processor (the first field of its schedstat).
const runtime = (pid) => Number(readFileSync(`/proc/${pid}/task/${pid}/schedstat`, "utf8").split(" ")[0]) / 1e6;

const pct = (xs, p) => {
  const v = [...xs].sort((a, b) => a - b);
  return v.length ? v[Math.min(v.length - 1, Math.floor(p * v.length))] : NaN;
};
const median = (xs) => pct(xs, 0.5);
const f1 = (x) => x.toFixed(1);

// In the page: every animation frame's time, and each change of the sidebar's markup, from now until
// `stop`; `seen` resolves once the watched agent's row reads `word` (at once for no word).
const START_PROBE = `
  const p = (window.__sidebarProbe = { frames: [], updates: 0, stopped: false, drawn: null });
  const frame = (t) => { p.frames.push(t); if (!p.stopped) requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const wordOf = () => document.querySelector('[data-row="agent:${WATCHED}"] .sb-word')?.textContent;
  p.observer = new MutationObserver(() => {
    p.updates++;
    if (p.drawn === null && a[0] !== null && wordOf() === a[0]) p.drawn = performance.now();
  });
  p.observer.observe(document.querySelector("aside.sidebar"), { subtree: true, childList: true, characterData: true, attributes: true });
  p.started = performance.now();`;
const DRAWN = "return window.__sidebarProbe.drawn !== null;";
const STOP_PROBE = `
  const p = window.__sidebarProbe;
  p.stopped = true;
  p.observer.disconnect();
  const gaps = [];
  for (let i = 1; i < p.frames.length; i++) gaps.push(p.frames[i] - p.frames[i - 1]);
  return { gaps, updates: p.updates, drawnAfter: p.drawn === null ? null : p.drawn - p.started };`;

const home = makeHome();
const state = join(home.dir, "state.json");
writeFileSync(state, JSON.stringify(world()));
let app;
try {
  app = await launch(standinEnv(home, { VELMORA_STANDIN_STATE: state, VELMORA_STANDIN_IDLE_MS: "600000" }), { binary });
  await app.waitFor(`return document.querySelectorAll('aside [data-row]').length >= ${SESSIONS * AGENTS_PER_SESSION};`, { timeout: 180000 });
  const appPid = childProcesses(app.driver.pid).find((p) => readFileSync(`/proc/${p}/cmdline`, "utf8").startsWith(binary));
  const web = childProcesses(appPid).find((p) => comm(p).startsWith("WebKitWebProces"));
  if (!web) throw new Error("no web process under the app");

  // One round: the probe over a burst of `load` (or over `ms` of quiet when idle), with the page's main
  // thread's processor time around it. The burst ends with an event that the engine's state agrees with
  // (so that a snapshot the burst made the page reload cannot undo it): once the page shows it, the page
  // has caught up with the burst.
  if (PAGE) {
    await app.run(`[...document.querySelectorAll('nav[aria-label="Pages"] button')].find((b) => b.textContent === a[0]).click();`, PAGE);
    await app.waitFor(`return document.querySelector('nav[aria-label="Pages"] [aria-current="page"]')?.textContent === a[0];`, {}, PAGE);
  }
  const seed = world();
  const watched = seed.workspaces[0].agents.find((a) => a.id === WATCHED);
  let sent = 0;
  let rounds = 0;
  const round = async (load, ms = 1500) => {
    rounds++;
    const word = load ? `bench-${rounds}` : null;
    await app.run(START_PROBE, word);
    const cpu0 = runtime(web);
    const t0 = Date.now();
    if (load) {
      const { count, over } = SHAPES[load];
      const events = Array.from({ length: count - 1 }, (_, i) => loadEvent(sent + i + 1, SHAPES[load].kinds));
      sent += count;
      const { last_id } = (await control(home, "POST", "/_control/events/burst", { events, over_ms: over })).body;
      await until("the burst to go out", async () => (await control(home, "GET", "/_control/info")).body.last_event_id >= last_id);
      watched.status = word;
      await control(home, "PATCH", "/_control/state", { workspaces: seed.workspaces });
      await control(home, "POST", "/_control/events", { kind: "agent.status", agent_id: WATCHED, root_id: "s0", payload: { status: word } });
      await app.waitFor(DRAWN, { timeout: 300000, interval: 250 });
    } else await sleep(ms);
    const probe = (await app.run(STOP_PROBE)).ok;
    const wall = Date.now() - t0;
    return { ...probe, wall, cpu: runtime(web) - cpu0, load: loadavg()[0] };
  };

  const results = { idle: [], ...Object.fromEntries(Object.keys(SHAPES).map((k) => [k, []])) };
  await round(null, 1000); // warm-up
  for (let r = 0; r < ROUNDS; r++) {
    for (const load of Object.keys(SHAPES)) {
      const busy = await round(load);
      results[load].push(busy);
      results.idle.push(await round(null, busy.wall));
    }
  }

  const beside = PAGE ? `the ${PAGE} page` : "the first session's screen";
  const lines = [`sidebar in the real window beside ${beside}: ${SESSIONS} sessions, ${SESSIONS * AGENTS_PER_SESSION} agents, ${ROUNDS} rounds (medians of rounds)`];
  const show = (name, rs) => {
    const gaps = rs.flatMap((r) => r.gaps);
    const dropped = (r) => r.gaps.filter((g) => g > 1.5 * FRAME).length;
    const cpuPerSecond = median(rs.map((r) => (r.cpu / r.wall) * 1000));
    let text = `  ${name.padEnd(26)} main thread ${f1(cpuPerSecond).padStart(6)} ms of processor a second`;
    if (name !== "idle") {
      text += `, ${f1(median(rs.map((r) => r.cpu / Math.max(1, r.updates))))} ms per update (${median(rs.map((r) => r.updates))} updates)`;
      text += `; last event drawn ${f1(median(rs.map((r) => r.drawnAfter ?? NaN)))} ms after the first was sent`;
    }
    text += `\n  ${"".padEnd(26)} frame gaps p50 ${f1(pct(gaps, 0.5))} ms, p99 ${f1(pct(gaps, 0.99))} ms, max ${f1(Math.max(...gaps))} ms; dropped frames (gap over 25 ms) ${median(rs.map(dropped))} a round`;
    lines.push(text);
  };
  show("idle", results.idle);
  for (const [load, { name }] of Object.entries(SHAPES)) show(name, results[load]);
  // One event at a time: what a single update costs the main thread, above what the idle window costs.
  const idleRate = median(results.idle.map((r) => r.cpu / r.wall));
  const each = median(results.single.map((r) => (r.cpu - idleRate * r.wall) / SHAPES.single.count));
  lines.push(`  one status change at a time: ${f1(each)} ms of the main thread's processor per event above idle`);
  lines.push(`  machine load (1-minute average) during the rounds: ${Object.keys(SHAPES).flatMap((k) => results[k]).map((r) => r.load.toFixed(1)).join(", ")} on 8 processors`);
  console.log(lines.join("\n"));
  if (process.env.VELMORA_BENCH_SHOT) await app.screenshot("sidebar-bench");
} finally {
  await finish(app, home);
}
