// End-to-end harness: the real application under Xvfb, driven by WebKitWebDriver.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve, dirname } from "node:path";
import { fileURLToPath } from "node:url";

export const root = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const appBinary = process.env.VELMORA_APP ?? join(root, "build-test/velmora-app");
export const standin = join(root, "tests/standin/velmora");
export const shotsDir = join(root, "build-test/e2e-shots");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

// One X server for the whole test file (unless DISPLAY is set and VELMORA_E2E_OWN_X is not).
let xserver = null;
export async function display() {
  if (process.env.DISPLAY && !process.env.VELMORA_E2E_OWN_X) return process.env.DISPLAY;
  if (xserver) return xserver.display;
  const proc = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const number = await new Promise((res, rej) => {
    let out = "";
    proc.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) res(out.trim());
    });
    proc.on("exit", (code) => rej(new Error(`Xvfb exited with ${code}`)));
  });
  xserver = { proc, display: `:${number}` };
  return xserver.display;
}

export function stopDisplay() {
  if (xserver) xserver.proc.kill("SIGTERM");
  xserver = null;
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

export class Session {
  constructor(base, id, driver) {
    this.base = base;
    this.id = id;
    this.driver = driver;
  }

  async cmd(method, path, body) {
    const r = await fetch(`${this.base}/session/${this.id}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await r.json();
    if (json.value && json.value.error) throw new Error(`${json.value.error}: ${json.value.message}`);
    return json.value;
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

  async waitFor(body, { timeout = 20000, interval = 100 } = {}, ...args) {
    const end = Date.now() + timeout;
    let last;
    while (Date.now() < end) {
      last = await this.run(body, ...args);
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

  async close() {
    try {
      await fetch(`${this.base}/session/${this.id}`, { method: "DELETE" });
    } catch {}
    this.driver.kill("SIGTERM");
    await new Promise((r) => (this.driver.exitCode !== null ? r() : this.driver.once("exit", r)));
  }
}

// Starts WebKitWebDriver with the given environment and opens a session on the application.
export async function launch(env = {}, { args = [] } = {}) {
  const disp = await display();
  const port = await freePort();
  const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
    env: { ...process.env, DISPLAY: disp, NO_AT_BRIDGE: "1", ...env },
    stdio: ["ignore", "ignore", process.env.VELMORA_E2E_VERBOSE ? "inherit" : "ignore"],
  });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      const r = await fetch(`${base}/status`);
      if (r.ok) break;
    } catch {}
    await sleep(50);
  }
  const r = await fetch(`${base}/session`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary: appBinary, args: ["--automation", ...args] } },
      },
    }),
  });
  const json = await r.json();
  if (!json.value || !json.value.sessionId) {
    driver.kill("SIGTERM");
    throw new Error(`no session: ${JSON.stringify(json)}`);
  }
  const session = new Session(base, json.value.sessionId, driver);
  await session.waitFor("return document.readyState === 'complete' && !!window.__VELMORA_SHELL__;");
  return session;
}
