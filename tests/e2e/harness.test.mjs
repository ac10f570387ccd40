// The harness's own bounds. A web driver that never answers, one that dies in the middle of a session, a
// helper that never gets ready and a stand-in that never answers each fail the test with an error that
// names what hung, within the bound; and neither that, nor a file ended from outside (as the test runner
// ends one that runs too long), nor a file that forgot to end a helper, hangs or leaves a process behind.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { alive, endStandins, finish, launch, makeHome, processTree, standin, standinEnv, until } from "./harness.mjs";

const fixtures = join(import.meta.dirname, "fixtures");
const scratch = mkdtempSync(join(tmpdir(), "ve2e-harness-"));
after(() => rmSync(scratch, { recursive: true, force: true }));

// The processes the fake driver saw under the harness (the display, itself, its application): one JSON
// line each, written when it was asked for a session.
const seenBy = (pidsFile) => {
  try {
    return readFileSync(pidsFile, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};

// Runs the fixture `bounds.mjs` on `which` with the harness's bounds short (1.5 s to answer, 1 s to end)
// and `bin` first on PATH. `during`, if given, acts on the running fixture. Resolves once it has exited.
function runBounds(which, { bin = fixtures, env = {}, during } = {}) {
  const pidsFile = join(scratch, `pids-${Math.random().toString(36).slice(2)}`);
  const child = spawn(process.execPath, [join(fixtures, "bounds.mjs"), which], {
    env: {
      ...process.env,
      PATH: `${bin}:${process.env.PATH}`,
      VELMORA_E2E_OWN_X: "1",
      VELMORA_E2E_ANSWER_TIMEOUT_MS: "1500",
      VELMORA_E2E_STOP_TIMEOUT_MS: "1000",
      FAKE_DRIVER_PIDS: pidsFile,
      ...env,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  let stdout = "";
  child.stdout.on("data", (d) => (stdout += d));
  // The fixture is what is under test: one that hangs after all fails here, not the run.
  const guard = setTimeout(() => child.kill("SIGKILL"), 120000);
  const exited = new Promise((res) => child.once("exit", (code, signal) => res({ code, signal })));
  return (async () => {
    if (during) await during(child, pidsFile);
    const { code, signal } = await exited;
    clearTimeout(guard);
    const last = stdout.trim().split("\n").pop();
    return { code, signal, result: last ? JSON.parse(last) : null, seen: seenBy(pidsFile) };
  })();
}

// Which of `processes` still run, once killed ones have had a moment to go; those are killed then.
async function leftRunning(processes) {
  await until("the processes to end", () => processes.every((p) => !alive(p)), 10000).catch(() => {});
  const left = processes.filter(alive);
  for (const p of left) process.kill(p.pid, "SIGKILL");
  return left.map((p) => p.pid);
}

const SHORT = "within 1.5 s";

const DRIVERS = [
  // An application that never reached the driver is described: each process, its state and where it waits.
  { mode: "silent-session", error: new RegExp(`^the web driver did not answer POST /session ${SHORT}; the driver had started: \\S+ \\d+ [A-Z] waiting in `) },
  { mode: "silent-script", error: `the web driver did not answer POST /execute/async ${SHORT}` },
  // Neither the driver nor its application goes on SIGTERM: each is killed after the bound.
  { mode: "silent-script", stubborn: true, error: `the web driver did not answer POST /execute/async ${SHORT}` },
  // The driver goes and leaves its application running.
  { mode: "dies", error: "the web driver exited with code 3 during POST /execute/async" },
];

for (const { mode, stubborn, error } of DRIVERS) {
  test(`a launch whose driver is ${mode}${stubborn ? " and ignores SIGTERM" : ""} fails, saying so, and leaves nothing running`, async () => {
    const { code, result, seen } = await runBounds("launch", { env: { FAKE_DRIVER: mode, ...(stubborn ? { FAKE_DRIVER_STUBBORN: "1" } : {}) } });
    assert.equal(code, 0);
    if (error instanceof RegExp) assert.match(result.error, error);
    else assert.equal(result.error, error);
    // Each wait is bounded: the call, the session's close, SIGTERM and SIGKILL to each process.
    assert.ok(result.ms < 30000, `${result.ms} ms`);
    assert.deepEqual(result.left, []);
    assert.equal(seen.length, 3, `the display, the driver and its application: ${JSON.stringify(seen)}`);
    assert.deepEqual(await leftRunning(seen), []);
  });
}

test("a file ended by SIGTERM while it waits on the driver, as the test runner ends one that runs too long, leaves nothing running", async () => {
  const { code, signal, seen } = await runBounds("launch", {
    env: { FAKE_DRIVER: "silent-script", FAKE_DRIVER_STUBBORN: "1", VELMORA_E2E_ANSWER_TIMEOUT_MS: "600000" },
    during: async (child, pidsFile) => {
      await until("the fake driver's application", () => seenBy(pidsFile).length === 3);
      child.kill("SIGTERM");
    },
  });
  assert.deepEqual({ code, signal }, { code: 143, signal: null });
  assert.equal(seen.length, 3);
  assert.deepEqual(await leftRunning(seen), []);
});

test("a helper that never gets ready fails within the bound and is ended", async () => {
  const bin = join(scratch, "silent-bin");
  rmSync(bin, { recursive: true, force: true });
  mkdirSync(bin);
  writeFileSync(join(bin, "dbus-daemon"), "#!/bin/sh\nexec sleep 600\n", { mode: 0o755 });
  const { result } = await runBounds("bus", { bin });
  assert.equal(result.error, `dbus-daemon was not ready ${SHORT}`);
  assert.deepEqual(result.left, []);
});

test("a file that leaves a helper running still ends by itself, and the helper with it", async () => {
  const { code, result } = await runBounds("forget");
  assert.equal(code, 0);
  assert.equal(result.left.length, 1, "the bus ran when the file ended");
  assert.deepEqual(await leftRunning(result.left), []);
});

test("a stand-in that takes a request and never answers fails the call within the bound", async () => {
  const { result } = await runBounds("control");
  assert.equal(result.error, `the stand-in did not answer GET /_control/state ${SHORT}`);
});

// The real application on a stand-in engine of its own home, ended with all it started whatever the test does.
async function withApp(body) {
  const home = makeHome();
  let app;
  try {
    app = await launch(standinEnv(home));
    await body(app);
  } finally {
    await finish(app, home);
  }
}

test("the real driver killed in the middle of a session: the next call says so at once, and the close ends the application", () =>
  withApp(async (app) => {
    const windowProcesses = processTree(app.driver.pid);
    assert.ok(windowProcesses.length > 0, "the application runs under the driver");
    process.kill(app.driver.pid, "SIGKILL");
    await assert.rejects(app.url(), /^Error: the web driver was killed by SIGKILL/);
    await app.close();
    assert.deepEqual(await leftRunning(windowProcesses), []);
  }));

test("the page's web process killed: the driver's next failure names what still runs and quotes the application's word on it", () =>
  withApp(async (app) => {
    for (const p of processTree(app.driver.pid).filter((p) => p.comm.startsWith("WebKitWebProc"))) process.kill(p.pid, "SIGKILL");
    // The driver hears of it a moment later; until then a call can still be answered.
    const error = await until("a call that fails", () => app.cmd("GET", "/screenshot").then(() => null, (e) => e));
    assert.match(error.message, /still running: velmora-app \d+/);
    await until("the application's word in the failure", () =>
      app.url().then(() => false, (e) => e.message.includes("the page's web process ended: it crashed")));
  }));

test("a stand-in daemon still starting when the run ends is ended too, and writes nothing into the removed home", async () => {
  const home = makeHome();
  // As the application starts one: in a session of its own, found on PATH. Node takes a while to load it,
  // so it records its pid only after the end below has begun.
  const daemon = spawn(process.execPath, [standin, "daemon", "--idle-exit"], {
    env: { ...process.env, ...standinEnv(home) },
    detached: true,
    stdio: "ignore",
  });
  const exited = new Promise((r) => daemon.once("exit", r));
  try {
    await endStandins(home);
    const state = (() => {
      try {
        return readFileSync(`/proc/${daemon.pid}/stat`, "utf8").split(") ")[1][0];
      } catch {
        return "gone";
      }
    })();
    assert.ok(state === "gone" || state === "Z", `the daemon still runs (state ${state})`);
    home.remove();
    assert.equal(existsSync(home.dir), false);
  } finally {
    if (daemon.exitCode === null && daemon.signalCode === null) daemon.kill("SIGKILL");
    await exited;
    home.remove();
  }
});

test("waiting on the page across a reload the test asked for waits for the new page", () =>
  withApp(async (app) => {
    // The old page, marked, reloads while the wait's script runs in it, and that script never ends there.
    await app.run("window.__old = true;");
    const probe = `if (window.__old) { location.reload(); await new Promise(() => {}); }
      return document.readyState === 'complete' && 'new';`;
    assert.equal(await app.waitFor(probe, { timeout: 120000 }), "new");
  }));

test("a click that something passing over the element takes is tried again until it lands; one always covered fails", () =>
  withApp(async (app) => {
    const cover = (gone) =>
      app.run(
        `document.querySelectorAll("#e2e-target, #e2e-cover").forEach((e) => e.remove());
         const b = document.createElement("button");
         b.id = "e2e-target";
         b.textContent = "target";
         b.style.cssText = "position:fixed;left:20px;top:20px;width:120px;height:40px;z-index:2147483646";
         b.onclick = () => { window.__clicks = (window.__clicks ?? 0) + 1; };
         const c = document.createElement("div");
         c.id = "e2e-cover";
         c.style.cssText = "position:fixed;left:0;top:0;width:300px;height:100px;z-index:2147483647";
         document.body.append(b, c);
         window.__clicks = 0;
         if (a[0]) setTimeout(() => c.remove(), 300);`,
        gone,
      );
    await cover(true);
    await app.click("#e2e-target");
    assert.equal((await app.run("return window.__clicks;")).ok, 1);

    await cover(false);
    await assert.rejects(app.click("#e2e-target", 1000), /^Error: element click intercepted/);
    assert.equal((await app.run("return window.__clicks;")).ok, 0);
  }));

test("waiting for an element to stand still waits until it stops moving, found by selector or by XPath", () =>
  withApp(async (app) => {
    // The button moves down each time its place is read, five times, as rows arriving above it would move it.
    const place = (id) =>
      app.run(
        `const b = document.createElement("button");
         b.id = a[0];
         b.textContent = a[0];
         b.style.cssText = "position:fixed;left:20px;top:20px;width:120px;height:40px;z-index:2147483647";
         window.__reads = 0;
         const read = b.getBoundingClientRect.bind(b);
         b.getBoundingClientRect = () => {
           if (++window.__reads <= 5) b.style.top = 20 + 30 * window.__reads + "px";
           return read();
         };
         document.body.append(b);`,
        id,
      );
    for (const [id, where] of [["e2e-css", "#e2e-css"], ["e2e-xpath", "//button[@id='e2e-xpath']"]]) {
      await place(id);
      await app.untilStill(where);
      assert.deepEqual((await app.run("return [window.__reads > 5, document.getElementById(a[0]).style.top];", id)).ok, [true, "170px"], where);
    }
  }));
