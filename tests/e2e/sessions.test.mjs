// The session screen in the real window: an agent's live terminal with the engine's sidebar cropped
// away, typing and copying, the cards for a lost view, a pause, an agent that failed, is locked,
// finished or has no window, and the bottom panel's shells. The stand-in runs its agents and shells
// on a tmux server in this test's own TMUX_TMPDIR; the clipboard is read back with xclip.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { agentsEnv, control, display, endAgentsServer, endStandins, launch, makeHome, runningAgent, stopDisplay, tmuxOn, until as untilState } from "./harness.mjs";

let home;
let app;
let tmuxDir;
let repo;
let agent; // the supervisor's record as the engine gives it: tmux_server, window

const tmux = (...args) => tmuxOn(tmuxDir, agent.tmux_server, ...args);
const pane = (target) => tmux("capture-pane", "-p", "-t", target).stdout;
const viewSessions = () =>
  tmux("list-sessions", "-F", "#{session_name}").stdout.split("\n").filter((s) => s.startsWith("velmora-view-"));
const windowRows = () => Number(tmux("display-message", "-p", "-t", agent.window, "#{window_height}").stdout.trim());
const windowIds = () => tmux("list-windows", "-a", "-F", "#{window_id}").stdout.split("\n").filter(Boolean);

// The engine's own routes, called behind the page's back with the daemon's token.
function engine(method, path, body) {
  const { token } = JSON.parse(readFileSync(join(home.velmoraHome, "daemon.json"), "utf8"));
  return control(home, method, path, body, { authorization: `Bearer ${token}` });
}

// Replaces the workspaces and tells the page, as an engine event would, that they changed.
async function setAgents(agents, inbox = []) {
  const workspaces = [{ id: "app/main", repo_root: repo, path: repo, branch: "main", agents }];
  assert.equal((await control(home, "PATCH", "/_control/state", { workspaces, inbox })).status, 200);
  assert.equal((await control(home, "POST", "/_control/events", { kind: "agent.updated", repo })).status, 200);
}

const typeInto = (css, text) => app.typeInto(css, text, { click: false });
const clickButton = (name) =>
  app.run(
    `const b = [...document.querySelectorAll("button")].find((e) => e.textContent.trim() === a[0] || e.getAttribute("aria-label") === a[0]);
     if (!b) throw new Error("no button " + a[0]); b.click(); return true;`,
    name,
  );
const text = async () => (await app.run("return document.querySelector('#root').innerText;")).ok;
const waitText = (what) => until(`"${what}" on screen`, async () => (await text()).includes(what));
const host = async (css = ".session-body [data-pty]") =>
  (await app.run(`const h = document.querySelector(a[0]); return h ? { ...h.dataset } : null;`, css)).ok;

// Each card and screen as the user sees it, in both themes and at both sizes; nothing of the session
// screen or the panel may stick out of the window.
const shots = (name) =>
  app.shots(`sessions-${name}`, {
    check: async (theme, w, h) => {
      const over = (
        await app.run(`const w = document.documentElement.clientWidth, h = document.documentElement.clientHeight;
          return [...document.querySelectorAll(".session-screen *, .terminal-panel *, .panel-grip")].filter((e) => { const r = e.getBoundingClientRect();
            return r.width > 0 && !e.closest(".xterm") && (r.right > w + 1 || r.bottom > h + 1); }).map((e) => e.className || e.tagName).slice(0, 3);`)
      ).ok;
      assert.deepEqual(over, [], `${name} ${theme} ${w}x${h}`);
    },
  });

const clipboard = async () =>
  new Promise((res) =>
    execFile("xclip", ["-o", "-selection", "clipboard"], { env: { ...process.env, DISPLAY: xdisplay }, timeout: 10000 }, (err, out) =>
      res(err ? null : out),
    ),
  );
let xdisplay;

// Waits for a state; a timeout says what the page and the agent's pane showed instead.
async function until(what, probe) {
  try {
    return await untilState(what, probe);
  } catch (e) {
    const page = app ? await app.run("return { text: document.querySelector('#root')?.innerText, views: [...document.querySelectorAll('[data-pty]')].map((h) => ({ ...h.dataset })) };") : null;
    const agentPane = agent ? pane(agent.window) : null;
    throw new Error(`${e.message}\npage: ${JSON.stringify(page?.ok ?? page)}\npane: ${JSON.stringify(agentPane)}`);
  }
}

const supervisor = () => ({ id: "s1", parent_id: null, provider: "claude", status: "processing" });

before(async () => {
  home = makeHome();
  tmuxDir = mkdtempSync(join(tmpdir(), "ve2e-tmux-"));
  repo = join(home.dir, "projects", "login-service");
  mkdirSync(repo, { recursive: true });
  const seed = join(home.dir, "state.json");
  writeFileSync(
    seed,
    JSON.stringify({
      repos: [{ repo_root: repo, name: "login-service" }],
      sessions: { [repo]: [{ id: "s1", status: "running", name: "Fix the login redirect loop", created_at: Math.floor(Date.now() / 1000) - 600 }] },
      workspaces: [{ id: "app/main", repo_root: repo, path: repo, branch: "main", agents: [supervisor()] }],
      alive: { s1: true },
    }),
  );
  xdisplay = await display();
  app = await launch(
    agentsEnv(home, tmuxDir, { VELMORA_STANDIN_STATE: seed, SHELL: "/bin/sh" }),
  );
  await app.setWindowSize(1280, 800);
  agent = await runningAgent(app, tmuxDir, "s1");
});

after(async () => {
  await app?.close();
  if (home) await endStandins(home);
  endAgentsServer(tmuxDir, agent);
  stopDisplay();
  home?.remove();
  if (tmuxDir) rmSync(tmuxDir, { recursive: true, force: true });
});

test("the agent's live terminal: typing reaches its pane, the sidebar stays cropped away, a copy takes only what shows", async () => {
  await until("the live view", async () => (await host())?.view === "live");
  let seen = null;
  await until("the crop of the 30-column sidebar and its border", async () => {
    seen = await host();
    return seen?.crop === "31,31";
  }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(seen)}`);
  });
  // the screen gave the terminal the keyboard by itself
  await app.waitFor("return document.activeElement?.classList.contains('xterm-helper-textarea');");
  await typeInto(".session-body .xterm-helper-textarea", "hello from the keyboard\uE007");
  await until("the agent's answer", () => pane(agent.window).includes("agent s1 heard: hello from the keyboard"));

  // the sidebar's columns are never shown: they lie left of the visible box, under nothing but the clip
  const layout = (
    await app.run(`const inner = document.querySelector(".session-body .term-inner").getBoundingClientRect();
      const screen = document.querySelector(".session-body .xterm-screen").getBoundingClientRect();
      const cols = Number(document.querySelector(".session-body [data-pty]").dataset.shown) + 31;
      const rows = Number(a[0]);
      return { innerLeft: inner.left, screenLeft: screen.left, cell: screen.width / cols, rowH: screen.height / rows, top: screen.top, right: inner.right };`, windowRows())
  ).ok;
  assert.ok(Math.abs(layout.innerLeft - layout.screenLeft - 31 * layout.cell) < 1, JSON.stringify(layout));

  // a drag over the first three rows: a naive copy would bring the sidebar's text of those rows along
  const y = (row) => Math.round(layout.top + (row + 0.5) * layout.rowH);
  await app.cmd("POST", "/actions", {
    actions: [
      {
        type: "pointer",
        id: "mouse",
        parameters: { pointerType: "mouse" },
        actions: [
          { type: "pointerMove", origin: "viewport", x: Math.round(layout.innerLeft + 2), y: y(0) },
          { type: "pointerDown", button: 0 },
          { type: "pointerMove", origin: "viewport", x: Math.round(layout.innerLeft + 60), y: y(1), duration: 100 },
          { type: "pointerMove", origin: "viewport", x: Math.round(layout.right - 4), y: y(2), duration: 100 },
          { type: "pointerUp", button: 0 },
        ],
      },
    ],
  });
  await app.cmd("DELETE", "/actions");
  await waitText("Copied");
  const copied = await until("the selection on the clipboard", async () => {
    const c = await clipboard();
    return c && c.includes("agent s1 is running") ? c : null;
  });
  assert.ok(!copied.includes("sidebar of s1"), JSON.stringify(copied));
  assert.ok(!copied.includes("│"), JSON.stringify(copied));
  assert.match(copied, /^agent s1 is running\nhello from the keyboard\nagent s1 heard: hello from the keyboard/);

  // Shift makes a drag the page's own selection rather than tmux's: it spans the hidden columns of
  // its rows, and only the shown ones may reach the clipboard. (The driver's pointer carries no
  // Shift into the page, so the page is handed the same mouse events with it.)
  await app.run(
    `const screen = document.querySelector(".session-body .xterm-screen");
     const at = (type, x, y, target) => target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window,
       clientX: x, clientY: y, button: 0, buttons: type === "mouseup" ? 0 : 1, detail: 1, shiftKey: true }));
     at("mousedown", a[0], a[1], screen);
     at("mousemove", (a[0] + a[2]) / 2, a[3], document);
     at("mousemove", a[2], a[3], document);
     at("mouseup", a[2], a[3], document);
     return true;`,
    Math.round(layout.innerLeft + 2),
    y(1),
    Math.round(layout.right - 4),
    y(2),
  );
  let lastCopy = null;
  const own = await until("the page's own selection on the clipboard", async () => {
    lastCopy = await clipboard();
    return lastCopy && lastCopy.startsWith("hello from the keyboard") ? lastCopy : null;
  }).catch((e) => {
    throw new Error(`${e.message}\nclipboard: ${JSON.stringify(lastCopy)}`);
  });
  assert.equal(own.trimEnd(), "hello from the keyboard\nagent s1 heard: hello from the keyboard");
  await shots("live");
});

test("a view whose tmux client goes shows Disconnected, and Reconnect brings the terminal back", async () => {
  await until("one view session", () => viewSessions().length === 1);
  const [view] = viewSessions();
  // The client ends as a client does when it goes: its process ends. Not detach-client: tmux 3.3a
  // server crashes when a detached client of a destroy-unattached session is slow to answer.
  const client = Number(tmux("list-clients", "-t", `=${view}`, "-F", "#{client_pid}").stdout.trim());
  assert.ok(client > 0, "the view's client");
  process.kill(client, "SIGTERM");
  await waitText("Disconnected from Claude Code");
  await waitText("The app's view of its pane closed. Claude Code itself may well still be running.");
  await shots("disconnected");
  await clickButton("Reconnect");
  await until("a live view again", async () => (await host())?.view === "live");
});

test("a pause from elsewhere shows This session was paused, and Reopen continues it", async () => {
  const r = await engine("POST", "/v1/sessions/s1/pause", {});
  assert.equal(r.status, 200, r.text);
  await waitText("This session was paused");
  await waitText("Claude Code is paused");
  await shots("paused");
  await clickButton("Reopen");
  await until("the live view after the resume", async () => (await host())?.view === "live");
  await until("the paused line gone once the sessions list says running", async () => !(await text()).includes("This session was paused"));
});

test("cards for an agent that failed, is locked, finished or has no window", async () => {
  await setAgents([{ ...supervisor(), status: "failed" }], [{ id: "i1", kind: "credentials", agent_id: "s1", workspace_id: "app/main", repo, detail: "Claude Code's sign-in expired." }]);
  await waitText("Claude Code stopped");
  await waitText("Its credentials need attention: Claude Code's sign-in expired.");
  await waitText("Sign in from the Inbox, then restart it.");
  await shots("failed");

  await setAgents([{ ...supervisor(), locked: "ana.reyes@example.com" }]);
  await waitText("Locked by ana.reyes@example.com");
  assert.deepEqual(
    (await app.run("return [...document.querySelectorAll('.surface-actions button')].map((b) => b.textContent);")).ok,
    [],
    "a locked agent offers nothing",
  );
  await shots("locked");

  await setAgents([{ ...supervisor(), status: "done", reported: true }]);
  await waitText("Claude Code finished");
  if ((await text()).includes("Show what it left")) await clickButton("Show what it left");
  await waitText("Hide what it left");
  await until("what it left, shown", async () => (await host(".surface-left [data-pty]"))?.view === "live");
  await shots("finished");

  await setAgents([{ ...supervisor(), window: null }]);
  await waitText("Claude Code can't be shown");
  await waitText("The engine names no tmux window for it.");
  await shots("no-window");

  await setAgents([{ ...supervisor(), status: "starting" }]);
  await waitText("Starting Claude Code…");
  await shots("starting");

  await setAgents([{ ...supervisor(), status: "exited" }]);
  await waitText("Claude Code ended");
  await waitText("Nothing of Claude Code is on screen until it runs again.");
  await shots("ended");

  await setAgents([supervisor()]);
  await until("the live view once more", async () => (await host())?.view === "live");
});

test("Ctrl+` starts a shell at the repo root, pwd prints it, × closes its window", async () => {
  assert.equal((await control(home, "POST", "/_control/rules", { path: "/v1/terminals/shell", method: "POST", mode: "hold", times: 1 })).status, 200);
  await app.cmd("POST", "/actions", {
    actions: [
      {
        type: "key",
        id: "keys",
        actions: [
          { type: "keyDown", value: "\uE009" },
          { type: "keyDown", value: "`" },
          { type: "keyUp", value: "`" },
          { type: "keyUp", value: "\uE009" },
        ],
      },
    ],
  });
  await app.cmd("DELETE", "/actions");
  await waitText("Starting a shell…");
  await until("the held request", async () => (await control(home, "GET", "/_control/held")).body.current === 1);
  await app.settledScreenshot("sessions-panel-starting");
  await control(home, "POST", "/_control/release", { action: "answer" });
  await waitText("sh, started at the repo root");
  const state = (await control(home, "GET", "/_control/state")).body;
  assert.equal(state.terminals.length, 1);
  const shell = state.terminals[0];
  assert.equal(shell.cwd, repo);
  await until("the shell's view", async () => (await host(".terminal-panel [data-pty]"))?.view === "live");
  await app.click(".terminal-panel .xterm-screen");
  await typeInto(".terminal-panel .xterm-helper-textarea", "pwd\uE007");
  await until("pwd's answer in the shell", () => pane(shell.window).split("\n").some((l) => l.trim() === repo));
  await shots("panel");

  await clickButton("Close this shell");
  await until("the shell's window gone", () => !windowIds().includes(shell.window));
  await until("the panel closed", async () => (await app.run("return !document.querySelector('.terminal-panel');")).ok);
  assert.deepEqual((await control(home, "GET", "/_control/state")).body.terminals, []);
});

test("leaving the session screen leaves no view session behind", async () => {
  await app.cmd("POST", "/refresh", {});
  await app.waitFor("return document.readyState === 'complete' && !!window.__VELMORA_SHELL__;");
  await until("the live view after the reload", async () => (await host())?.view === "live");
  await until("one view session", () => viewSessions().length === 1);
  await app.run("location.reload(); return true;");
  await until("no view session once the page is gone and back", async () => {
    const live = (await app.run("return document.querySelector('.session-body [data-pty]')?.dataset.view ?? null;")).ok;
    return live === "live" && viewSessions().length === 1;
  });
});
