// The sidebar in the real window against the stand-in engine: the session list and its keyboard, closing
// and renaming sessions, resuming a paused one, the goal panel with its autopilot switch, the menus of
// the session bar, and what survives a reload; with screenshots in both themes at both window sizes.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { control, endStandins, launch, makeHome, sleep, standinEnv, stopDisplay, until } from "./harness.mjs";

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
  stopDisplay();
});

// Closes the window; a session close that gets no answer within a minute still ends the driver, so that
// one stuck close cannot keep the whole file from finishing.
async function closeApp(app) {
  const closed = app.close();
  const late = await Promise.race([closed.then(() => false), sleep(60000).then(() => true)]);
  if (late) {
    app.driver.kill("SIGTERM");
    await closed;
  }
}

const NOW = Date.now() / 1000;
const APP = "/srv/velmora-desktop";
const PAY = "/srv/payments-reconciliation-service-with-a-rather-long-repository-name";

// Two repositories; a deep tree under s-101, a settled goal-less s-102, paused and failed sessions in both.
function world(home) {
  const scratch = join(home.velmoraHome, "scratch", "s-scratch");
  const agent = (id, parent, status, extra = {}) => ({
    id,
    parent_id: parent,
    mode: parent ? "worker" : "interactive",
    status,
    status_since: NOW - 300,
    provider: "claude",
    profile: parent ? "coder" : null,
    ...extra,
  });
  return {
    scratch,
    state: {
      repos: [
        { repo_root: APP, name: "velmora-desktop" },
        { repo_root: PAY, name: "payments-reconciliation-service-with-a-rather-long-repository-name" },
        { repo_root: scratch, name: "s-scratch" },
      ],
      sessions: {
        [APP]: [
          { id: "s-101", status: "running", created_at: NOW - 5400, mode: "supervised", name: "Ship the sidebar with keyboard navigation, remembered split height and the goal panel in both themes" },
          { id: "s-102", status: "running", created_at: NOW - 600, mode: "supervised", goal: "Fix the flaky reconnect after the engine restarts" },
          { id: "s-103", status: "paused", status_since: NOW - 7200, created_at: NOW - 90000, mode: "supervised", name: "Migrate the settings screen to the new design tokens" },
          { id: "s-104", status: "failed", status_since: NOW - 200000, created_at: NOW - 300000, mode: "supervised" },
        ],
        [PAY]: [
          { id: "s-201", status: "running", created_at: NOW - 120, mode: "autopilot", name: "Reconcile ledger exports" },
          { id: "s-202", status: "paused", status_since: NOW - 30, created_at: NOW - 4000, mode: "supervised", goal: "Retry failed webhooks with exponential backoff and a dead-letter queue" },
        ],
        [scratch]: [],
      },
      workspaces: [
        {
          id: "velmora-desktop/main",
          repo_root: APP,
          path: APP,
          branch: "main",
          agents: [agent("s-101", null, "processing"), agent("s-102", null, "idle")],
        },
        {
          id: "velmora-desktop/sidebar-keyboard",
          repo_root: APP,
          path: `${APP}/.velmora/wt/sidebar-keyboard`,
          branch: "velmora/sidebar-keyboard-navigation-and-storage",
          agents: [agent("w1", "s-101", "processing"), agent("w5", "s-102", "idle", { reported: true })],
        },
        {
          id: "velmora-desktop/goal-panel",
          repo_root: APP,
          path: `${APP}/.velmora/wt/goal-panel`,
          branch: "velmora/goal-panel",
          review: "approved",
          agents: [agent("w2", "s-101", "idle", { reported: true })],
        },
        {
          id: "velmora-desktop/ring",
          repo_root: APP,
          path: `${APP}/.velmora/wt/ring`,
          branch: "velmora/progress-ring",
          agents: [agent("w3", "w2", "waiting"), agent("w4", "w3", "exited")],
        },
        {
          id: "payments/main",
          repo_root: PAY,
          path: PAY,
          branch: "main",
          agents: [agent("s-201", null, "starting")],
        },
      ],
      goals: {
        "s-101": {
          goal: "Ship the sidebar",
          detail: "Sidebar, menus and goal panel",
          enabled: true,
          state: "active",
          milestones: [
            { id: "m1", position: 1, title: "Session tree", status: "passed", checked_at: NOW - 400 },
            { id: "m2", position: 2, title: "Keyboard and storage", status: "passed", checked_at: NOW - 300 },
            { id: "m3", position: 3, title: "Goal panel", status: "passed", checked_at: NOW - 200 },
            { id: "m4", position: 4, title: "Menus on the session bar", status: "running", check_cmd: "npm test -- actions", checked_at: 0 },
          ],
        },
      },
    },
  };
}

async function start(extraEnv = {}, change = (state) => state) {
  const home = makeHome();
  const { state: seed, scratch } = world(home);
  const state = change(seed);
  const file = join(home.dir, "state.json");
  writeFileSync(file, JSON.stringify(state));
  const app = await launch(standinEnv(home, { VELMORA_STANDIN_STATE: file, ...extraEnv }));
  cleanups.push(async () => {
    await closeApp(app);
    await endStandins(home);
    // the window's helper processes may still be writing their caches for a moment after it closed
    await until("the test's home removed", () => {
      try {
        home.remove();
        return true;
      } catch {
        return false;
      }
    });
  });
  await app.waitFor("return !!document.querySelector('aside.sidebar [data-row=\"session:s-101\"]');");
  return { app, home, scratch };
}

// ---- driving the window through WebDriver: real clicks and real key presses ----------------------

const KEY = { Control: "\uE009", Enter: "\uE007", Escape: "\uE00C", ArrowDown: "\uE015", ArrowUp: "\uE013" };

// Rows out of the list's view are drawn only once they scroll into it, a frame after, and then take their
// own height, which moves the rows below them. A user sees a row before clicking it, so a click waits until
// the row is in view, drawn, and where it stood at the look before.
async function clickText(app, text, scope = "") {
  await app.untilStill(`${scope}//button[normalize-space()=${JSON.stringify(text)}]`);
  const el = await app.cmd("POST", "/element", { using: "xpath", value: `${scope}//button[normalize-space()=${JSON.stringify(text)}]` });
  await app.cmd("POST", `/element/${Object.values(el)[0]}/click`, {});
}

// Presses keys in order, holding Control for the ones given in `withControl`.
async function press(app, ...keys) {
  const actions = [];
  for (const k of keys) {
    if (Array.isArray(k)) {
      actions.push({ type: "keyDown", value: KEY.Control }, { type: "keyDown", value: k[0] }, { type: "keyUp", value: k[0] }, { type: "keyUp", value: KEY.Control });
    } else {
      const v = KEY[k] ?? k;
      actions.push({ type: "keyDown", value: v }, { type: "keyUp", value: v });
    }
  }
  await app.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}

async function type(app, text) {
  const actions = [...text].flatMap((c) => [{ type: "keyDown", value: c }, { type: "keyUp", value: c }]);
  await app.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
}

// What the sidebar shows: the current row, the cursor, the current "New session" and the screen shown.
const STATE = `
  const side = document.querySelector("aside.sidebar");
  const current = [...side.querySelectorAll(".sb-list [data-row][aria-current]")].map((b) => b.dataset.row);
  const cursor = side.querySelector(".sb-list .is-cursor")?.dataset.row ?? null;
  return {
    current,
    cursor,
    newCurrent: side.querySelector(".sb-new")?.getAttribute("aria-current") ?? null,
    screen: document.querySelector("main [data-screen]")?.dataset.screen ?? null,
  };`;
const state = async (app) => (await app.run(STATE)).ok;

async function log(home) {
  return (await control(home, "GET", "/_control/log")).body;
}

test("Ctrl with a digit opens running sessions, the list's keys move and open rows, Ctrl+N starts a new one", async () => {
  const { app } = await start();
  // The page opens the first running session; Ctrl+2 opens the second, Ctrl+1 the first again.
  await press(app, ["2"]);
  await until("s-102 on screen", async () => (await state(app)).current.includes("session:s-102"));
  await press(app, ["3"]);
  await until("s-201 on screen", async () => (await state(app)).current.includes("session:s-201"));
  // Only three sessions run: Ctrl+4 does nothing, although paused s-103 and s-104 stand in between.
  await press(app, ["4"]);
  await press(app, ["1"]);
  await until("s-101 on screen", async () => (await state(app)).current.includes("session:s-101"));
  assert.equal((await state(app)).cursor, "session:s-101");

  // The list's own keys: down to s-101's supervisor, down to w1, j to w2, k back to w1, Enter opens it.
  await app.run("document.querySelector('.sb-list').focus();");
  await press(app, "ArrowDown");
  await until("the cursor on the supervisor", async () => (await state(app)).cursor === "agent:s-101");
  await press(app, "ArrowDown", "j");
  await until("the cursor on w2", async () => (await state(app)).cursor === "agent:w2");
  await press(app, "k");
  await until("the cursor on w1", async () => (await state(app)).cursor === "agent:w1");
  await press(app, "Enter");
  await until("w1 on screen", async () => (await state(app)).current.includes("agent:w1"));

  await press(app, ["n"]);
  const fresh = await until("the new-session screen", async () => {
    const s = await state(app);
    return s.screen === "new" && s;
  });
  assert.equal(fresh.newCurrent, "page");
  await press(app, ["1"]);
  await until("s-101 again", async () => (await state(app)).screen === "session");
  await clickText(app, "+ New session");
  await until("the new-session screen from its button", async () => (await state(app)).newCurrent === "page");
});

test("moving down a long list keeps the cursor's row in view and drawn, past rows never shown before", async () => {
  // Forty more running sessions of two agents each, far below the list's view.
  const more = Array.from({ length: 40 }, (_, i) => `s-3${String(i).padStart(2, "0")}`);
  const { app } = await start({}, (s) => ({
    ...s,
    sessions: { ...s.sessions, [APP]: [...s.sessions[APP], ...more.map((id) => ({ id, status: "running", created_at: NOW - 60, mode: "supervised", name: `Long list ${id} with a name that takes two lines` }))] },
    workspaces: [
      ...s.workspaces,
      ...more.map((id) => ({ id: `velmora-desktop/${id}`, repo_root: APP, path: `${APP}/.velmora/wt/${id}`, branch: `velmora/${id}`, agents: [
        { id, parent_id: null, mode: "interactive", status: "idle" },
        { id: `${id}-w`, parent_id: id, mode: "worker", status: "processing" },
      ] })),
    ],
  }));
  // The rows counted below are the list as it ends: the presses start once every row of it is there.
  await app.waitFor(`return document.querySelectorAll(".sb-list [data-row^='agent:s-3']").length === ${more.length * 2};`);
  // The cursor starts where the session on screen is: pressed before that screen is chosen, the first
  // press would land on the list's first row instead.
  await app.waitFor("return document.querySelector('.sb-list .is-cursor')?.dataset.row === 'session:s-101';");
  await app.run("document.querySelector('.sb-list').focus();");
  // 3 rows a session: 60 presses go some twenty sessions down
  await press(app, ...Array(60).fill("j"));
  const where = await until("the cursor's row in view and drawn", async () => {
    const r = (await app.run(`
      const row = document.querySelector(".sb-list .is-cursor");
      if (!row) return null;
      const box = row.getBoundingClientRect(), list = document.querySelector(".sb-list").getBoundingClientRect();
      const hit = row.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
      return { row: row.dataset.row, inside: box.top >= list.top - 1 && box.bottom <= list.bottom + 1, hit, text: row.textContent };`)).ok;
    return r && r.inside && r.hit && r;
  });
  const rows = (await app.run("return [...document.querySelectorAll('.sb-list button[data-row]')].map((b) => b.dataset.row);")).ok;
  assert.equal(where.row, rows[rows.indexOf("session:s-101") + 60]);
  assert.ok(where.text.length > 0);
});

test("closing the session on screen moves on before the engine has recorded the close", async () => {
  const { app, home } = await start();
  await until("s-101 on screen", async () => (await state(app)).current.includes("session:s-101"));
  await control(home, "POST", "/_control/rules", { method: "POST", path: "/v1/sessions/s-101/close", mode: "hold" });
  await app.run("document.querySelector('[aria-label=\"Close session s-101\"]').focus();");
  await press(app, "Enter");
  await until("s-102 on screen and s-101 gone from the list", async () => {
    const s = await state(app);
    const gone = (await app.run("return !document.querySelector('[data-row=\"session:s-101\"]');")).ok;
    return s.current.includes("session:s-102") && gone;
  });
  const held = (await control(home, "GET", "/_control/held")).body;
  assert.equal(held.current, 1, "the close is still waiting for its answer");
  // The focused close button went with its row: the focus is on the list, not lost to the page.
  assert.equal((await app.run("return document.activeElement?.className;")).ok, "sb-list");
  await control(home, "POST", "/_control/release", {});
  await until("the close answered", async () => (await log(home)).some((e) => e.path === "/v1/sessions/s-101/close" && e.status === 200));
  await until("s-101 still gone after the reload", async () =>
    (await app.run("return !document.querySelector('[data-row=\"session:s-101\"]') && !!document.querySelector('[data-row=\"session:s-102\"]');")).ok,
  );
});

test("renaming: Escape sends nothing, a new name is sent and shown", async () => {
  const { app, home } = await start();
  await until("s-101 in the context panel", async () =>
    (await app.run("return document.querySelector('.sb-context-name')?.textContent;")).ok?.startsWith("Ship the sidebar"),
  );
  await app.click("button[aria-label='Rename session']");
  await until("the name field", async () => (await app.run("return document.activeElement?.getAttribute('aria-label');")).ok === "Session name");
  await type(app, "Something else");
  await press(app, "Escape");
  await until("the title back", async () => (await app.run("return !!document.querySelector('.sb-context-name');")).ok);
  assert.equal((await log(home)).filter((e) => e.path.endsWith("/rename")).length, 0);

  await app.click("button[aria-label='Rename session']");
  await until("the name field again", async () => (await app.run("return document.activeElement?.getAttribute('aria-label');")).ok === "Session name");
  // The field's text is selected when it gets the focus, so typing replaces the old name.
  await type(app, "Sidebar polish");
  await press(app, "Enter");
  const sent = await until("the rename request", async () => (await log(home)).find((e) => e.path === "/v1/sessions/s-101/rename"));
  assert.deepEqual(sent.body, { name: "Sidebar polish" });
  await until("the new name in the panel and the list", async () =>
    (await app.run(
      "return document.querySelector('.sb-context-name')?.textContent === 'Sidebar polish' && document.querySelector('[data-row=\"session:s-101\"] .sb-name')?.textContent === 'Sidebar polish';",
    )).ok,
  );
});

test("the goal panel reads the milestones and switches autopilot off", async () => {
  const { app, home } = await start();
  const line = await until("the goal line", async () => (await app.run("return document.querySelector('[data-testid=goal-line]')?.textContent;")).ok);
  assert.equal(line, "3 of 4 milestones complete · In progress");
  // The panel's line and the session's line above it each read the goal when they are drawn.
  await until("the session's line with autopilot", async () =>
    (await app.run("return document.querySelector('.sb-context-meta').textContent;")).ok === "s-101 · velmora-desktop · supervised · autopilot · 4 working",
  );
  const toggle = ".sb-context button[role=switch]";
  assert.equal((await app.run(`return document.querySelector("${toggle}").textContent;`)).ok, "· autopilot on");
  await app.run(`document.querySelector("${toggle}").scrollIntoView({ block: "center" });`);
  await app.click(toggle);
  const sent = await until("the autopilot request", async () => (await log(home)).find((e) => e.path === "/v1/goal/enabled"));
  assert.deepEqual(sent.body, { root: "s-101", enabled: false });
  await until("the switch off", async () =>
    (await app.run(`const b = document.querySelector("${toggle}"); return b.textContent === "· autopilot off" && b.getAttribute("aria-checked") === "false";`)).ok,
  );
});

test("the split height and the open paused groups survive a reload, and the sidebar looks finished", async () => {
  const { app } = await start();
  await until("s-101 on screen", async () => (await state(app)).current.includes("session:s-101"));
  // Open the payments repository's paused group; the velmora-desktop one stays closed. Each repository's
  // sessions arrive by their own request, and a group listed above that arrives later pushes this one down:
  // the pointer goes once both groups are there.
  await until("both paused groups listed", async () => (await app.run("return document.querySelectorAll('.sb-group').length === 2;")).ok);
  await app.untilStill(`//section[@aria-label="payments-reconciliation-service-with-a-rather-long-repository-name"]/button[contains(@class,"sb-group")]`);
  await app.click(`section[aria-label="payments-reconciliation-service-with-a-rather-long-repository-name"] .sb-group`);
  await until("s-202 listed", async () => (await app.run("return !!document.querySelector('[data-row=\"session:s-202\"]');")).ok);
  await app.run("document.querySelector('.sb-split').focus();");
  await press(app, "ArrowDown");
  const height = await until("the panel taller", async () => {
    const h = (await app.run("return document.querySelector('.sb-context').getBoundingClientRect().height;")).ok;
    return h === 354 && h;
  });
  assert.equal(height, 354);

  await app.cmd("POST", "/refresh", {});
  await app.waitFor("return !!document.querySelector('aside.sidebar [data-row=\"session:s-101\"]');");
  const after = (await app.run(`return {
    height: document.querySelector('.sb-context').getBoundingClientRect().height,
    paused: [...document.querySelectorAll('.sb-paused-row')].map((b) => b.dataset.row),
    groups: [...document.querySelectorAll('.sb-group')].map((b) => b.getAttribute('aria-expanded')),
  };`)).ok;
  assert.deepEqual(after, { height: 354, paused: ["session:s-202"], groups: ["false", "true"] });

  await shots(app, "sidebar");

  // The list itself at its tallest: the deep tree, the long names and both paused groups open.
  await app.untilStill(`//section[@aria-label="velmora-desktop"]/button[contains(@class,"sb-group")]`);
  await app.click(`section[aria-label="velmora-desktop"] .sb-group`);
  await app.run("document.querySelector('.sb-split').focus();");
  await press(app, ...Array(12).fill("ArrowUp"));
  await until("the panel at its least", async () => (await app.run("return document.querySelector('.sb-context').getBoundingClientRect().height;")).ok === 120);
  await shots(app, "sidebar-list");
});

const PREFLIGHT_ITEM = { id: "trust", kind: "trust", title: "Trust /srv/velmora-desktop", provider: "claude" };

test("a paused session's Resume meets the checklist, then resumes and opens the session", async () => {
  const { app, home } = await start({}, (s) => ({
    ...s,
    preflight: { claude: [PREFLIGHT_ITEM] },
    continueFailure: { status: 409, code: "preflight", message: "Claude Code needs setting up first", extra: { preflight: [PREFLIGHT_ITEM] } },
  }));
  await app.untilStill(`//section[@aria-label="velmora-desktop"]/button[contains(@class,"sb-group")]`);
  await app.click(`section[aria-label="velmora-desktop"] .sb-group`);
  await until("s-103 listed", async () => (await app.run("return !!document.querySelector('[data-row=\"session:s-103\"]');")).ok);
  await clickText(app, "Resume", "//div[contains(@class,'sb-paused')][.//button[@data-row='session:s-103']]");
  const launch = "//div[contains(@class,'sb-preflight')]//button[normalize-space()='Resume']";
  await until("the checklist with its Resume button held back", async () =>
    (await app.run(`const b = document.evaluate(a[0], document, null, 9, null).singleNodeValue; return b ? b.disabled : null;`, launch)).ok === true,
  );
  await clickText(app, "Trust this folder", "//div[contains(@class,'sb-preflight')]");
  await until("the checklist settled", async () =>
    (await app.run(`const b = document.evaluate(a[0], document, null, 9, null).singleNodeValue; return b && !b.disabled;`, launch)).ok,
  );
  // Once nothing is open the engine takes the session back.
  await control(home, "PATCH", "/_control/state", { continueFailure: null });
  await app.untilStill(launch);
  const el = await app.cmd("POST", "/element", { using: "xpath", value: launch });
  await app.cmd("POST", `/element/${Object.values(el)[0]}/click`, {});
  await until("s-103 on screen, running", async () => {
    const s = await state(app);
    return s.screen === "session" && s.current.includes("session:s-103") && !(await app.run("return !!document.querySelector('.sb-paused-row[data-row=\"session:s-103\"]');")).ok;
  });
  const asked = (await log(home)).filter((e) => e.path === "/v1/sessions/s-103/continue").map((e) => e.status);
  assert.deepEqual(asked, [409, 200]);
});

// The session bar's "⋯" menu of the agent on screen.
async function openAgent(app, id) {
  await app.untilStill(`//button[@data-row="agent:${id}"]`);
  await app.click(`[data-row="agent:${id}"]`);
  await until(`${id} on screen`, async () => (await app.run("return document.querySelector('.session-agent-id')?.textContent;")).ok === id);
  await app.click("main button[aria-label='More actions']");
  await until("the menu", async () => (await app.run("return !!document.querySelector('[role=menu]');")).ok);
}

test("rewinding a worker runs a job and shows the fresh worker", async () => {
  const { app, home } = await start();
  await openAgent(app, "w1");
  const items = (await app.run("return [...document.querySelectorAll('[role=menuitem]')].map((i) => i.textContent);")).ok;
  assert.deepEqual(items.slice(0, 3), ["Rewind…", "Close", "Kill"]);
  await clickText(app, "Rewind…");
  await until("the rewind dialog", async () => (await app.run("return !!document.querySelector('[role=dialog][aria-label=\"Confirm rewind\"]');")).ok);
  await app.click("[role=dialog] input[inputmode=numeric]");
  await type(app, "2");
  await clickText(app, "Rewind to turn 2");
  const result = await until("the rewind's result", async () => (await app.run("return document.querySelector('[role=dialog][aria-label=Result]')?.textContent;")).ok);
  assert.match(result, /^Rewound to turn 2: w1-t2 starts fresh/);
  await until("the fresh worker on screen and in the tree", async () =>
    (await app.run("return document.querySelector('.session-agent-id')?.textContent === 'w1-t2' && !!document.querySelector('[data-row=\"agent:w1-t2\"][aria-current]') && !document.querySelector('[data-row=\"agent:w1\"]');")).ok,
  );
  const sent = (await log(home)).find((e) => e.path === "/v1/agents/w1/rewind");
  assert.deepEqual(sent.body, { to: 2 });
});

test("closing a worker from its menu reports it closed", async () => {
  const { app, home } = await start({}, (s) => {
    const w = s.workspaces.find((x) => x.id === "velmora-desktop/sidebar-keyboard");
    w.agents[0] = { ...w.agents[0], status: "idle" };
    return s;
  });
  await openAgent(app, "w1");
  await clickText(app, "Close");
  const text = await until("the close dialog", async () => (await app.run("return document.querySelector('[role=dialog][aria-label=\"Confirm close\"] .act-text')?.textContent;")).ok);
  assert.equal(text, "Close w1? It is stopped if running; its branch and work stay.");
  await clickText(app, "Confirm close");
  const result = await until("the result", async () => (await app.run("return document.querySelector('[role=dialog][aria-label=Result] [role=status]')?.textContent;")).ok);
  assert.equal(result, "w1 closed");
  assert.ok((await log(home)).some((e) => e.path === "/v1/agents/w1/close" && e.status === 200));
  await shots(app, "agent-menu-result");
});

// ---- screenshots -------------------------------------------------------------------------------

const shots = (app, name) =>
  app.shots(name, {
    themes: ["light", "dark"],
    resetTheme: false,
    // The list and the context panel scroll; nothing may stick out of the sidebar sideways, and its own
    // parts must all fit the window's height (waited for: the page lays out again after a resize).
    check: async (theme, w, h) => {
      const fits = await until(`${name} ${theme} ${w}x${h} to fit`, async () => {
        const over = (await app.run(`
          const w = document.documentElement.clientWidth, h = document.documentElement.clientHeight;
          if (w !== a[0] || h !== a[1]) return ["window " + w + "x" + h];
          const edge = document.querySelector("aside.sidebar").getBoundingClientRect().right;
          const wide = [...document.querySelectorAll("aside.sidebar *")].filter((e) => {
            const r = e.getBoundingClientRect();
            return r.width > 0 && r.right > edge + 1 && !e.closest(".act-menu, .act-dialog");
          });
          const tall = [...document.querySelectorAll("aside.sidebar > *")].filter((e) => e.getBoundingClientRect().bottom > h + 1);
          return [...wide, ...tall].slice(0, 3).map((e) => e.className || e.tagName);`, w, h)).ok;
        return over.length === 0 ? "fits" : null;
      }, 20000);
      assert.equal(fits, "fits");
    },
  });
