// The page's real path, measured in the real window (the app built with automation, under Xvfb, driven
// by WebKitWebDriver) next to a client of its own on the same socket, in one run:
//   - daemon_request from the page against a direct HTTP request, one at a time and 16 at once, with the
//     page-call floor (a command that answers on the main thread) beside them;
//   - stream messages of 50 B and of 1 MB into a page channel against a plain WebSocket client;
//   - one 50 MB answer framed by its length and in 16 KiB chunks: time, the longest the window's main
//     thread stood still meanwhile (probed through the web driver's window calls, which the main thread
//     serves), and the peak memory of the app's process above what it held before;
//   - a keystroke to its echo through a terminal view of a real tmux window (a private tmux server).
// Rounds of the page and of its baseline alternate, so both see the same machine. Prints figures and the
// targets as ratios; asserts nothing.
//   node bench/page.mjs [APP_BINARY] [SECTION...]   (sections: requests stream answer echo; default all)
import { spawnSync } from "node:child_process";
import { connect } from "node:net";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { control, endStandins, launch, makeHome, root, standinEnv, stopDisplay, until } from "../tests/e2e/harness.mjs";

const WebSocket = createRequire(join(root, "tests/standin/package.json"))("ws");
const binary = process.argv[2] ?? join(root, "build-bench/velmora-app");
const sections = process.argv.length > 3 ? process.argv.slice(3) : ["requests", "stream", "answer", "echo"];

const pct = (values, p) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? v[Math.min(v.length - 1, Math.floor(p * v.length))] : NaN;
};
const ms = (x) => `${x.toFixed(3)} ms`;
const line = (name, v) => console.log(`  ${name.padEnd(30)} p50 ${ms(pct(v, 0.5))}, p99 ${ms(pct(v, 0.99))} (${v.length})`);
const verdict = (ok) => (ok ? "met" : "NOT MET");

// ---- the processes of the app -----------------------------------------------------------------------

function children(pid) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch {}
  }
  return out;
}
const comm = (pid) => readFileSync(`/proc/${pid}/comm`, "utf8").trim();
const statusKiB = (pid, field) => {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(`^${field}:\\s+(\\d+)`, "m"));
  return m ? Number(m[1]) : 0;
};
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, "5");

// ---- a direct client on the daemon's socket ----------------------------------------------------------

function directRequest(socket, token, path) {
  return new Promise((resolve, reject) => {
    const c = connect(socket);
    let got = 0;
    let head = "";
    c.on("connect", () =>
      c.write(`GET ${path} HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer ${token}\r\nAccept: application/json\r\nConnection: close\r\n\r\n`),
    );
    c.on("data", (d) => {
      if (head.length < 12) head += d.toString("latin1", 0, 12);
      got += d.length;
    });
    c.on("end", () => (head.startsWith("HTTP/1.1 200") ? resolve(got) : reject(new Error(`direct: ${head}`))));
    c.on("error", reject);
  });
}

async function timed(fn) {
  const t0 = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

// ---- the run ------------------------------------------------------------------------------------------

const home = makeHome();
const tmuxDir = mkdtempSync(join(tmpdir(), "vbench-tmux-"));
let app;
try {
  app = await launch(standinEnv(home, { VELMORA_STANDIN_GREETING: "0", VELMORA_STANDIN_IDLE_MS: "600000" }), { binary });
  const daemon = await until("the engine", async () => {
    const r = await app.invoke("daemon_connect");
    return r.ok ?? null;
  });
  const info = JSON.parse(readFileSync(join(home.velmoraHome, "daemon.json"), "utf8"));
  const appPid = children(app.driver.pid).find((p) => readFileSync(`/proc/${p}/cmdline`, "utf8").startsWith(binary));
  console.log(`page path in the real window (app pid ${appPid}, stand-in pid ${daemon.pid}, socket ${info.socket})`);

  // In-page helpers, timed with the page's own clock. That clock ticks in whole milliseconds, so a p50
  // is read from bursts of ten calls (each burst's time over ten) and a p99 from single calls.
  await app.run(`
    const shell = window.__VELMORA_SHELL__;
    const time = async (n, burst, parallel, call) => {
      const times = [];
      for (let i = 0; i < n; i += burst * parallel) {
        const t0 = performance.now();
        for (let k = 0; k < burst; k++) await Promise.all(Array.from({ length: parallel }, call));
        times.push((performance.now() - t0) / burst);
      }
      return times;
    };
    const request = (path) => async () => {
      const r = await shell.invoke("daemon_request", { method: "GET", path, body: null });
      if (r.status !== 200) throw new Error("status " + r.status);
    };
    window.__bench = {
      requests: (n, path, burst, parallel) => time(n, burst, parallel, request(path)),
      floor: (n, burst) => time(n, burst, 1, () => shell.invoke("daemon_stream_close", { id: 4294967295 })),
    };`);
  const resolution = (await app.run("const a0 = performance.now(); let b = a0; while (b === a0) b = performance.now(); return b - a0;")).ok;
  console.log(`  the page's clock ticks every ${ms(resolution)}`);

  if (sections.includes("requests")) {
  // -- requests --
  const direct = async (n, burst, parallel) => {
    const times = [];
    for (let i = 0; i < n; i += burst * parallel) {
      const t = await timed(async () => {
        for (let k = 0; k < burst; k++)
          await Promise.all(Array.from({ length: parallel }, () => directRequest(info.socket, info.token, "/v1/debug")));
      });
      times.push(t / burst);
    }
    return times;
  };
  const page = async (n, burst, parallel) => (await app.run("return await window.__bench.requests(a[0], '/v1/debug', a[1], a[2]);", n, burst, parallel)).ok;
  const floorOf = async (n, burst) => (await app.run("return await window.__bench.floor(a[0], a[1]);", n, burst)).ok;
  const figures = { page: [[], []], direct: [[], []], floor: [[], []], page16: [[], []], direct16: [[], []] };
  await page(200, 1, 1);
  await direct(200, 1, 1);
  for (let round = 0; round < 10; round++) {
    for (const [k, burst] of [[0, 10], [1, 1]]) {
      figures.page[k].push(...(await page(100, burst, 1)));
      figures.direct[k].push(...(await direct(100, burst, 1)));
      figures.floor[k].push(...(await floorOf(100, burst)));
      figures.page16[k].push(...(await page(160, burst, 16)));
      figures.direct16[k].push(...(await direct(160, burst, 16)));
    }
  }
  const show = (name, [bursts, singles]) =>
    console.log(`  ${name.padEnd(30)} p50 ${ms(pct(bursts, 0.5))}, p99 ${ms(pct(singles, 0.99))}`);
  console.log("request GET /v1/debug (alternating rounds; p50 over bursts of ten, p99 over single calls)");
  show("direct, one client", figures.direct);
  show("page daemon_request, one", figures.page);
  show("page-call floor", figures.floor);
  show("direct, 16 concurrent", figures.direct16);
  show("page daemon_request, 16", figures.page16);
  const p50 = (f) => pct(f[0], 0.5);
  const p99 = (f) => pct(f[1], 0.99);
  const p50gap = p50(figures.page) - (p50(figures.direct) + p50(figures.floor));
  const p99gap = p99(figures.page) - p99(figures.direct);
  console.log(`  page p50 - (direct + floor)    ${ms(p50gap)} (target <= 0.3 ms: ${verdict(p50gap <= 0.3)})`);
  console.log(`  page p99 - direct p99          ${ms(p99gap)} (target <= 3 ms: ${verdict(p99gap <= 3)})`);
  console.log(`  16 at once: page p99 - direct  ${ms(p99(figures.page16) - p99(figures.direct16))}`);

  }
  if (sections.includes("stream")) {
  // -- stream messages --
  // Each stream is told by its own repository: the page's own event stream may open at any time, and
  // taken for one of these it would leave a round waiting for messages that went elsewhere.
  const streamOf = (repo) => async () =>
    (await control(home, "GET", "/_control/streams")).body.find((s) => s.repo === repo && s.authed)?.id;
  await app.run(`
    const b = window.__bench;
    b.stream = { count: 0, target: 0, last: 0, bytes: 0 };
    const channel = window.__VELMORA_SHELL__.channel((m) => {
      if (m.kind !== "text") return;
      const s = b.stream;
      s.count++;
      s.bytes += m.data.length;
      if (s.count === s.target) s.last = Date.now();
    });
    b.streamId = await window.__VELMORA_SHELL__.invoke("daemon_stream_open", { path: "/v1/events?repo=%2Fbench-page", channel });`);
  const pageStream = await until("the page's stream", streamOf("/bench-page"));
  const ws = new WebSocket(`ws+unix://${info.socket}:/v1/events?repo=%2Fbench-plain`);
  const plain = { count: 0, target: 0, last: 0 };
  ws.on("message", () => {
    plain.count++;
    if (plain.count === plain.target) plain.last = Date.now();
  });
  await new Promise((r, j) => (ws.once("open", r), ws.once("error", j)));
  ws.send(info.token);
  const plainStream = await until("the plain client's stream", streamOf("/bench-plain"));
  const pageRound = async (text, count) => {
    await app.run("const s = window.__bench.stream; s.count = 0; s.last = 0; s.target = a[0];", count);
    const t0 = Date.now();
    await control(home, "POST", "/_control/streams/send", { text, count, stream: pageStream });
    const last = await until("the page's messages", async () => (await app.run("return window.__bench.stream.last;")).ok, 300000);
    return count / ((last - t0) / 1000);
  };
  const plainRound = async (text, count) => {
    plain.count = 0;
    plain.last = 0;
    plain.target = count;
    const t0 = Date.now();
    await control(home, "POST", "/_control/streams/send", { text, count, stream: plainStream });
    const last = await until("the plain client's messages", () => plain.last, 300000);
    return count / ((last - t0) / 1000);
  };
  console.log("stream messages into the page against a plain WebSocket client (messages/s, alternating rounds)");
  for (const [name, size, count, rounds] of [["50 B", 50, 20000, 5], ["1 MB", 1 << 20, 40, 5]]) {
    const text = JSON.stringify({ type: "event", pad: "x".repeat(Math.max(0, size - 25)) }).slice(0, size);
    const pageRates = [], plainRates = [];
    await pageRound(text, Math.min(count, 50));
    await plainRound(text, Math.min(count, 50));
    for (let i = 0; i < rounds; i++) {
      pageRates.push(await pageRound(text, count));
      plainRates.push(await plainRound(text, count));
    }
    const ratio = pct(pageRates, 0.5) / pct(plainRates, 0.5);
    console.log(
      `  ${name.padEnd(5)} x${count}: page p50 ${pct(pageRates, 0.5).toFixed(0)}/s (worst ${Math.min(...pageRates).toFixed(0)}/s), ` +
        `plain p50 ${pct(plainRates, 0.5).toFixed(0)}/s (worst ${Math.min(...plainRates).toFixed(0)}/s): ` +
        `${ratio.toFixed(2)}x (target >= 0.5x: ${verdict(ratio >= 0.5)})`,
    );
  }
  ws.close();
  await app.run("await window.__VELMORA_SHELL__.invoke('daemon_stream_close', { id: window.__bench.streamId });");

  }
  if (sections.includes("answer")) {
  // -- one 50 MB answer --
  const size = 50_000_000;
  const body = `"${"a".repeat(size - 2)}"`;
  console.log("one 50 MB answer through daemon_request from the page");
  for (const [name, rule] of [
    ["by length", { mode: "short_length", length: size }],
    ["chunked 16 KiB", { mode: "chunked", chunk: 16384, transfer_encoding: "chunked", extension: "" }],
  ]) {
    await control(home, "DELETE", "/_control/rules");
    await control(home, "POST", "/_control/rules", { path: "/v1/bench/big", body, status: 200, ...rule });
    const times = [], blocks = [], peaks = [], direct = [];
    for (let i = 0; i < 3; i++) {
      direct.push(await timed(() => directRequest(info.socket, info.token, "/v1/bench/big")));
      const rss = statusKiB(appPid, "VmRSS");
      resetPeak(appPid);
      await app.run(`
        const b = window.__bench;
        b.big = null;
        const t0 = performance.now();
        window.__VELMORA_SHELL__.invoke("daemon_request", { method: "GET", path: "/v1/bench/big", body: null }).then(
          (r) => (b.big = { ms: performance.now() - t0, length: r.body.length }),
          (e) => (b.big = { error: String(e) }));`);
      // The driver's window calls are served by the app's main thread: the longest one is how long that
      // thread could not answer.
      let longest = 0;
      let done = null;
      for (let probe = 0; !done; probe++) {
        longest = Math.max(longest, await timed(() => app.cmd("GET", "/window/rect")));
        if (probe % 20 === 19) done = (await app.run("return window.__bench.big;")).ok;
      }
      if (done.error || done.length !== size) throw new Error(`the big answer failed: ${JSON.stringify(done)}`);
      times.push(done.ms);
      blocks.push(longest);
      peaks.push((statusKiB(appPid, "VmHWM") - rss) / 1024);
    }
    const peak = Math.max(...peaks);
    const block = Math.max(...blocks);
    console.log(
      `  ${name.padEnd(15)}: page ${ms(pct(times, 0.5))} (direct ${ms(pct(direct, 0.5))}, ${(pct(times, 0.5) / pct(direct, 0.5)).toFixed(1)}x), ` +
        `main thread held up to ${ms(block)} (target <= 100 ms: ${verdict(block <= 100)}), ` +
        `peak +${peak.toFixed(0)} MiB = ${((peak * 1048576) / size).toFixed(1)}x the body (target <= 3x: ${verdict(peak * 1048576 <= 3 * size)})`,
    );
  }
  await control(home, "DELETE", "/_control/rules");

  }
  if (sections.includes("echo")) {
  // -- keystroke to echo through tmux --
  const tmuxEnv = { ...process.env, TMUX_TMPDIR: tmuxDir };
  delete tmuxEnv.TMUX;
  const tmuxSocket = join(tmuxDir, "bench");
  const tmux = (...args) => spawnSync("tmux", ["-f", "/dev/null", "-S", tmuxSocket, ...args], { env: tmuxEnv, encoding: "utf8" });
  tmux("new-session", "-d", "-s", "echo", "-x", "80", "-y", "24", "stty raw -echo; exec cat");
  await app.run(`
    const b = window.__bench;
    b.echo = { text: "", open: false, waiter: null };
    const channel = window.__VELMORA_SHELL__.channel((m) => {
      if (m.kind === "open") b.echo.open = true;
      if (m.kind !== "data") return;
      b.echo.text += atob(m.data);
      if (b.echo.waiter) b.echo.waiter();
    });
    b.viewId = await window.__VELMORA_SHELL__.invoke("pty_view_open", { server: a[0], target: "echo:0", cols: 80, rows: 24, channel });
    b.key = async (k) => {
      const t0 = performance.now();
      const seen = b.echo.text.length;
      await window.__VELMORA_SHELL__.invoke("pty_view_write", { id: b.viewId, data: k });
      while (!b.echo.text.slice(seen).includes(k)) await new Promise((r) => (b.echo.waiter = r));
      const took = performance.now() - t0;
      b.echo.waiter = null;
      return took;
    };`, tmuxSocket);
  await until("the terminal view", async () => (await app.run("return window.__bench.echo.open;")).ok);
  const keys = [];
  for (let i = 0; i < 200; i++) {
    const key = String.fromCharCode(97 + (i % 26));
    keys.push((await app.run("return await window.__bench.key(a[0]);", key)).ok);
  }
  console.log("keystroke to echo through a terminal view of a real tmux window (cat in raw mode)");
  line("page pty_view_write to echo", keys);
  await app.invoke("pty_view_close", { id: (await app.run("return window.__bench.viewId;")).ok });
  tmux("kill-server");
  }
} finally {
  await app?.close();
  await endStandins(home);
  stopDisplay();
  home.remove();
  rmSync(tmuxDir, { recursive: true, force: true });
}
