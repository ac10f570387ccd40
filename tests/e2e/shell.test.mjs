// The window shell end to end: the real application under Xvfb, driven through WebKitWebDriver.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { spawn } from "node:child_process";
import {
  appBinary,
  display,
  launch,
  makeHome,
  privateBus,
  processTree,
  stopDisplay,
  trayCall,
  trayWatcher,
  sleep,
  until,
} from "./harness.mjs";

let home;
let app;
let foreign;
let bus;
let watcher;
const foreignHits = [];

before(async () => {
  home = makeHome();
  // A stand-in for the desktop's opener that records what it was asked to open.
  home.tool("xdg-open", `#!/bin/sh\nprintf '%s\\n' "$#" "$@" >> "${home.dir}/xdg-open.log"\n`);
  foreign = createServer((req, res) => {
    foreignHits.push(req.url);
    res.writeHead(200, { "content-type": "text/javascript" });
    res.end("window.__foreignRan = true;");
  });
  await new Promise((r) => foreign.listen(0, "127.0.0.1", r));
  // The session bus of a desktop whose tray host is already running.
  bus = await privateBus(home.dir);
  watcher = await trayWatcher(bus, join(home.dir, "tray-registrations.log"));
  app = await launch({ ...home.env, DBUS_SESSION_BUS_ADDRESS: bus.address });
});

after(async () => {
  await app?.close();
  await watcher?.stop();
  await bus?.stop();
  foreign?.close();
  stopDisplay();
  home?.remove();
});

test("the window opens on the embedded page", async () => {
  assert.equal(await app.url(), "velmora://localhost/index.html");
  // React draws into the root after the page has loaded, on its own schedule.
  await app.waitFor("return document.getElementById('root').children.length > 0;");
  const page = await app.run("return { title: document.title, root: document.getElementById('root').children.length };");
  assert.deepEqual(page.ok, { title: "velmora", root: 1 });
  const about = await app.invoke("about_read");
  assert.equal(about.ok.version, "0.2.5");
  assert.deepEqual(about.ok.files.map((f) => f.name), ["LICENSE", "SCHEDULE-A", "THIRD_PARTY_NOTICES.txt"]);
  await app.screenshot("shell-start");
});

test("a name that is not exactly a command is refused with the shell's text", async () => {
  for (const name of ["nope", "About_read", "about_read ", "about"]) {
    assert.deepEqual(await app.invoke(name), { err: `command ${name} not found` });
  }
});

test("a bad argument is refused before the command runs", async () => {
  const cases = [
    ["open_url", { url: 5 }, "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"],
    ["open_url", {}, "invalid args `url` for command `open_url`: command open_url missing required key url"],
    ["set_inbox_count", { count: -1 }, "invalid args `count` for command `set_inbox_count`: invalid value: integer `-1`, expected u32"],
    ["set_inbox_count", { count: 4294967296 }, "invalid args `count` for command `set_inbox_count`: invalid value: integer `4294967296`, expected u32"],
    ["set_inbox_count", { count: "3" }, "invalid args `count` for command `set_inbox_count`: invalid type: string \"3\", expected u32"],
  ];
  for (const [command, args, text] of cases) {
    assert.deepEqual(await app.invoke(command, args), { err: text }, `${command} ${JSON.stringify(args)}`);
  }
  assert.equal(existsSync(join(home.dir, "xdg-open.log")), false, "nothing was launched");
});

test("open_url launches the opener with the address as its one argument, and refuses the rest", async () => {
  const refused = [
    ["HTTPS://example.com", "not an http(s) address"],
    ["http:/example.com", "not an http(s) address"],
    ["https://example.com/a b", "not a plain URL"],
    ['https://example.com/"$(touch x)"', "not a plain URL"],
  ];
  for (const [url, why] of refused) {
    assert.deepEqual(await app.invoke("open_url", { url }), { err: `refusing to open ${url}: ${why}` });
  }
  const url = "https://example.com/path?a=1&b=2#frag";
  assert.deepEqual(await app.invoke("open_url", { url, extra: true }), { ok: null });
  const log = join(home.dir, "xdg-open.log");
  for (let i = 0; i < 100 && !existsSync(log); i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(readFileSync(log, "utf8"), `1\n${url}\n`);
});

test("the content security policy refuses a foreign script and inline code", async () => {
  const port = foreign.address().port;
  const result = await app.run(
    `const violations = [];
     document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
     const s = document.createElement("script");
     s.src = "http://127.0.0.1:" + a[0] + "/foreign.js";
     document.head.appendChild(s);
     const inline = document.createElement("script");
     inline.textContent = "window.__inlineRan = true;";
     document.head.appendChild(inline);
     let evalRan = false;
     try { eval("evalRan = true"); } catch {}
     await new Promise((r) => setTimeout(r, 800));
     return { foreign: !!window.__foreignRan, inline: !!window.__inlineRan, evalRan, violations: violations.length };`,
    port,
  );
  assert.equal(result.ok.foreign, false);
  assert.equal(result.ok.inline, false);
  assert.equal(result.ok.evalRan, false);
  assert.ok(result.ok.violations >= 2, JSON.stringify(result));
  assert.deepEqual(foreignHits, []);
});

test("the page may not use shell operations outside its grant", async () => {
  const r = await app.run("return await window.__VELMORA_SHELL__.op('clipboard.read', {});");
  assert.deepEqual(r, { err: "the page may not use the shell operation clipboard.read" });
});

test("only the page's own top frame may call commands", async () => {
  const r = await app.run(`
    const frame = document.createElement("iframe");
    document.body.appendChild(frame);
    try {
      const message = { kind: "invoke", command: "about_read", args: "{}" };
      const fromFrame = await frame.contentWindow.webkit.messageHandlers.velmora.postMessage(message).then(
        (v) => ({ ok: v }), (e) => ({ err: String(e && e.message || e) }));
      const withoutKey = await window.webkit.messageHandlers.velmora.postMessage(message).then(
        (v) => ({ ok: v }), (e) => ({ err: String(e && e.message || e) }));
      return { fromFrame, withoutKey };
    } finally {
      frame.remove();
    }`);
  // Seen from outside the bridge, the refusal carries the native side's failure mark.
  const refused = { err: "\u0002only the application's own page may call commands" };
  assert.deepEqual(r.ok, { fromFrame: refused, withoutKey: refused });
  assert.equal((await app.invoke("about_read")).ok.version, "0.2.5", "the bridge itself still answers");
});

test("the embedded files are served with their content type", async () => {
  const r = await app.run(`
    const script = document.querySelector("script[src]").getAttribute("src");
    const type = async (path) => (await fetch(path)).headers.get("content-type");
    return { page: await type("/index.html"), script: await type(script), route: await type("/settings") };`);
  assert.deepEqual(r.ok, {
    page: "text/html; charset=utf-8",
    script: "text/javascript; charset=utf-8",
    route: "text/html; charset=utf-8",
  });
});

test("navigation away from the application's pages and new windows are refused", async () => {
  await app.run("location.href = 'about:blank'; return null;");
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await app.url(), "velmora://localhost/index.html");
  await app.run("location.href = 'https://example.com/'; window.open('https://example.com/'); return null;");
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await app.url(), "velmora://localhost/index.html");
});

test("a reload starts the page again, and the bridge still answers", async () => {
  await app.run("window.__beforeReload = true; return null;");
  await app.cmd("POST", "/refresh", {});
  await app.waitFor("return document.readyState === 'complete' && !!window.__VELMORA_SHELL__ && !window.__beforeReload;");
  assert.equal((await app.invoke("about_read")).ok.version, "0.2.5");
  // A route name that is not a file still gets the page.
  await app.cmd("POST", "/url", { url: "velmora://localhost/settings" });
  await app.waitFor("return document.readyState === 'complete' && !!window.__VELMORA_SHELL__;");
  assert.equal((await app.run("return document.title;")).ok, "velmora");
});

test("copy then paste round-trips through the system clipboard, and an over-long copy is refused", async () => {
  const text = "copied from a view: ünïcode ✓\nsecond line";
  assert.deepEqual(await app.invoke("pty_view_copy", { text }), { ok: null });
  assert.deepEqual(await app.invoke("pty_view_paste"), { ok: text });
  const long = "x".repeat(1048577);
  assert.deepEqual(await app.invoke("pty_view_copy", { text: long }), {
    err: "not copied: 1048577 bytes is more than a view copies (1048576)",
  });
  // The refused copy left the clipboard as it was.
  assert.deepEqual(await app.invoke("pty_view_paste"), { ok: text });
});

test("the native event reaches the page's listeners, and stops once they unlisten", async () => {
  const r = await app.run(`
    const got = [];
    const stop = await window.__VELMORA_SHELL__.listen("app-update", (payload) => got.push({ keys: Object.keys(payload), version: payload.version }));
    await window.__VELMORA_SHELL__.invoke("app_update_dismiss", {});
    for (let i = 0; i < 50 && got.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    stop();
    await window.__VELMORA_SHELL__.invoke("app_update_dismiss", {});
    await new Promise((r) => setTimeout(r, 300));
    return got;`);
  assert.equal(r.ok.length, 1, JSON.stringify(r));
  assert.deepEqual(r.ok[0].keys, ["version", "automatic", "pending", "updated", "last_checked", "checking"]);
  assert.equal(r.ok[0].version, "0.2.5");
});

test("the folder dialog answers the chosen folder, or null when cancelled", { timeout: 120000 }, async () => {
  // xdotool runs asynchronously: the page's call must reach the application while it waits for the dialog.
  const key = (...keys) => focusedKeys(keys, 30000);
  const open = () =>
    app.run("return await window.__VELMORA_SHELL__.op('dialog.open', { directory: true, title: 'Choose a folder' });");
  // Cancelled: Escape closes the dialog.
  const cancelled = open();
  await key("Escape");
  assert.deepEqual(await cancelled, { ok: null });
  // Chosen: the folder typed into the location field with its closing slash. Without the slash the
  // dialog's own completion, which lands whenever the folder's listing does, decides whether Return picks
  // the folder or only goes into it. With it, Return picks the folder once the dialog stands in it; a
  // Return that came before only took the dialog there, so it is pressed again until the answer comes.
  const chosen = open();
  await key("ctrl+l");
  await xdotool(["type", "--delay", "20", `${home.dir}/`], 30000);
  let answer = null;
  const settled = chosen.then((r) => (answer = r));
  for (let tries = 0; answer === null && tries < 10; tries++) {
    await key("Return");
    await Promise.race([settled, sleep(3000)]);
  }
  // Left open, the dialog would take the next test's keys.
  if (answer === null) await key("Escape").catch(() => {});
  assert.deepEqual(await chosen, { ok: home.dir });
});

test("a folder whose name is not UTF-8 is refused with a clear error, and the application goes on", { timeout: 180000 }, async () => {
  // The dialog opens in the home folder, here one whose name ends in a byte that is not UTF-8.
  const odd = Buffer.concat([Buffer.from(join(home.dir, "odd-")), Buffer.from([0xff])]);
  mkdirSync(odd);
  const wrapper = join(home.dir, "velmora-app-odd-home");
  writeFileSync(wrapper, `#!/bin/sh\nHOME="$(printf '%s/odd-\\377' '${home.dir}')" exec '${appBinary}' "$@"\n`, { mode: 0o755 });
  const other = await launch({ ...home.env, DBUS_SESSION_BUS_ADDRESS: bus.address }, { binary: wrapper });
  try {
    // A Return that comes before the dialog has read its folder answers with no folder at all: the dialog
    // is opened again until the answer names one.
    let answer;
    for (let tries = 0; tries < 5; tries++) {
      const chosen = other.run("return await window.__VELMORA_SHELL__.op('dialog.open', { directory: true, title: 'Choose a folder' });");
      await focusedKeys(["Return"], 60000);
      answer = await chosen;
      if (!(answer && "ok" in answer && answer.ok === null)) break;
    }
    assert.deepEqual(answer, {
      err: `can't use the folder ${home.dir}/odd-\ufffd: its name is not valid UTF-8`,
    });
    assert.equal((await other.invoke("about_read")).ok.version, "0.2.5");
  } finally {
    await other.close();
  }
});

// Runs xdotool against the test's display; it fails when xdotool fails or runs longer than `timeout` ms.
async function xdotool(args, timeout) {
  return promisify(execFile)("xdotool", args, { env: { ...process.env, DISPLAY: await display() }, timeout });
}

// Keys pressed in the folder dialog once it is mapped and focused (only a mapped dialog takes the focus:
// GTK names its window before it maps it). They go through XTEST to the focused window, not as events
// sent to the window found: a key that closes the dialog would leave its release aimed at a window that
// is gone, which fails the whole command.
async function focusedKeys(keys, timeout) {
  await xdotool(["search", "--sync", "--onlyvisible", "--name", "Choose a folder", "windowfocus", "--sync"], timeout);
  await xdotool(["key", "--clearmodifiers", ...keys], timeout);
}

// Runs a command-line X tool against the test's display.
async function x(tool, ...args) {
  const env = { ...process.env, DISPLAY: await display() };
  return new Promise((res) =>
    execFile(tool, args, { env, timeout: 60000, encoding: "utf8" }, (err, stdout) => res({ err, out: stdout.trim() })),
  );
}

test("a left click on the tray icon brings the minimised window back, mapped and focused", { timeout: 240000 }, async () => {
  const item = await until("the tray icon registered with the watcher", async () => watcher.registrations()[0]);
  assert.match(item, /^org\.kde\.StatusNotifierItem-[0-9]+-1$/);
  // Minimising needs a window manager; this one lives only as long as the test.
  const wm = spawn("openbox", ["--sm-disable"], {
    env: { ...process.env, DISPLAY: await display() },
    stdio: "ignore",
  });
  try {
    await until("the window manager", async () => /window id # 0x/.test((await x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")).out));
    // The window of the application the test before started and ended may not be gone from the X server
    // yet, and this one's may be between being unmapped and mapped again by the window manager: the main
    // window is the visible one that this application's processes own.
    const ours = new Set(processTree(app.driver.pid).map((p) => String(p.pid)));
    const id = await until("the main window", async () => {
      const found = (await x("xdotool", "search", "--onlyvisible", "--name", "^velmora$")).out.split("\n").filter(Boolean);
      for (const w of found) if (ours.has((await x("xdotool", "getwindowpid", w)).out)) return w;
      return false;
    });
    const mapState = async () => /Map State: (\w+)/.exec((await x("xwininfo", "-id", id)).out)?.[1];
    await until("the window managed", async () => (await mapState()) === "IsViewable");
    const shownAgain = async () => {
      await until("the window mapped again", async () => (await mapState()) === "IsViewable");
      await until("the window focused", async () => (await x("xdotool", "getwindowfocus")).out === id);
      // The toolkit's own idea of the window, which the page's visibility follows, ends shown too.
      await app.waitFor("return document.visibilityState === 'visible';");
    };

    // The click comes as soon as the X server has the window minimised, before the application's toolkit
    // has necessarily taken the news: the window comes back all the same.
    await x("xdotool", "windowminimize", "--sync", id);
    assert.equal((await trayCall(bus, item, "Activate", "1", "1")).err, null);
    await shownAgain();

    // Right and middle clicks and the wheel do nothing to a window the application knows is minimised.
    await x("xdotool", "windowminimize", "--sync", id);
    await app.waitFor("return document.visibilityState === 'hidden';");
    for (const [method, ...args] of [["ContextMenu", "1", "1"], ["SecondaryActivate", "1", "1"], ["Scroll", "120", "vertical"]]) {
      assert.equal((await trayCall(bus, item, method, ...args)).err, null, method);
    }
    assert.equal(await mapState(), "IsUnMapped");
    assert.equal((await trayCall(bus, item, "Activate", "1", "1")).err, null);
    await shownAgain();
  } finally {
    wm.kill("SIGTERM");
    await new Promise((r) => (wm.exitCode !== null ? r() : wm.once("exit", r)));
  }
});

test("without a session bus the application does not start, and says why", { timeout: 120000 }, async () => {
  const proc = spawn(appBinary, [], {
    env: {
      ...process.env,
      ...home.env,
      DISPLAY: await display(),
      NO_AT_BRIDGE: "1",
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home.dir, "no-bus")}`,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let err = "";
  proc.stderr.on("data", (d) => (err += d));
  // An application that starts after all is ended, so the failure shows as a wrong exit, not a hang.
  const guard = setTimeout(() => proc.kill("SIGTERM"), 90000);
  const code = await new Promise((r) => proc.once("exit", (c) => r(c)));
  clearTimeout(guard);
  assert.equal(code, 1, err);
  assert.match(err, /^velmora: the setup hook failed: failed to create the tray icon: no session bus: /m);
});
