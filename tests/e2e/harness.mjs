// End-to-end harness: the real application under Xvfb, driven by WebKitWebDriver.
import { execFile, execFileSync, spawn, spawnSync } from "node:child_process";
import { closeSync, createReadStream, existsSync, mkdtempSync, openSync, rmSync, mkdirSync, readFileSync, readlinkSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer, request as httpRequest } from "node:http";
import { createServer } from "node:net";
import { constants as osConstants, tmpdir } from "node:os";
import { basename, join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

export const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const appBinary = process.env.VELMORA_APP ?? join(root, "build-test/velmora-app");
export const standin = join(root, "tests/standin/velmora");
export const shotsDir = join(root, "build-test/e2e-shots");
// Each launch's standard error (the driver's, the application's and its web processes'), kept for a
// failure to quote.
const logsDir = join(root, "build-test/e2e-logs");
let launches = 0;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` (every 100 ms, up to `timeout`) until it gives something truthy, and returns that.
export async function until(what, probe, timeout = 60000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.on("error", rej);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

// ---- processes the harness starts, and how long it waits for them ---------------------------------------

// How long the harness waits for another process to answer (the web driver, Xvfb, a bus, the stand-in, a
// command-line tool): long enough for a very busy machine, short enough that one that hangs or has gone
// fails the test instead of holding the whole run.
export const ANSWER_TIMEOUT_MS = Number(process.env.VELMORA_E2E_ANSWER_TIMEOUT_MS) || 180_000;
// How long a process that the harness ends has between SIGTERM and SIGKILL.
export const STOP_TIMEOUT_MS = Number(process.env.VELMORA_E2E_STOP_TIMEOUT_MS) || 10_000;

const inSeconds = (ms) => `${ms / 1000} s`;

// The processes this file started and has not ended yet (one that died by itself may have left what it
// started). Whatever is left when the file ends, or when the test runner ends it for running too long, is
// killed with all it started, so that a hang leaves nothing behind.
const started = new Set();
let watchingExit = false;

function track(proc, name) {
  if (!watchingExit) watchExit();
  proc.label = name;
  started.add(proc);
  // Neither it nor its output keeps the file running: one a test forgot to end goes when the file does.
  proc.unref();
  proc.stdout?.unref();
  // A program that cannot be started at all: without a listener the error would end the file.
  proc.on("error", (e) => {
    proc.spawnError ??= e;
    started.delete(proc);
  });
  return proc;
}

function running(proc) {
  return proc.exitCode === null && proc.signalCode === null && !proc.spawnError;
}

// How a process of the harness ended, for an error that says so.
function ending(proc) {
  if (proc.spawnError) return `could not be started (${proc.spawnError.message})`;
  if (proc.signalCode) return `was killed by ${proc.signalCode}`;
  return `exited with code ${proc.exitCode}`;
}

// /proc/<pid>/stat, read past the program's name (which may hold spaces): the fields a process tree needs.
function procStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return { pid, comm: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")), state: f[0], ppid: Number(f[1]), session: Number(f[3]), start: f[19] };
  } catch {
    return null;
  }
}

// What `pid` started, and what those started, read at one moment. A process that leads a session of its
// own (the engine's daemon, which outlives the window on purpose; a pseudo-terminal's program) is not
// followed: a test ends its daemons by the pids they record, and a terminal's program goes with its
// terminal.
export function processTree(pid) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const p = procStat(Number(entry));
    if (!p) continue;
    if (!children.has(p.ppid)) children.set(p.ppid, []);
    children.get(p.ppid).push(p);
  }
  const tree = [];
  const stack = [pid];
  while (stack.length) {
    for (const child of children.get(stack.pop()) ?? []) {
      if (child.pid === child.session) continue;
      tree.push(child);
      stack.push(child.pid);
    }
  }
  return tree;
}

// Whether a process read by `processTree` is still that process and still runs.
export function alive(p) {
  const now = procStat(p.pid);
  return !!now && now.start === p.start && now.state !== "Z";
}

function signal(pid, sig) {
  try {
    process.kill(pid, sig);
  } catch {}
}

async function gone(isRunning, ms) {
  const end = Date.now() + ms;
  while (isRunning()) {
    if (Date.now() >= end) return false;
    await sleep(50);
  }
  return true;
}

// SIGTERM, a bounded wait, then SIGKILL and another.
async function terminate(name, isRunning, kill) {
  if (!isRunning()) return;
  kill("SIGTERM");
  if (await gone(isRunning, STOP_TIMEOUT_MS)) return;
  kill("SIGKILL");
  if (!(await gone(isRunning, STOP_TIMEOUT_MS))) throw new Error(`${name} still runs after SIGKILL`);
}

// What `proc` started as far as the harness knows: what it was seen to start before (`proc.seen`, which
// stays known once `proc` has died and left it to init) and what it has started now.
function startedBy(proc) {
  const tree = new Map();
  for (const p of [...(proc.seen ?? []), ...(proc.pid ? processTree(proc.pid) : [])]) tree.set(`${p.pid}@${p.start}`, p);
  return [...tree.values()];
}

// Ends `proc` (a process the harness started) and what it started.
export async function stopProcess(proc) {
  const tree = startedBy(proc);
  await terminate(proc.label ?? "a process", () => running(proc), (sig) => proc.kill(sig));
  await Promise.all(tree.map((p) => terminate(`process ${p.pid} (started by ${proc.label})`, () => alive(p), (sig) => signal(p.pid, sig))));
  started.delete(proc);
}

function killLeftovers() {
  for (const proc of started) {
    const tree = startedBy(proc);
    proc.kill("SIGKILL");
    for (const p of tree) if (alive(p)) signal(p.pid, "SIGKILL");
  }
  started.clear();
}
// Set up with the first process started, so that a program that only reads the harness keeps its own
// handling of signals.
function watchExit() {
  watchingExit = true;
  process.on("exit", killLeftovers);
  for (const sig of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    process.once(sig, () => {
      killLeftovers();
      process.exit(128 + osConstants.signals[sig]);
    });
  }
}

// Starts a helper program, ready once its standard output holds what `ready` looks for; resolves to the
// process and that output.
async function startHelper(name, command, args, { env, stderr = "ignore", ready = "\n" } = {}) {
  const proc = track(spawn(command, args, { env, stdio: ["ignore", "pipe", stderr] }), name);
  try {
    const output = await new Promise((res, rej) => {
      let out = "";
      const timer = setTimeout(() => rej(new Error(`${name} was not ready within ${inSeconds(ANSWER_TIMEOUT_MS)}`)), ANSWER_TIMEOUT_MS);
      const fail = () => {
        clearTimeout(timer);
        rej(new Error(`${name} ${ending(proc)}${proc.spawnError ? "" : " before it was ready"}`));
      };
      proc.stdout.on("data", (d) => {
        out += d;
        if (out.includes(ready)) {
          clearTimeout(timer);
          res(out);
        }
      });
      proc.once("exit", fail);
      proc.once("error", fail);
    });
    return { proc, output };
  } catch (e) {
    await stopProcess(proc);
    throw e;
  }
}

// A helper as the tests see it: `stop()` ends it within the harness's bounds.
function helper(proc, more = {}) {
  return { ...more, stop: () => stopProcess(proc) };
}

// One X server for the whole test file (unless DISPLAY is set and VELMORA_E2E_OWN_X is not).
let xserver = null;
export function display() {
  if (process.env.DISPLAY && !process.env.VELMORA_E2E_OWN_X) return Promise.resolve(process.env.DISPLAY);
  xserver ??= startHelper("Xvfb", "Xvfb", ["-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"]).then(
    ({ proc, output }) => ({ proc, display: `:${output.trim()}` }),
  );
  const starting = xserver;
  // A start that failed is not kept: the next call tries again.
  return starting.then(
    (x) => x.display,
    (e) => {
      if (xserver === starting) xserver = null;
      throw e;
    },
  );
}

// Ends the X server; awaiting it is optional, its end is bounded either way.
export async function stopDisplay() {
  const starting = xserver;
  xserver = null;
  const x = await starting?.catch(() => null);
  if (x) await stopProcess(x.proc);
}

// A fresh home for one application run: HOME, VELMORA_HOME, XDG folders, and a bin folder first on PATH.
export function makeHome() {
  const dir = mkdtempSync(join(tmpdir(), "ve2e-"));
  const home = join(dir, "h");
  const bin = join(dir, "bin");
  for (const d of [home, bin, join(home, ".velmora"), join(dir, "run")]) mkdirSync(d, { recursive: true });
  return {
    dir,
    home,
    bin,
    velmoraHome: join(home, ".velmora"),
    env: {
      HOME: home,
      VELMORA_HOME: join(home, ".velmora"),
      XDG_DATA_HOME: join(dir, "data"),
      XDG_CACHE_HOME: join(dir, "cache"),
      XDG_CONFIG_HOME: join(dir, "config"),
      XDG_RUNTIME_DIR: join(dir, "run"),
      PATH: `${bin}:${process.env.PATH}`,
    },
    // Writes an executable script into the bin folder.
    tool(name, script) {
      writeFileSync(join(bin, name), script, { mode: 0o755 });
    },
    remove() {
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// ---- the web driver --------------------------------------------------------------------------------------

// One call to the web driver, `what` naming it in the error of a call that fails: the driver's answer, or
// its error as `<error>: <message>`.
async function driverCall(driver, url, method, body, what) {
  if (!running(driver)) throw new Error(`the web driver ${ending(driver)}: ${what} was not sent`);
  let json;
  try {
    const r = await fetch(url, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(ANSWER_TIMEOUT_MS),
    });
    json = await r.json();
  } catch (e) {
    if (e?.name === "TimeoutError") throw new Error(`the web driver did not answer ${what} within ${inSeconds(ANSWER_TIMEOUT_MS)}`);
    // A driver that dies mid-call drops the connection a moment before its end is seen.
    await gone(() => running(driver), 1000);
    if (!running(driver)) throw new Error(`the web driver ${ending(driver)} during ${what}`);
    throw new Error(`the web driver failed ${what}: ${e?.cause?.message ?? e?.message ?? e}`);
  }
  if (json?.value?.error) throw new Error(`${json.value.error}: ${json.value.message}`);
  return json?.value;
}

// What the web driver answers a script that the page's unloading cut short.
const isNavigationError = (e) => /^no such frame: |before the unload event/.test(e?.message ?? "");

export class Session {
  constructor(base, id, driver, log = null) {
    this.base = base;
    this.id = id;
    this.driver = driver;
    this.log = log;
  }

  async cmd(method, path, body) {
    try {
      return await driverCall(this.driver, `${this.base}/session/${this.id}${path}`, method, body, `${method} ${path}`);
    } catch (e) {
      // The driver says little when the application or its page went away: what still ran, and what
      // they printed last, tell which and why.
      if (e instanceof Error && /page crash or hang|^unknown error/.test(e.message)) e.message += `; ${this.aftermath()}`;
      throw e;
    }
  }

  aftermath() {
    const all = new Map();
    for (const p of [...(this.driver.seen ?? []), ...(this.driver.pid ? processTree(this.driver.pid) : [])]) all.set(`${p.pid}@${p.start}`, p);
    const running = [...all.values()].filter(alive).map((p) => `${p.comm} ${p.pid}`).join(", ") || "nothing";
    let tail = "(not kept)";
    if (this.log && existsSync(this.log)) tail = JSON.stringify(readFileSync(this.log, "utf8").slice(-2000));
    return `of what the application started, still running: ${running}; its standard error ended with: ${tail}`;
  }

  // Whether the web driver still runs: a call to one that has gone fails at once, and is not worth retrying.
  driverGone() {
    return !running(this.driver);
  }

  // Runs `body` in the page as an async function of `args`; resolves to what it returns.
  async run(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...a) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ err: typeof e === "string" ? e : String(e && e.message || e) }));`;
    return this.cmd("POST", "/execute/async", { script, args });
  }

  // Calls a native command from the page: { ok } or { err }.
  invoke(command, args = {}) {
    return this.run("return await window.__VELMORA_SHELL__.invoke(a[0], a[1]);", command, args);
  }

  url() {
    return this.cmd("GET", "/url");
  }

  async waitFor(body, { timeout = 60000, interval = 100 } = {}, ...args) {
    const end = Date.now() + timeout;
    let last;
    while (Date.now() < end) {
      try {
        last = await this.run(body, ...args);
      } catch (e) {
        // A page that is being replaced (a reload the test asked for just before) drops the script that
        // was running in it: the page to wait on is the next one, so ask it again.
        if (!isNavigationError(e) || this.driverGone()) throw e;
        last = { navigating: e.message };
      }
      if (last.ok) return last.ok;
      await sleep(interval);
    }
    throw new Error(`timed out waiting for: ${body} (last: ${JSON.stringify(last)})`);
  }

  async screenshot(name) {
    const png = await this.cmd("GET", "/screenshot");
    mkdirSync(shotsDir, { recursive: true });
    const file = join(shotsDir, `${name}.png`);
    writeFileSync(file, Buffer.from(png, "base64"));
    return file;
  }

  // Ends the session, the driver and the application it started, each within the harness's bounds, even
  // when the driver has gone or no longer answers. Closing twice closes once.
  close() {
    this.closing ??= (async () => {
      if (running(this.driver)) {
        try {
          await driverCall(this.driver, `${this.base}/session/${this.id}`, "DELETE", undefined, "DELETE /session");
        } catch {}
      }
      await stopProcess(this.driver);
    })();
    return this.closing;
  }
}

// Starts WebKitWebDriver with the given environment and opens a session on the application (or on another
// WebKitGTK program, with `ready` the script that tells its page has loaded). With `stderr` (a file), the
// driver's standard error, which the application it starts inherits, goes there. A launch that fails
// leaves nothing running.
export async function launch(
  env = {},
  { args = [], binary = appBinary, stderr = null, ready = "return document.readyState === 'complete' && !!window.__VELMORA_SHELL__;" } = {},
) {
  const disp = await display();
  const port = await freePort();
  let log = stderr;
  if (!log && !process.env.VELMORA_E2E_VERBOSE) {
    mkdirSync(logsDir, { recursive: true });
    log = join(logsDir, `${basename(process.argv[1] ?? "e2e", ".test.mjs")}-${process.pid}-${++launches}.log`);
    writeFileSync(log, "");
  }
  const errFd = log ? openSync(log, "a") : null;
  const driver = track(
    spawn("WebKitWebDriver", [`--port=${port}`], {
      env: { ...process.env, DISPLAY: disp, NO_AT_BRIDGE: "1", ...env },
      stdio: ["ignore", "ignore", errFd ?? "inherit"],
    }),
    "WebKitWebDriver",
  );
  if (errFd !== null) closeSync(errFd);
  const base = `http://127.0.0.1:${port}`;
  let session = null;
  try {
    await until(
      "the web driver",
      async () => {
        if (!running(driver)) throw new Error(`the web driver ${ending(driver)} before it answered`);
        try {
          return (await fetch(`${base}/status`, { signal: AbortSignal.timeout(5000) })).ok;
        } catch {
          return false;
        }
      },
      ANSWER_TIMEOUT_MS,
    );
    const created = await driverCall(driver, `${base}/session`, "POST", {
      capabilities: {
        // A page's script that waits on the window (a dialog typed into by xdotool, say) can take more than
        // the driver's default 30 s on a busy machine; the driver's answers stay bounded by ANSWER_TIMEOUT_MS.
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
          timeouts: { script: 120_000 },
        },
      },
    }, "POST /session");
    if (!created?.sessionId) throw new Error(`no session: ${JSON.stringify(created)}`);
    // The application and its web processes: ended with the driver even if the driver dies and leaves them.
    driver.seen = processTree(driver.pid);
    session = new Session(base, created.sessionId, driver, log);
    await session.waitFor(ready);
    return session;
  } catch (e) {
    // An application that never reached the driver: what was running, and where each process waited.
    if (!session && e instanceof Error) e.message += `; the driver had started: ${describeTree(driver)}`;
    await (session ? session.close() : stopProcess(driver));
    throw e;
  }
}

function describeTree(proc) {
  const read = (pid, what) => {
    try {
      return readFileSync(`/proc/${pid}/${what}`, "utf8").trim();
    } catch {
      return "?";
    }
  };
  const tree = proc.pid ? processTree(proc.pid) : [];
  return tree.map((p) => `${read(p.pid, "comm")} ${p.pid} ${p.state} waiting in ${read(p.pid, "wchan") || "-"}`).join(", ") || "nothing";
}

// ---- the stand-in engine, a private session bus and a desktop notification service ------------------

export const standinDir = join(root, "tests/standin");
export const fakeNotifydBinary = join(root, "build-test/fake-notifyd");

const run = (file, args) =>
  new Promise((res) =>
    execFile(file, args, { encoding: "utf8", timeout: ANSWER_TIMEOUT_MS, killSignal: "SIGKILL" }, (err, stdout, stderr) => res({ err, stdout, stderr })),
  );

// The environment of an application run that finds the stand-in first on PATH, with its control routes on.
// Every daemon it starts appends its pid to the home's standin.pids, so the test can end exactly those.
export function standinEnv(home, extra = {}) {
  return {
    ...home.env,
    PATH: `${standinDir}:${home.env.PATH}`,
    VELMORA_BIN: undefined,
    VELMORA_STANDIN_CONTROL: "1",
    VELMORA_STANDIN_PIDFILE: join(home.dir, "standin.pids"),
    ...extra,
  };
}

// Calls the stand-in's control routes (or any route) over its Unix socket: { status, body }.
export function control(home, method, path, body, headers = {}) {
  return new Promise((res, rej) => {
    const timer = setTimeout(
      () => req.destroy(new Error(`the stand-in did not answer ${method} ${path} within ${inSeconds(ANSWER_TIMEOUT_MS)}`)),
      ANSWER_TIMEOUT_MS,
    );
    const req = httpRequest(
      { socketPath: join(home.velmoraHome, "daemon.sock"), method, path, headers: { "content-type": "application/json", ...headers } },
      (r) => {
        let text = "";
        r.setEncoding("utf8");
        r.on("data", (d) => (text += d));
        r.on("end", () => {
          clearTimeout(timer);
          let parsed = text;
          try {
            parsed = JSON.parse(text);
          } catch {}
          res({ status: r.statusCode, body: parsed, text });
        });
      },
    );
    req.on("error", (e) => {
      clearTimeout(timer);
      rej(e);
    });
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// The stand-in daemons for `pidFile` that run but may not have recorded their pid yet: one that the
// application started just before it was ended is still loading, records itself once the file has been
// read, and then writes into a home that is being removed. Found by their command line and environment.
function standinsStarting(pidFile) {
  const mark = `VELMORA_STANDIN_PIDFILE=${pidFile}`;
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      if (!args.includes(standin) || !args.includes("daemon")) continue;
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(mark)) found.push(Number(entry));
    } catch {}
  }
  return found;
}

// Ends the stand-in daemons this home's application runs started: those that recorded their pids, and
// those still starting.
export async function endStandins(home) {
  const pidFile = join(home.dir, "standin.pids");
  let pids = [];
  try {
    pids = readFileSync(pidFile, "utf8").split("\n").filter(Boolean).map(Number);
  } catch {}
  // Read now: a pid that a later process takes over is no longer the daemon's.
  const daemons = [...new Set([...pids, ...standinsStarting(pidFile)])].map(procStat).filter(Boolean);
  await Promise.all(daemons.map((p) => terminate(`the stand-in daemon ${p.pid}`, () => alive(p), (sig) => signal(p.pid, sig))));
}

// A session bus of the test's own: it activates no services, so nothing outlives it but what the test starts.
export async function privateBus(dir) {
  const config = join(dir, "bus.conf");
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${dir}</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>\n`,
  );
  const { proc, output } = await startHelper("dbus-daemon", "dbus-daemon", [`--config-file=${config}`, "--nofork", "--print-address=1"]);
  return helper(proc, { address: output.trim() });
}

// The fake desktop notification service on `bus`; `records()` reads what it was shown so far.
export async function notificationService(bus, logFile) {
  writeFileSync(logFile, "");
  const { proc } = await startHelper("fake-notifyd", fakeNotifydBinary, [logFile], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address },
    stderr: "inherit",
    ready: "ready",
  });
  return helper(proc, {
    records() {
      return readFileSync(logFile, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
    },
  });
}

export const fakeSniWatcherBinary = join(root, "build-test/fake-sni-watcher");

// A tray host's watcher on `bus`; `registrations()` lists the item names it was given so far.
export async function trayWatcher(bus, logFile) {
  writeFileSync(logFile, "");
  const { proc } = await startHelper("fake-sni-watcher", fakeSniWatcherBinary, [logFile], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address },
    stderr: "inherit",
    ready: "ready",
  });
  return helper(proc, {
    registrations() {
      return readFileSync(logFile, "utf8").split("\n").filter(Boolean).map((l) => l.split(" ")[0]);
    },
  });
}

// Calls `method` of the tray item `name` on `bus` as a tray host does: { err, stdout }.
export function trayCall(bus, name, method, ...args) {
  return run("gdbus", [
    "call", "--address", bus.address, "--dest", name, "--object-path", "/StatusNotifierItem",
    "--method", `org.kde.StatusNotifierItem.${method}`, ...args,
  ]);
}

// What the tray item on `bus` shows, read in one go as a host reads it: { name, title, tooltip }, or null
// while there is no item.
export async function trayItem(bus) {
  const names = await run("gdbus", [
    "call", "--address", bus.address, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
    "--method", "org.freedesktop.DBus.ListNames",
  ]);
  const name = (names.stdout.match(/org\.kde\.StatusNotifierItem-[0-9]+-[0-9]+/g) ?? [])[0];
  if (!name) return null;
  const all = await run("gdbus", [
    "call", "--address", bus.address, "--dest", name, "--object-path", "/StatusNotifierItem",
    "--method", "org.freedesktop.DBus.Properties.GetAll", "org.kde.StatusNotifierItem",
  ]);
  if (all.err) return null;
  const title = /'Title': <'([^']*)'>/.exec(all.stdout);
  const tooltip = /'ToolTip': <\('[^']*', @a\(iiay\) \[\], '([^']*)', '[^']*'\)>/.exec(all.stdout);
  return { name, title: title ? title[1] : null, tooltip: tooltip ? tooltip[1] : null };
}

// Sizes the application's window (the page's viewport follows it).
Session.prototype.setWindowSize = function (width, height) {
  return this.cmd("POST", "/window/rect", { width, height });
};

// A screenshot of what the window shows once it has settled: the page has painted twice since the last
// change and two captures in a row agree (a capture can lag a resize or a restyle by a frame).
Session.prototype.settledScreenshot = async function (name) {
  // Polled rather than awaited in one script: on a busy machine two frames can take longer than the
  // driver lets a single script run.
  await this.run("window.__painted = false; requestAnimationFrame(() => requestAnimationFrame(() => { window.__painted = true; }));");
  await this.waitFor("return window.__painted === true;");
  let previous = null;
  for (let i = 0; i < 30; i++) {
    await sleep(150);
    const png = await this.cmd("GET", "/screenshot");
    if (png === previous) break;
    previous = png;
  }
  mkdirSync(shotsDir, { recursive: true });
  const file = join(shotsDir, `${name}.png`);
  writeFileSync(file, Buffer.from(previous, "base64"));
  return file;
};

// ---- the stand-in's agents in tmux ----------------------------------------------------------------------

// The stand-in runs its agents on a tmux server in `tmuxDir`, the test's own socket folder, outside any
// tmux of the user's.
export function agentsEnv(home, tmuxDir, extra = {}) {
  return standinEnv(home, { TMUX_TMPDIR: tmuxDir, TMUX: undefined, TMUX_PANE: undefined, VELMORA_STANDIN_TMUX: "1", ...extra });
}

// Runs tmux on the server `server` (a socket path or a name) in `tmuxDir`.
export function tmuxOn(tmuxDir, server, ...args) {
  const env = { ...process.env, TMUX_TMPDIR: tmuxDir };
  delete env.TMUX;
  const where = server.includes("/") ? ["-S", server] : ["-L", server];
  return spawnSync("tmux", ["-f", "/dev/null", ...where, ...args], { env, encoding: "utf8", timeout: ANSWER_TIMEOUT_MS, killSignal: "SIGKILL" });
}

// The agent `id`'s record, read through the page's request relay once it names the agent's tmux window
// and the agent has greeted in that window.
export async function runningAgent(app, tmuxDir, id) {
  const agent = await until(`agent ${id}'s tmux window`, async () => {
    const r = await app.invoke("daemon_request", { method: "GET", path: `/v1/agents/${id}`, body: null });
    if (!r.ok || r.ok.status !== 200) return null;
    const a = JSON.parse(r.ok.body);
    return a.window ? a : null;
  });
  await until(`agent ${id}'s greeting`, () =>
    tmuxOn(tmuxDir, agent.tmux_server, "capture-pane", "-p", "-t", agent.window).stdout.includes(`agent ${id} is running`),
  );
  return agent;
}

// The stand-in ends its agents' server itself; this only makes sure of it.
export function endAgentsServer(tmuxDir, agent) {
  if (agent && tmuxOn(tmuxDir, agent.tmux_server, "display-message", "-p", "#{pid}").status === 0) {
    tmuxOn(tmuxDir, agent.tmux_server, "kill-server");
  }
}

// A tmux socket folder of the test's own, for `agentsEnv`.
export function tmuxFolder() {
  return mkdtempSync(join(tmpdir(), "ve2e-tmux-"));
}

// The stand-in's starting state, written into the engine home; the path goes in VELMORA_STANDIN_STATE.
export function seedState(home, state) {
  const file = join(home.dir, "state.json");
  writeFileSync(file, JSON.stringify(state));
  return file;
}

// The usual end of a file whose stand-in ran agents in tmux: what `finish` ends, then the agents'
// server (when the file knows its `agent`) and the socket folder.
export async function finishAgents(app, home, tmuxDir, agent = null) {
  await finish(app, home);
  if (tmuxDir) {
    endAgentsServer(tmuxDir, agent);
    rmSync(tmuxDir, { recursive: true, force: true });
  }
}

// ---- driving the page as a user would ------------------------------------------------------------------

// The key under which WebDriver hands back an element reference.
export const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// Every screen is looked at in the usual window and in the smallest one.
export const SIZES = [
  [1280, 800],
  [720, 480],
];

// Up to three elements that stick out to the right of the window; `skip` is a selector whose insides
// scroll sideways on purpose.
export function fitsWidth(skip) {
  return `
  const w = document.documentElement.clientWidth;
  return [...document.querySelectorAll("#root *")].filter((e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.right > w + 1${skip ? ` && !e.closest(${JSON.stringify(skip)})` : ""};
  }).slice(0, 3).map((e) => e.className || e.tagName);`;
}

// Waited for: the page may still be rendering the element when it is first looked up.
Session.prototype.element = async function (css) {
  const found = await until(`the element ${css}`, async () => {
    try {
      return await this.cmd("POST", "/element", { using: "css selector", value: css });
    } catch (e) {
      if (this.driverGone()) throw e;
      return null;
    }
  });
  if (!found[ELEMENT]) throw new Error(`no element reference in ${JSON.stringify(found)}`);
  return found[ELEMENT];
};

// Something passing over the element (a notice arriving, the screen still moving as its parts fill in)
// takes a click aimed at it: a user waits until it is clear and clicks again, so the click is tried again,
// on the element as found then, until it lands or the wait runs out.
Session.prototype.click = async function (css, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await this.cmd("POST", `/element/${await this.element(css)}/click`, {});
    } catch (e) {
      if (!/^element click intercepted/.test(e?.message ?? "") || Date.now() >= end) throw e;
    }
    await sleep(100);
  }
};

// Waits until the element `where` finds (a CSS selector, or an XPath when it starts with "/") is in view,
// stands where it stood at the look before, and is what a pointer at its middle would reach: where a
// user's click would land once what is still arriving above it has stopped pushing it about. Each look
// measures only after a frame has been drawn since its scroll: rows that scrolling brings into view take
// their drawn height in that frame, not when they are measured, and on a busy machine two looks can come
// before it.
Session.prototype.untilStill = function (where) {
  return this.waitFor(
    `const [where] = a;
     const find = () => where.startsWith("/") ? document.evaluate(where, document, null, 9, null).singleNodeValue : document.querySelector(where);
     let e = find();
     if (!e) return false;
     e.scrollIntoView({ block: "nearest" });
     // A hidden page draws no frames: then a second's wait stands in for one.
     await Promise.race([
       new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
       new Promise((done) => setTimeout(done, 1000)),
     ]);
     e = find();
     if (!e) return false;
     const r = e.getBoundingClientRect();
     const at = JSON.stringify([where, r.x, r.y, r.width, r.height]);
     const still = window.__e2eStillAt === at;
     window.__e2eStillAt = at;
     return still && r.height > 0 && e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));`,
    {},
    where,
  );
};

// Without a click first the caret lands after the text already there.
Session.prototype.typeInto = async function (css, keys, { click = true } = {}) {
  const id = await this.element(css);
  if (click) await this.cmd("POST", `/element/${id}/click`, {});
  await this.cmd("POST", `/element/${id}/value`, { text: keys });
};

// Clicks, as a user would, the first enabled button inside `within` whose text is `name` (or whose
// accessible name is, with `label`); with `partial`, else the first whose text holds it.
Session.prototype.press = async function (name, { within = "main", label = true, partial = false } = {}) {
  await this.waitFor(
    `const all = [...document.querySelectorAll(a[0] + " button")].filter((e) => !e.disabled);
     const b = all.find((e) => e.textContent.trim() === a[1] || (a[2] && e.getAttribute("aria-label") === a[1])) ?? (a[3] ? all.find((e) => e.textContent.includes(a[1])) : undefined);
     if (!b) return false;
     document.querySelectorAll("[data-e2e-target]").forEach((e) => e.removeAttribute("data-e2e-target"));
     b.setAttribute("data-e2e-target", "");
     b.scrollIntoView({ block: "center" });
     return true;`,
    {},
    within,
    name,
    label,
    partial,
  );
  await this.click("[data-e2e-target]");
};

// An element's accessible name as these lookups read it: its aria-label, or else its text.
const NAME_OF = `const nameOf = (e) => (e.getAttribute("aria-label") || e.textContent || "").trim();`;

// The first enabled element that `kind` (a selector) matches inside `scope` (a selector; the whole page
// without one) whose accessible name is `name`.
const NAMED = `
  const [scope, kind, name] = a;
  const root = scope ? document.querySelector(scope) : document;
  if (!root) return null;
  ${NAME_OF}
  return [...root.querySelectorAll(kind)].find((e) => nameOf(e) === name && !e.disabled) ?? null;`;

// What the page held where an element was looked for in vain, for the failure's message: the scope's
// elements of that kind with their names and whether they were disabled, and the scope's text.
const SEEN = `
  const [scope, kind] = a;
  const root = scope ? document.querySelector(scope) : document.body;
  if (!root) return "no element matches " + scope + "; the page reads: " + document.body.innerText.slice(0, 1500);
  ${NAME_OF}
  const found = [...root.querySelectorAll(kind)].map((e) => JSON.stringify(nameOf(e)) + (e.disabled ? " (disabled)" : ""));
  return "found " + (found.join(", ") || "none") + "; the scope reads: " + root.innerText.slice(0, 1500);`;

// Waits for the element `named` finds and gives its reference.
Session.prototype.named = async function (kind, name, scope = null) {
  try {
    return (await this.waitFor(NAMED, {}, scope, kind, name))[ELEMENT];
  } catch (e) {
    if (!String(e.message).startsWith("timed out")) throw e;
    const seen = await this.run(SEEN, scope, kind).catch((why) => ({ ok: `(the page could not be read: ${why.message})` }));
    throw new Error(`no enabled ${kind} named ${JSON.stringify(name)} in ${scope ?? "the page"} within a minute: ${seen.ok}`);
  }
};

// Sends `action` (click, value) to that element. React may replace it between finding and using it:
// then it is found again.
Session.prototype.onNamed = async function (kind, name, scope, action, body) {
  for (let tries = 0; ; tries++) {
    try {
      return await this.cmd("POST", `/element/${await this.named(kind, name, scope)}/${action}`, body);
    } catch (e) {
      if (!String(e.message).startsWith("stale element reference") || tries >= 20) throw e;
    }
  }
};

Session.prototype.clickNamed = function (kind, name, scope = null) {
  return this.onNamed(kind, name, scope, "click", {});
};

// Types into the field whose accessible name is `name`, after what it holds.
Session.prototype.typeNamed = function (kind, name, text, scope = null) {
  return this.onNamed(kind, name, scope, "value", { text });
};

// Waits until the text of `css` holds `text`.
Session.prototype.untilText = function (css, text) {
  return this.waitFor("const e = document.querySelector(a[0]); return !!e && e.textContent.includes(a[1]);", {}, css, text);
};

Session.prototype.text = function (css) {
  return this.run("return document.querySelector(a[0])?.textContent.trim() ?? null;", css).then((r) => r.ok);
};

// Waits until the text of `css` is `expected` (a string) or matches it (a pattern); resolves to the text.
Session.prototype.waitText = function (what, css, expected) {
  return until(what, async () => {
    const t = await this.text(css);
    return (typeof expected === "string" ? t === expected : expected.test(t ?? "")) && t;
  });
};

// Picks an option of the list `css` as the keyboard would: the list's own change event, through React's setter.
Session.prototype.chooseOption = function (css, value) {
  return this.waitFor(
    `const s = document.querySelector(a[0]);
     if (!s || ![...s.options].some((o) => o.value === a[1])) return false;
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, a[1]);
     s.dispatchEvent(new Event("change", { bubbles: true }));
     return true;`,
    {},
    css,
    value,
  );
};

// Types `text` into the field `css` one character at a time within a single task of the page, so that no
// timer of the page can run between two keystrokes however busy the machine is: a burst of typing.
Session.prototype.typeBurst = function (css, text) {
  return this.run(
    `const f = document.querySelector(a[0]);
     if (!f) throw new Error("no field " + a[0]);
     f.focus();
     const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(f), "value").set;
     for (const ch of a[1]) {
       setter.call(f, f.value + ch);
       f.dispatchEvent(new InputEvent("input", { bubbles: true, data: ch, inputType: "insertText" }));
     }`,
    css,
    text,
  );
};

// The layout's own navigate, which every screen is handed.
export const NAVIGATE = `
    const inner = document.querySelector("main .screen > *");
    let fiber = inner[Object.keys(inner).find((k) => k.startsWith("__reactFiber$"))];
    while (fiber && !(fiber.memoizedProps && typeof fiber.memoizedProps.navigate === "function")) fiber = fiber.return;
    fiber.memoizedProps.navigate(a[0]);`;

Session.prototype.navigate = function (route) {
  return this.run(NAVIGATE, route);
};

// A spinner never holds still, so two captures of it never agree and each screenshot would take its
// longest: while the engine holds a request, that can outlast the app's own limit on the exchange and
// move the page past the state being shown.
const STILL = `
  let s = document.getElementById("e2e-still");
  if (a[0] && !s) {
    s = document.createElement("style");
    s.id = "e2e-still";
    s.textContent = "*, *::before, *::after { animation-play-state: paused !important; }";
    document.head.append(s);
  } else if (!a[0]) s?.remove();`;

// Settled screenshots `<name>-<theme>-<w>x<h>` in both themes at both sizes. Once the page has taken the
// new width, `scrollTo` (a selector) or `prepare` brings the state into view and `check` asserts that it fits (by default: nothing
// sticks out to the right, once the page has laid itself out again, outside `skip`, a selector whose insides run wider on
// purpose). With `still`, animations stand still meanwhile.
Session.prototype.shots = async function (
  name,
  { themes = ["dark", "light"], scrollTo, prepare, check, skip, still = false, resetTheme = true } = {},
) {
  if (still) await this.run(STILL, true);
  for (const theme of themes) {
    await this.run("document.documentElement.dataset.theme = a[0];", theme);
    for (const [w, h] of SIZES) {
      await this.setWindowSize(w, h);
      await this.waitFor("return document.documentElement.clientWidth === a[0] && a[0];", {}, w);
      if (scrollTo) await this.run("document.querySelector(a[0])?.scrollIntoView({ block: 'start' });", scrollTo);
      if (prepare) await prepare(w, h);
      if (check) await check(theme, w, h);
      else {
        // A resize lays the page out again over a few frames (a terminal refits in a later one): the
        // layout judged is the last one seen.
        let over;
        await until("the layout to fit", async () => (over = (await this.run(fitsWidth(skip))).ok).length === 0, 20000).catch(() => {});
        assert.deepEqual(over, [], `${name} ${theme} ${w}x${h}`);
      }
      await this.settledScreenshot(`${name}-${theme}-${w}x${h}`);
    }
  }
  if (resetTheme) await this.run("document.documentElement.removeAttribute('data-theme');");
  await this.setWindowSize(1280, 800);
  if (still) await this.run(STILL, false);
};

// The places where a secret typed into the page must never turn up, each with whether it does: the page
// (its markup and every field's value), the stand-in's request log, its state (which holds the debug log
// the page relays), and the application's standard error when it was captured into `stderrFile`.
export async function secretPlaces(app, home, secret, stderrFile = null) {
  const page = (await app.run("return document.documentElement.outerHTML + [...document.querySelectorAll('input, textarea')].map((i) => i.value).join('|');")).ok;
  const places = {
    page,
    "request log": JSON.stringify((await control(home, "GET", "/_control/log")).body),
    "engine state and debug log": JSON.stringify((await control(home, "GET", "/_control/state")).body),
  };
  if (stderrFile) places["application's standard error"] = existsSync(stderrFile) ? readFileSync(stderrFile, "utf8") : "";
  return Object.fromEntries(Object.entries(places).map(([where, text]) => [where, text.includes(secret)]));
}

// The usual end of a file: the window, the stand-ins it started, its home and the display.
export async function finish(app, home) {
  if (app) await app.close();
  if (home) {
    await endStandins(home);
    home.remove();
  }
  await stopDisplay();
}

// ---- a signed update feed on 127.0.0.1 -------------------------------------------------------------------

// A fresh minisign key pair without a password in `dir`: the secret key's path and the public key as a
// build carries it (the Base64 of the two-line .pub file).
export function minisignKeys(dir) {
  mkdirSync(dir, { recursive: true });
  const secret = join(dir, "update.key");
  const pub = join(dir, "update.pub");
  execFileSync("minisign", ["-G", "-W", "-p", pub, "-s", secret], { stdio: "ignore", timeout: ANSWER_TIMEOUT_MS });
  return { secret, pubkey: readFileSync(pub).toString("base64") };
}

// The Base64 of the .minisig file that the real minisign writes for `file`, as a feed carries it, with
// `comment` as its trusted comment.
export function minisignSign(keys, file, comment = "velmora test build") {
  execFileSync("minisign", ["-S", "-s", keys.secret, "-m", file, "-t", comment], { stdio: "ignore", timeout: ANSWER_TIMEOUT_MS });
  return readFileSync(`${file}.minisig`).toString("base64");
}

// The trusted comment that vouches for a package of `version` for this machine: the update layer installs
// only a package whose signature names the version the feed offers.
export function releaseComment(version) {
  return `version:${version}\tplatform:${platformKey()}`;
}

// The feed's key for this machine, e.g. "linux-x86_64".
export function platformKey() {
  const machine = { x64: "x86_64", arm64: "aarch64", ia32: "i686", arm: "armv7" }[process.arch] ?? process.arch;
  return `linux-${machine}`;
}

// A velmora package of `version` in `dir` (a gzip'd tar of bin/velmora-app and Resources/, marked as a
// tree that may replace itself), signed with `keys` under a trusted comment that names its version and
// platform, so the signed bytes say what they are: { file, bytes, signature }. `extra` adds files (path in
// the tree -> content).
export function updatePackage(dir, version, keys, extra = {}) {
  const tree = join(dir, `tree-${version}`);
  mkdirSync(join(tree, "bin"), { recursive: true });
  mkdirSync(join(tree, "Resources"), { recursive: true });
  writeFileSync(join(tree, "bin/velmora-app"), `#!/bin/sh\necho "velmora ${version}"\n`, { mode: 0o755 });
  for (const name of ["LICENSE", "SCHEDULE-A", "THIRD_PARTY_NOTICES.txt"]) {
    writeFileSync(join(tree, "Resources", name), readFileSync(join(root, "resources", name)));
  }
  writeFileSync(join(tree, "Resources/self-update"), "");
  for (const [path, content] of Object.entries(extra)) writeFileSync(join(tree, path), content);
  const file = join(dir, `velmora-${version}-${platformKey()}.tar.gz`);
  execFileSync("tar", ["-czf", file, "-C", tree, "bin", "Resources"], { timeout: ANSWER_TIMEOUT_MS });
  return { file, bytes: readFileSync(file), signature: minisignSign(keys, file, releaseComment(version)) };
}

// An HTTP server on 127.0.0.1 that answers what the test sets per path. An answer may stop after
// `holdAfter` bytes of its body until the test calls `release()`, so a download can be caught midway, and
// may give a `file` whose contents are streamed as the body (a package too large to hold).
export async function feedServer() {
  const routes = new Map();
  const asked = [];
  let held = [];
  const server = createHttpServer((req, res) => {
    const path = req.url.split("?")[0];
    asked.push(path);
    const answer = routes.get(path) ?? { status: 404, body: "" };
    if (answer.file) {
      res.writeHead(answer.status ?? 200, { "content-length": statSync(answer.file).size });
      return void createReadStream(answer.file).pipe(res);
    }
    const body = Buffer.from(answer.body ?? "");
    res.writeHead(answer.status ?? 200, { "content-length": body.length });
    if (answer.holdAfter === undefined) return void res.end(body);
    res.write(body.subarray(0, answer.holdAfter));
    held.push(() => res.end(body.subarray(answer.holdAfter)));
  });
  await new Promise((res) => server.listen(0, "127.0.0.1", res));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    url: (path) => `${base}${path}`,
    set: (path, answer) => void routes.set(path, answer),
    requests: () => [...asked],
    held: () => held.length,
    release() {
      const waiting = held;
      held = [];
      for (const go of waiting) go();
    },
    close: () =>
      new Promise((res) => {
        server.closeAllConnections();
        server.close(res);
      }),
  };
}

// The ids of the running processes whose program is `binary` (an application that the test started
// through the web driver, which does not tell its id).
export function processesOf(binary) {
  const ids = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) === binary) ids.push(Number(entry));
    } catch {}
  }
  return ids;
}

// The ids of the running processes whose parent is `pid` (the app under the web driver, its web process).
export function childProcesses(pid) {
  const ids = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      if (Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid) ids.push(Number(entry));
    } catch {}
  }
  return ids;
}

// The peak resident memory of a process so far (VmHWM), in KiB.
export function peakMemory(pid) {
  return Number(/^VmHWM:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
}

// A feed offering `version` at `url`, signed as `signature` says.
export function feedJson(version, url, signature) {
  return JSON.stringify({ version, notes: "", pub_date: "", platforms: { [platformKey()]: { url, signature } } });
}
