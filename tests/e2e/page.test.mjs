// The page's frame in the real window against the stand-in engine: the engine gate's three ways (starting,
// missing, too old), the application frame, desktop notifications and the tray count, with screenshots of
// each state in both themes at the usual and the smallest window size.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  control,
  endStandins,
  launch,
  makeHome,
  notificationService,
  privateBus,
  processTree,
  standinEnv,
  stopDisplay,
  trayItem,
  until,
} from "./harness.mjs";

const SIZES = [
  [1280, 800],
  [720, 480],
];

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
  stopDisplay();
});

async function start(env, home, options = {}) {
  const app = await launch(env, options);
  cleanups.push(async () => {
    await app.close();
    await endStandins(home);
    home.remove();
  });
  return app;
}

// What the page shows, in a few words a test can compare.
const VIEW = `
  const text = (sel) => document.querySelector(sel)?.textContent.trim() ?? null;
  return {
    starting: text(".starting-screen [role=status]"),
    firstRun: text(".onboarding h1, .onboarding-title"),
    reason: text("[data-testid=first-run-reason]"),
    sidebar: !!document.querySelector("aside[aria-label=Sidebar] .logo"),
    title: text("main h1"),
    toggle: document.querySelector("aside[aria-label=Sidebar] button.theme-toggle")?.getAttribute("aria-label") ?? null,
  };`;

const view = async (app) => (await app.run(VIEW)).ok;

// Does the page's content fit the window (nothing cut off to the right or below)? What lies below the
// window inside a box that scrolls is not cut off: the user scrolls to it.
const FITS = `
  const w = document.documentElement.clientWidth, h = document.documentElement.clientHeight;
  const scrolled = (e) => {
    for (let p = e.parentElement; p; p = p.parentElement) {
      const y = getComputedStyle(p).overflowY;
      if ((y === "auto" || y === "scroll") && p.scrollHeight > p.clientHeight) return true;
    }
    return false;
  };
  const over = [...document.querySelectorAll("#root *")].filter((e) => {
    const r = e.getBoundingClientRect();
    return r.width > 0 && (r.right > w + 1 || (r.bottom > h + 1 && !scrolled(e)));
  });
  return { w, h, over: over.slice(0, 3).map((e) => e.className || e.tagName) };`;

// Screenshots of the current state at both sizes in the theme shown; each must fit its window.
async function shotsAtSizes(app, name, theme) {
  for (const [w, h] of SIZES) {
    await app.setWindowSize(w, h);
    const fit = await app.waitFor("return document.documentElement.clientWidth === a[0] && a[0];", {}, w);
    assert.equal(fit, w);
    // The page lays itself out again after the resize, in later frames: wait for that before judging the
    // layout, and judge the last one seen.
    let layout;
    await until("the layout to fit", async () => (layout = (await app.run(FITS)).ok).over.length === 0).catch(() => {});
    assert.deepEqual(layout.over, [], `${name} ${theme} ${w}x${h}`);
    await app.settledScreenshot(`${name}-${theme}-${w}x${h}`);
  }
  await app.setWindowSize(1280, 800);
}

// The same in both themes, forced on the document as the theme toggle would (these screens have none).
async function shots(app, name) {
  for (const theme of ["dark", "light"]) {
    await app.run("document.documentElement.dataset.theme = a[0];", theme);
    await shotsAtSizes(app, name, theme);
  }
  await app.run("document.documentElement.removeAttribute('data-theme');");
}

test("an engine still starting shows the starting screen until it answers, then the frame", async () => {
  const home = makeHome();
  // The engine starts only when the test lets it, so the starting screen lasts through its screenshots.
  const hold = join(home.dir, "let-the-engine-start");
  const app = await start(standinEnv(home, { VELMORA_STANDIN_START_HOLD: hold }), home);
  await until("the starting screen", async () => (await view(app)).starting === "Starting velmora…");
  await shots(app, "starting");
  assert.equal((await view(app)).starting, "Starting velmora…", "still starting after the screenshots");
  // Slower than the native side waits in one go: a connect answers that the engine is still starting,
  // and the page has to ask again.
  await app.cmd("POST", "/timeouts", { script: 300000 });
  assert.match((await app.invoke("daemon_connect")).err, /^engine starting/);
  assert.equal((await view(app)).starting, "Starting velmora…");
  writeFileSync(hold, "");

  const shown = await until("the frame", async () => {
    const v = await view(app);
    return v.sidebar && v.title && v;
  }, 60000);
  assert.deepEqual(shown, {
    starting: null,
    firstRun: null,
    reason: null,
    sidebar: true,
    title: "Welcome to velmora",
    toggle: "System theme; switch to light theme",
  });
  const info = (await control(home, "GET", "/_control/info")).body;
  assert.deepEqual(await app.invoke("daemon_connect"), { ok: { version: "0.9.0", pid: info.pid } });

  // The toggle goes system → light → dark → system, applied to the document and kept in storage.
  const press = `document.querySelector("aside[aria-label=Sidebar] button.theme-toggle").click();
    await new Promise((r) => setTimeout(r, 50));
    return [document.documentElement.getAttribute("data-theme"), localStorage.getItem("velmora.theme")];`;
  assert.deepEqual((await app.run(press)).ok, ["light", "light"]);
  await shotsAtSizes(app, "frame", "light");
  assert.deepEqual((await app.run(press)).ok, ["dark", "dark"]);
  await shotsAtSizes(app, "frame", "dark");
  assert.deepEqual((await app.run(press)).ok, [null, null]);
  await app.run(press);
  await app.cmd("POST", "/refresh", {});
  await app.waitFor("return document.readyState === 'complete' && !!document.querySelector('aside[aria-label=Sidebar]');");
  assert.deepEqual((await app.run("return document.documentElement.getAttribute('data-theme');")).ok, "light");
});

test("without an engine the first-run screen shows why", async () => {
  const home = makeHome();
  // No velmora anywhere: not on PATH (the home's own bin first, then the system's), and no VELMORA_BIN.
  const app = await start({ ...home.env, PATH: `${home.bin}:/usr/bin:/bin`, VELMORA_BIN: undefined }, home);
  const reason = (await app.invoke("daemon_connect")).err;
  assert.match(reason, /velmora/);
  const shown = await until("the first-run screen", async () => {
    const v = await view(app);
    return v.reason !== null && v;
  });
  assert.equal(shown.firstRun, "Set up velmora's engine");
  assert.equal(shown.reason, reason);
  assert.equal(shown.sidebar, false);
  const buttons = (await app.run("return [...document.querySelectorAll('button')].map((b) => b.textContent.trim());")).ok;
  assert.deepEqual(buttons, ["Install velmora's engine", "Try starting it again"]);
  await shots(app, "first-run");
});

test("an engine too old for the app shows the out-of-date text", async () => {
  const home = makeHome();
  const app = await start(standinEnv(home, { VELMORA_STANDIN_NO_DAEMON: "1" }), home);
  assert.match((await app.invoke("daemon_connect")).err, /^engine too old: /);
  const shown = await until("the first-run screen", async () => {
    const v = await view(app);
    return v.reason !== null && v;
  });
  assert.equal(shown.reason, "This velmora engine is out of date: update the app.");
  await app.settledScreenshot("first-run-too-old");
});

test("new inbox items raise one desktop notification each, and the tray shows the count", async () => {
  const home = makeHome();
  const bus = await privateBus(home.dir);
  const notes = await notificationService(bus, join(home.dir, "notifications.log"));
  cleanups.push(() => bus.stop());
  cleanups.push(() => notes.stop());
  const before = { kind: "waiting", agent_id: "a0", workspace_id: "w0", repo: "/srv/app", reason: "There before the app." };
  const state = join(home.dir, "state.json");
  writeFileSync(state, JSON.stringify({ inbox: [before] }));
  const app = await start(standinEnv(home, { DBUS_SESSION_BUS_ADDRESS: bus.address, VELMORA_STANDIN_STATE: state }), home);
  // Title and tooltip are read together, as a tray host reads them, and waited for as a pair.
  const tray = (title, tooltip) => until(`the tray count ${JSON.stringify(title)}`, async () => {
    const t = await trayItem(bus);
    return t && t.title === title && t.tooltip === tooltip && t;
  });
  // The item that was there before the first snapshot counts, but is never notified.
  await tray("1", "velmora: 1 item needs you");

  const items = [
    { kind: "question", agent_id: "a7", workspace_id: "w1", repo: "/srv/app", reason: "Which database should the migration target?" },
    { kind: "permission", agent_id: "a8", workspace_id: "w1", repo: "/srv/app", reason: "Run `npm install`?" },
    { kind: "setup", fix: "tmux", workspace_id: null, reason: "tmux is missing." },
  ];
  await control(home, "PATCH", "/_control/state", { inbox: [before, ...items] });
  await control(home, "POST", "/_control/events", { kind: "inbox.changed" });
  await tray("4", "velmora: 4 items need you");
  const expected = [
    { summary: "Question", body: "a7: Which database should the migration target?" },
    { summary: "Permission", body: "a8: Run `npm install`?" },
    { summary: "Setup", body: "tmux is missing." },
  ];
  const seen = await until("three notifications", async () => {
    const r = notes.records();
    return r.length >= 3 && r;
  });
  assert.deepEqual(seen.map(({ summary, body }) => ({ summary, body })), expected);

  // A session ready for a pull request is told as it happens, from the event itself.
  await control(home, "POST", "/_control/events", { kind: "session.pr_ready", root_id: "s-42" });
  await until("the pull-request notification", async () => notes.records().length === 4);
  assert.deepEqual(
    notes.records().slice(3).map(({ summary, body }) => ({ summary, body })),
    [{ summary: "Ready for a pull request", body: "s-42: every milestone passed and nothing is running. Review its changes and open the PR." }],
  );

  // Items leaving bring the count down; at zero the tray has no count and says so.
  await control(home, "PATCH", "/_control/state", { inbox: [] });
  await control(home, "POST", "/_control/events", { kind: "inbox.changed" });
  await tray("", "velmora: nothing needs you");

  // Items that left and came back are new again.
  await control(home, "PATCH", "/_control/state", { inbox: items });
  await control(home, "POST", "/_control/events", { kind: "inbox.changed" });
  await tray("3", "velmora: 3 items need you");
  const inboxNotes = () => notes.records().filter((r) => r.summary !== "Ready for a pull request");
  await until("the items told again", async () => inboxNotes().length === 6);
  assert.deepEqual(inboxNotes().slice(3).map(({ summary, body }) => ({ summary, body })), expected);

  // After a reload the items already in the inbox are not told again: the new page's first count shows it
  // has read them, and the next new item is the only one told.
  await control(home, "PATCH", "/_control/state", { inbox: [] });
  await control(home, "POST", "/_control/events", { kind: "inbox.changed" });
  await tray("", "velmora: nothing needs you");
  await control(home, "PATCH", "/_control/state", { inbox: items });
  await app.cmd("POST", "/refresh", {});
  await tray("3", "velmora: 3 items need you");
  const late = { kind: "question", agent_id: "a9", workspace_id: "w1", repo: "/srv/app", reason: "Keep the old API?" };
  await control(home, "PATCH", "/_control/state", { inbox: [...items, late] });
  await control(home, "POST", "/_control/events", { kind: "inbox.changed" });
  await tray("4", "velmora: 4 items need you");
  await until("the late item told", async () => inboxNotes().length >= 7);
  assert.deepEqual(inboxNotes().slice(6).map(({ summary, body }) => ({ summary, body })), [
    { summary: "Question", body: "a9: Keep the old API?" },
  ]);
  assert.ok(notes.records().every((r) => r.app === notes.records()[0].app && r.app.length > 0));
});

test("a page whose process dies is loaded again in a new one and reaches the engine again", async () => {
  const home = makeHome();
  const stderr = join(home.dir, "app.stderr");
  const app = await start(standinEnv(home), home, { stderr });
  await until("the frame", async () => (await view(app)).sidebar);
  const snapshots = async () => (await control(home, "GET", "/_control/log")).body.filter((e) => e.path === "/v1/snapshot").length;
  const before = await snapshots();
  const isWeb = (p) => p.comm.startsWith("WebKitWebProc");
  const dead = processTree(app.driver.pid).filter(isWeb);
  assert.ok(dead.length > 0, "the page runs in a web process of its own");
  for (const p of dead) process.kill(p.pid, "SIGKILL");
  await until("a new web process", () => processTree(app.driver.pid).some((p) => isWeb(p) && !dead.some((d) => d.pid === p.pid)));
  await until("the new page's snapshot", async () => (await snapshots()) > before);
  assert.match(readFileSync(stderr, "utf8"), /^velmora: the page's web process ended: it crashed; loading the page again$/m);
});
