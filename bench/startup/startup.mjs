// Start-up and idle memory of the application against a minimal WebKitGTK window, in one run, in
// alternating rounds, both started by WebKitWebDriver under the same Xvfb as the end-to-end tests.
//
// Start-up: from the program's exec (its start time in /proc, to the kernel's 10 ms tick) to the page's
// "velmora:first-screen" mark, which the page sets in the task after the frame that first shows a
// screen was painted (the minimal page sets it after its own first frame). Both are read in wall-clock
// time (the mark as performance.timeOrigin + its startTime), so the driver's work and polling add nothing.
// Idle memory: the proportional set size (PSS) of the program and its WebKit processes, summed, once the
// sum has settled after the mark.
//
//   node bench/startup/startup.mjs APP MINIMAL [ROUNDS]
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, makeHome, sleep, standin, standinEnv, stopDisplay, until } from "../../tests/e2e/harness.mjs";

const [app, minimal, roundsArg] = process.argv.slice(2);
if (!app || !minimal) {
  console.error("usage: node bench/startup/startup.mjs APP MINIMAL [ROUNDS]");
  process.exit(2);
}
const rounds = Number(roundsArg ?? 10);
const MARK = "velmora:first-screen";

function children(pid) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      // the command name may hold spaces and parentheses: the fields after it start after the last ")"
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(name));
    } catch {}
  }
  return out;
}

const TICK_MS = 1000 / Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());
const BOOT_MS = Number(/^btime (\d+)$/m.exec(readFileSync("/proc/stat", "utf8"))[1]) * 1000;

// When the process was started, in milliseconds since the epoch.
function startedAt(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  return BOOT_MS + Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]) * TICK_MS;
}

function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

// The program and every WebKit process under it; an engine it started is not part of the window's cost.
function tree(root) {
  const all = [root];
  for (let i = 0; i < all.length; i++) all.push(...children(all[i]));
  return all.filter((p) => p === root || comm(p).startsWith("WebKit"));
}

function pss(pid) {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// The summed PSS once five samples in a row, 200 ms apart, stay within 1% of each other (at most 20 s).
async function settledMemory(root) {
  const samples = [];
  const end = Date.now() + 20000;
  while (Date.now() < end) {
    const pids = tree(root);
    samples.push({ kib: pids.reduce((sum, p) => sum + pss(p), 0), processes: pids.length });
    const last = samples.slice(-5).map((s) => s.kib);
    if (last.length === 5 && Math.max(...last) <= Math.min(...last) * 1.01) break;
    await sleep(200);
  }
  return samples[samples.length - 1];
}

async function round(binary, env) {
  const session = await launch(env, { binary, ready: "return document.readyState === 'complete';" });
  try {
    const painted = await session.waitFor(
      `const m = performance.getEntriesByName(${JSON.stringify(MARK)})[0];
       return m ? performance.timeOrigin + m.startTime : null;`,
    );
    const program = children(session.driver.pid).find((p) => comm(p) !== "");
    const started = startedAt(program);
    const screen = (await session.run("const s = document.querySelector('[data-screen]'); return s ? s.dataset.screen : document.title;")).ok;
    // where the time went: the page's navigation began, its scripts had run (DOMContentLoaded)
    const nav = (
      await session.run(`const n = performance.getEntriesByType("navigation")[0];
        return { begun: performance.timeOrigin, scripts: performance.timeOrigin + n.domContentLoadedEventStart };`)
    ).ok;
    // the steps the page marks on its way to the first screen, from the scripts' run
    const steps = (
      await session.run(`const n = performance.getEntriesByType("navigation")[0];
        const out = {};
        for (const m of performance.getEntriesByType("mark"))
          if (m.name.startsWith("velmora:") && m.name !== ${JSON.stringify(MARK)}) out[m.name.slice(8)] = m.startTime - n.domContentLoadedEventStart;
        return out;`)
    ).ok;
    const memory = await settledMemory(program);
    const phases = { page: nav.begun - started, scripts: nav.scripts - nav.begun, screen: painted - nav.scripts };
    return { ms: painted - started, phases, steps, kib: memory.kib, processes: memory.processes, screen };
  } finally {
    await session.close();
  }
}

const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
};

// One engine home for every round: a repository with a running session, so the application opens on that
// session's screen; a signed-in provider, so that from the unmeasured first round on the page knows its
// user is onboarded, as it does for anyone who has used it before; and a daemon started before the first
// round, so no round pays for the engine's start.
const home = makeHome();
const state = join(home.dir, "state.json");
const NOW = Date.now() / 1000;
writeFileSync(
  state,
  JSON.stringify({
    repos: [{ repo_root: "/srv/shop", name: "shop" }],
    providers: [{ provider: "claude", name: "Claude Code", state: "installed", path: "/usr/local/bin/claude", version: "2.0.14", signed_in: true }],
    sessions: { "/srv/shop": [{ id: "s-1", status: "running", created_at: NOW - 60, mode: "supervised", name: "Tidy the checkout" }] },
    workspaces: [
      {
        id: "shop/main",
        repo_root: "/srv/shop",
        path: "/srv/shop",
        branch: "main",
        agents: [{ id: "s-1", parent_id: null, mode: "interactive", status: "idle", status_since: NOW - 60, provider: "claude" }],
      },
    ],
  }),
);
// Where there is no GPU the application has the CPU paint its page: the minimal window is painted the same
// way, unless the caller has set how both paint.
const gpu = existsSync("/dev/dri") && readdirSync("/dev/dri").some((d) => d.startsWith("renderD"));
const painting = gpu || process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING !== undefined ? {} : { WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" };
const env = standinEnv(home, { VELMORA_STANDIN_STATE: state, ...painting });
const daemon = spawn(process.execPath, [standin, "daemon"], { env: { ...process.env, ...env }, stdio: "ignore" });
try {
  await until("the engine's daemon", () => existsSync(join(home.velmoraHome, "daemon.json")), 30000);
  // one unmeasured round each: the first start reads every library from disk
  await round(app, env);
  await round(minimal, env);
  const runs = { app: [], minimal: [] };
  for (let i = 0; i < rounds; i++) {
    runs.app.push(await round(app, env));
    runs.minimal.push(await round(minimal, env));
  }
  const row = (name, xs, unit) =>
    `${name.padEnd(26)} p50 ${String(quantile(xs, 0.5).toFixed(unit === "ms" ? 0 : 1)).padStart(7)} ${unit}   p99 ${String(quantile(xs, 0.99).toFixed(unit === "ms" ? 0 : 1)).padStart(7)} ${unit}`;
  const ms = (k) => runs[k].map((r) => r.ms);
  const mib = (k) => runs[k].map((r) => r.kib / 1024);
  console.log(`start-up and idle memory, ${rounds} alternating rounds (application on its "${runs.app[0].screen}" screen)`);
  console.log(row("start-up, application", ms("app"), "ms"));
  console.log(row("start-up, minimal window", ms("minimal"), "ms"));
  console.log(`${"start-up ratio".padEnd(26)} p50 ${(quantile(ms("app"), 0.5) / quantile(ms("minimal"), 0.5)).toFixed(2)}x   p99 ${(quantile(ms("app"), 0.99) / quantile(ms("minimal"), 0.99)).toFixed(2)}x   (target 1.10x)`);
  for (const k of ["app", "minimal"]) {
    const p50 = (phase) => quantile(runs[k].map((r) => r.phases[phase]), 0.5).toFixed(0);
    console.log(
      `${`  ${k === "app" ? "application" : "minimal window"}, p50 of`.padEnd(26)} exec to page load ${p50("page")} ms, to scripts run ${p50("scripts")} ms, to first screen ${p50("screen")} ms`,
    );
  }
  // the application's marked steps, each the p50 over the rounds that reached it (a step before the scripts'
  // run, such as the script's own start, is negative)
  const names = [...new Set(runs.app.flatMap((r) => Object.keys(r.steps ?? {})))];
  const stepP50 = (n) => quantile(runs.app.filter((r) => n in r.steps).map((r) => r.steps[n]), 0.5);
  names.sort((a, b) => stepP50(a) - stepP50(b));
  if (names.length > 0)
    console.log(`${"  application, p50 from".padEnd(26)} scripts run: ${names.map((n) => `${n} ${stepP50(n).toFixed(0)}`).join(", ")} ms`);
  console.log(row(`idle PSS, application (${runs.app[0].processes} proc)`, mib("app"), "MiB"));
  console.log(row(`idle PSS, minimal (${runs.minimal[0].processes} proc)`, mib("minimal"), "MiB"));
  console.log(`${"idle memory ratio".padEnd(26)} p50 ${(quantile(mib("app"), 0.5) / quantile(mib("minimal"), 0.5)).toFixed(2)}x   p99 ${(quantile(mib("app"), 0.99) / quantile(mib("minimal"), 0.99)).toFixed(2)}x   (target 1.10x)`);
} finally {
  daemon.kill("SIGTERM");
  await new Promise((r) => (daemon.exitCode !== null ? r() : daemon.once("exit", r)));
  stopDisplay();
  home.remove();
}
