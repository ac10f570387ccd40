// A terminal view in the real window: the page opens a view of a stand-in agent's tmux window, sees the
// agent's output, types into it, resizes and closes it; closing and reloading leave no view session on
// the agents' tmux server. The stand-in runs its agents on a server in this test's own TMUX_TMPDIR.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { isDeepStrictEqual } from "node:util";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { agentsEnv, finishAgents, launch, makeHome, root, runningAgent, seedState, tmuxFolder, tmuxOn, until } from "./harness.mjs";

let home;
let app;
let tmuxDir;
let agent; // the agent's record as the engine reports it: tmux_server, window

const tmux = (...args) => tmuxOn(tmuxDir, agent.tmux_server, ...args);

const sessions = () => tmux("list-sessions", "-F", "#{session_name}").stdout.split("\n").filter(Boolean);
const viewSessions = () => sessions().filter((s) => s.startsWith("velmora-view-"));
const nextSessionId = () => Number(tmux("display-message", "-p", "#{next_session_id}").stdout.trim().slice(1));
const windowSize = () => tmux("display-message", "-p", "-t", agent.window, "#{window_width}x#{window_height}").stdout.trim();
const windowLayout = () => tmux("display-message", "-p", "-t", agent.window, "#{window_layout}").stdout.trim();
// The width of the engine's sidebar pane (the stand-in gives it 30 columns at the left).
const sidebarWidth = () =>
  Number(
    tmux("list-panes", "-t", agent.window, "-F", "#{@velmora_sidebar} #{pane_width}")
      .stdout.split("\n")
      .find((l) => l.startsWith("1 "))
      ?.slice(2),
  );

// Opens a view from the page through the shell's own channel. Every message is kept in
// window.__views[id].events; the output also goes into an xterm.js terminal, whose screen text is
// window.__views[id].screen(), so the test reads what a person would see rather than escape codes.
const OPEN_VIEW = `
  window.__views ??= {};
  const view = { events: [], bytes: 0 };
  const channel = window.__VELMORA_SHELL__.channel((m) => {
    view.events.push(m);
    // The view's terminal is wider than the page by the hidden sidebar; this plain terminal shows all of it.
    if (m.kind === "crop") view.term?.resize(cols + m.cols, rows);
    if (m.kind === "data") {
      const bytes = Uint8Array.from(atob(m.data), (c) => c.charCodeAt(0));
      view.bytes += bytes.length;
      view.term?.write(bytes);
    }
  });
  const [server, target, cols, rows, show] = a;
  if (show) {
    const box = document.createElement("div");
    box.id = "e2e-terminal";
    box.style.cssText = "position:fixed;left:290px;top:90px;z-index:99999;padding:8px;background:#101418;border-radius:6px;box-shadow:0 6px 24px rgba(0,0,0,.35)";
    document.body.appendChild(box);
    view.term = new Terminal({ cols, rows, fontSize: 13, scrollback: 0, theme: { background: "#101418" } });
    view.term.open(box);
    view.screen = () => {
      const b = view.term.buffer.active;
      const lines = [];
      for (let i = 0; i < b.length; i++) lines.push(b.getLine(i)?.translateToString(true) ?? "");
      return lines.join("\\n");
    };
  }
  const id = await window.__VELMORA_SHELL__.invoke("pty_view_open", { server, target, cols, rows, channel });
  window.__views[id] = view;
  return id;`;

const events = async (id) => (await app.run("return window.__views[a[0]].events;", id)).ok;
const kinds = async (id) => (await events(id)).map((e) => e.kind);
const screen = async (id) => (await app.run("return window.__views[a[0]].screen();", id)).ok;
const terminalWritten = (id) =>
  app.run("return new Promise((r) => window.__views[a[0]].term.write('', () => r(true)));", id);

async function openView(target, { cols = 80, rows = 24, show = false, server = agent.tmux_server } = {}) {
  const r = await app.run(OPEN_VIEW, server, target, cols, rows, show);
  assert.ok(r.ok, JSON.stringify(r));
  return r.ok;
}

before(async () => {
  home = makeHome();
  tmuxDir = tmuxFolder();
  const seed = seedState(home, {
    repos: [{ repo_root: "/srv/app", name: "app" }],
    workspaces: [{ id: "app/main", repo_root: "/srv/app", path: "/srv/app", branch: "main", agents: [{ id: "a1", parent_id: null, status: "processing" }] }],
  });
  app = await launch(agentsEnv(home, tmuxDir, { VELMORA_STANDIN_STATE: seed }));
  // The app starts the stand-in itself; its agent's record, read through the page's request relay,
  // says where the agent runs.
  agent = await runningAgent(app, tmuxDir, "a1");
  const xterm = readFileSync(join(root, "frontend/node_modules/@xterm/xterm/lib/xterm.js"), "utf8");
  const css = readFileSync(join(root, "frontend/node_modules/@xterm/xterm/css/xterm.css"), "utf8");
  const loaded = await app.run(
    `${xterm}\n;const style = document.createElement("style"); style.textContent = a[0]; document.head.appendChild(style); return typeof Terminal;`,
    css,
  );
  assert.deepEqual(loaded, { ok: "function" });
});

after(() => finishAgents(app, home, tmuxDir, agent));

test("a view of the agent's window shows its output, takes input, follows a resize and leaves nothing on close", async () => {
  const layout = windowLayout();
  assert.equal(windowSize(), "120x40");
  const id = await openView(agent.window, { cols: 90, rows: 26, show: true });
  await until("the view to open", async () => (await kinds(id)).includes("open"));
  const first = await events(id);
  // The sidebar pane and its border are hidden: the part to show starts right after them. Before the
  // view's client sized the window, the window held one column fewer than the page shows.
  assert.deepEqual(first[0], { kind: "crop", cols: 31, left: 31, width: 89 }, "the first message is the crop");
  const settled = { kind: "crop", cols: 31, left: 31, width: null };
  await until("the crop for the sized window", async () => isDeepStrictEqual((await events(id)).filter((e) => e.kind === "crop").at(-1), settled));
  // One view session links the agent's window; the agent's own session keeps it.
  const views = viewSessions();
  assert.equal(views.length, 1);
  assert.match(views[0], /^velmora-view-\d+-\d+$/);
  assert.deepEqual(
    tmux("list-windows", "-t", `=${views[0]}`, "-F", "#{window_id}").stdout.trim(),
    agent.window,
  );
  await until("the window at the page's size plus the sidebar", () => windowSize() === "121x26" && sidebarWidth() === 30);

  await until("the agent's output in the view", async () => (await screen(id)).includes("agent a1 is running"));
  const typed = await app.invoke("pty_view_write", { id, data: "hello from the page\r" });
  assert.deepEqual(typed, { ok: null });
  await until("the agent's answer in the view", async () => (await screen(id)).includes("agent a1 heard: hello from the page"));
  // Typed in the page, answered by the agent: the same text is on the agent's own pane.
  assert.ok(tmux("capture-pane", "-p", "-t", agent.window).stdout.includes("agent a1 heard: hello from the page"));

  await terminalWritten(id);
  const shot = await app.settledScreenshot("terminal-view");
  assert.ok(readFileSync(shot).length > 0);

  assert.deepEqual(await app.invoke("pty_view_resize", { id, cols: 100, rows: 30 }), { ok: null });
  // tmux hands the new columns to every pane; the sidebar gets its width back and the crop ends as it was.
  // A crop read while the window still had its old width may come between, so the last one is waited for.
  await until("the window at the new size, the sidebar as it was", () => windowSize() === "131x30" && sidebarWidth() === 30);
  await until("the crop for the resized window", async () => isDeepStrictEqual((await events(id)).filter((e) => e.kind === "crop").at(-1), settled));

  assert.deepEqual(await app.invoke("pty_view_close", { id }), { ok: null });
  // The answer comes once the view session is gone; the agent's window is back as it was.
  assert.deepEqual(viewSessions(), []);
  assert.equal(windowSize(), "120x40");
  assert.equal(windowLayout(), layout);
  assert.equal(tmux("display-message", "-p", "-t", agent.window, "#{window_id}").stdout.trim(), agent.window);
  await until("the view's exit", async () => (await kinds(id)).includes("exit"));
  const all = await kinds(id);
  assert.equal(all.at(-1), "exit", "nothing comes after the exit");
  // A closed id is answered with success and does nothing.
  assert.deepEqual(await app.invoke("pty_view_write", { id, data: "late\r" }), { ok: null });
  assert.deepEqual(await app.invoke("pty_view_close", { id }), { ok: null });
  await app.run("document.getElementById('e2e-terminal')?.remove();");
});

test("a view that can't be made reports why on its channel and leaves no view session", async () => {
  const cases = [
    { server: agent.tmux_server, target: "@999", message: /^tmux couldn't make the view: / },
    { server: agent.tmux_server, target: "a1 window", message: /^not a tmux target: a1 window$/ },
    { server: "no such server", target: agent.window, message: /^not a tmux server name: no such server$/ },
    { server: "nobody-runs-this", target: agent.window, message: /^the agent's tmux server isn't there: / },
  ];
  for (const c of cases) {
    const id = await openView(c.target, { server: c.server });
    await until(`the error of ${c.target} on ${c.server}`, async () => (await kinds(id)).includes("error"));
    const got = await events(id);
    assert.deepEqual(got.map((e) => e.kind), ["error"], c.target);
    assert.match(got[0].message, c.message);
    assert.deepEqual(viewSessions(), [], c.target);
  }
});

test("a page reload ends every view, also one still opening, and leaves no view session", async () => {
  const open = await openView(agent.window);
  await until("the view to open", async () => (await kinds(open)).includes("open"));
  // A second view is asked for just before the reload: it may still be opening when the page goes.
  // Its set-up makes the server's next session, so the test knows when its opener has come that far.
  const next = nextSessionId();
  await openView(agent.window);
  await app.cmd("POST", "/refresh", {});
  await app.waitFor("return document.readyState === 'complete' && !!window.__VELMORA_SHELL__ && !window.__views;");
  await until("the second view's session to have been made", () => nextSessionId() > next);
  await until("no view session", () => viewSessions().length === 0);
  assert.deepEqual(sessions(), ["agents"]);
  await until("the agent's window back at its own size", () => windowSize() === "120x40");
});
