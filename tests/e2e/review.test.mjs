// The review sheet in the real window: opened over a ready session, a hunk edited and saved as a
// write pinned to the version the page read, a save refused after the agent rewrote the file (the edit
// kept and copied with xclip), editing off while the supervisor works, and the pull request opened
// as a job whose address goes to a fake xdg-open.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { control, display, finish, launch, makeHome, root, standinEnv, until as untilState } from "./harness.mjs";

let home;
let app;
let repo;
let xdisplay;
let openedLog;
const BRANCH = "velmora/fix-the-login-redirect-loop-on-expired-sessions";
const LONG = "services/authentication/src/session/handlers/redirect/expired-session-login-redirect-handler.ts";
const numbered = (from, to, f = (n) => `line ${n}`) => Array.from({ length: to - from + 1 }, (_, i) => f(from + i)).join("\n") + "\n";
const ORIGINAL = numbered(1, 20);
const CHANGED = ORIGINAL.replace("line 10\n", "line ten\n");
const supervisor = (status) => ({ id: "s1", parent_id: null, provider: "claude", status });
const goalArea = existsSync(join(root, "tests/standin/lib/areas/goal.js"));

function reviewState() {
  const files = {
    [LONG]: { old: ORIGINAL, content: CHANGED },
    "docs/adr/0007-session-expiry.md": { old: null, content: "# Session expiry\n\nExpired sessions go back to the login page once.\n" },
    "src/legacy/cookie-jar.js": { old: "module.exports = {};\n", content: null },
    "assets/logo.png": { old: "x", content: "y", binary: true },
    "src/session/redirect.ts": { old_path: "src/redirect.ts", old: "export const a = 1;\n", content: "export const a = 2;\n" },
  };
  for (let i = 1; i <= 18; i++) files[`src/components/forms/field-${String(i).padStart(2, "0")}.tsx`] = { old: `export const f${i} = 1;\n`, content: `export const f${i} = 2;\n` };
  return { s1: { branch: BRANCH, base: "main", files, pr_draft: { title: "Fix the login redirect loop", body: "- Expired sessions go back to the login page once\n- Tests for the redirect" } } };
}

const typeInto = (css, text) => app.typeInto(css, text, { click: false });
async function clickButton(name) {
  const marked = await app.run(
    `const b = [...document.querySelectorAll("button")].find((e) => e.textContent.trim() === a[0] || e.getAttribute("aria-label") === a[0]);
     if (!b) return false; document.querySelectorAll("[data-e2e]").forEach((e) => e.removeAttribute("data-e2e")); b.setAttribute("data-e2e", ""); return true;`,
    name,
  );
  assert.ok(marked.ok, `no button ${name}`);
  await app.click("[data-e2e]");
}
// Keys as the keyboard sends them to whatever has the focus.
async function keys(...sequence) {
  const actions = [];
  for (const k of sequence) {
    if (Array.isArray(k)) {
      for (const m of k.slice(0, -1)) actions.push({ type: "keyDown", value: m });
      actions.push({ type: "keyDown", value: k.at(-1) }, { type: "keyUp", value: k.at(-1) });
      for (const m of k.slice(0, -1).reverse()) actions.push({ type: "keyUp", value: m });
    } else actions.push({ type: "keyDown", value: k }, { type: "keyUp", value: k });
  }
  await app.cmd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await app.cmd("DELETE", "/actions");
}
const CTRL = "\uE009";
const text = async () => (await app.run("return document.querySelector('#root').innerText;")).ok ?? "";
async function until(what, probe) {
  try {
    return await untilState(what, probe);
  } catch (e) {
    throw new Error(`${e.message}\npage: ${JSON.stringify(await text())}`);
  }
}
const waitText = (what) => until(`"${what}" on screen`, async () => (await text()).includes(what));
const standin = async () => (await control(home, "GET", "/_control/state")).body;
const requests = async () => (await control(home, "GET", "/_control/log")).body;
const clipboard = async () =>
  new Promise((res) =>
    execFile("xclip", ["-o", "-selection", "clipboard"], { env: { ...process.env, DISPLAY: xdisplay }, timeout: 10000 }, (err, out) => res(err ? null : out)),
  );
const buttonState = (name) =>
  app.run(`const b = [...document.querySelectorAll("button")].find((e) => e.textContent.trim() === a[0]); return b ? (b.disabled ? "disabled" : "enabled") : "none";`, name);

async function setSupervisor(status) {
  const workspaces = [{ id: "app/main", repo_root: repo, path: repo, branch: BRANCH, agents: [supervisor(status)] }];
  assert.equal((await control(home, "PATCH", "/_control/state", { workspaces })).status, 200);
  assert.equal((await control(home, "POST", "/_control/events", { kind: "agent.updated", repo, agent_id: "s1" })).status, 200);
}

// Opens the sheet as a user does, with the goal panel's button once the sidebar shows it; without the
// goal area, through the route the button navigates to.
async function openSheet() {
  await app.waitFor("return !!document.querySelector('main .screen > *');");
  if (goalArea) {
    await app.waitFor(`const b = [...document.querySelectorAll("button")].find((e) => e.textContent.includes("Review & open PR") && !e.closest("[role=dialog]"));
      if (b) b.setAttribute("data-e2e", ""); return !!b;`);
    await app.click("[data-e2e]");
  } else {
    await app.navigate({ screen: "session", root: "s1", repo, agent: "s1", sheet: { kind: "review" } });
  }
  await app.waitFor("return !!document.querySelector('[role=dialog][aria-label=\"Review & open PR\"]');");
}

const shots = (name, show = null) =>
  app.shots(`review-${name}`, {
    // nothing may stick out to the right once the sheet has slid in
    check: async (theme, w, h) => {
      let over = null;
      await until(`${name} ${theme} ${w}x${h} within the window`, async () => {
        over = (
          await app.run(`const w = document.documentElement.clientWidth;
            return [...document.querySelectorAll("#root *")].filter((e) => { const r = e.getBoundingClientRect();
              return r.width > 0 && r.right > w + 1; }).map((e) => (e.className || e.tagName) + " " + Math.round(e.getBoundingClientRect().right) + "/" + w).slice(0, 3);`)
        ).ok;
        return over && over.length === 0;
      }).catch((e) => {
        throw new Error(`${e.message}: ${JSON.stringify(over)}`);
      });
      if (show) await app.run("document.querySelector(a[0])?.scrollIntoView({ block: 'center' });", show);
    },
  });

before(async () => {
  home = makeHome();
  repo = join(home.dir, "projects", "login-service");
  mkdirSync(repo, { recursive: true });
  openedLog = join(home.dir, "xdg-open.log");
  home.tool("xdg-open", `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openedLog}'\n`);
  const seed = join(home.dir, "state.json");
  const readiness = { s1: { ready: true, reasons: [], pr: null } };
  const goals = { s1: { goal: "Fix the login redirect loop", milestones: [{ id: "m1", position: 1, title: "Redirect once", status: "passed", state: "passed", checked_at: Math.floor(Date.now() / 1000) }] } };
  writeFileSync(
    seed,
    JSON.stringify({
      repos: [{ repo_root: repo, name: "login-service" }],
      config: { user: {}, repos: { [repo]: { auto_pr: false } }, local: {} },
      sessions: { [repo]: [{ id: "s1", status: "running", name: "Fix the login redirect loop", created_at: Math.floor(Date.now() / 1000) - 600 }] },
      workspaces: [{ id: "app/main", repo_root: repo, path: repo, branch: BRANCH, agents: [supervisor("idle")] }],
      alive: { s1: true },
      review: reviewState(),
      readiness,
      ...(goalArea ? { goals } : {}),
    }),
  );
  xdisplay = await display();
  app = await launch(standinEnv(home, { VELMORA_STANDIN_STATE: seed }));
  await app.setWindowSize(1280, 800);
});

after(() => finish(app, home));

test("a hunk edit is saved as a write pinned to the version read; a rewrite behind the page refuses the next and keeps it", async () => {
  await openSheet();
  await waitText(`${BRANCH} → main`);
  await waitText("✎ fully editable · supervisor idle");
  await waitText("velmora judges it ready");
  await shots("files");

  // the long path is the first file: its hunk can be edited once the file is pinned
  const pinned = (await standin()).review.s1.files[LONG].base;
  await app.waitFor(`return document.querySelector(".review-hunk-head")?.title === "Edit this hunk's new side";`);
  await app.run("document.querySelector('.review-file-view').focus();");
  await keys("e");
  await app.waitFor("return document.activeElement?.classList.contains('review-textarea');");
  await keys([CTRL, "a"]);
  await typeInto(".review-textarea", "mine");
  await keys([CTRL, "s"]);
  await until("the spliced file on the branch", async () => (await standin()).review.s1.files[LONG].content === numbered(1, 6) + "mine\n" + numbered(14, 20));
  const put = (await requests()).filter((r) => r.method === "PUT" && r.path.startsWith("/v1/sessions/s1/file"));
  assert.deepEqual(put.map((r) => [r.body.path, r.body.base]), [[LONG, pinned]]);

  // the next edit starts from the new version; the agent then rewrites the file underneath it
  await app.waitFor(`return document.querySelector(".review-hunk-head")?.title === "Edit this hunk's new side" && document.body.innerText.includes("+mine");`);
  await app.click(".review-hunk-head");
  await app.waitFor("return document.activeElement?.classList.contains('review-textarea');");
  await keys([CTRL, "a"]);
  await typeInto(".review-textarea", "my second edit");
  const agentText = numbered(1, 20, (n) => `agent ${n}`);
  await control(home, "POST", "/_control/review/rewrite", { session: "s1", path: LONG, content: agentText });
  await keys([CTRL, "s"]);
  await waitText("Changed since you started editing");
  assert.equal((await standin()).review.s1.files[LONG].content, agentText);
  assert.equal((await requests()).filter((r) => r.method === "PUT").length, 1);
  assert.equal((await app.run("return document.querySelector('.review-textarea').value;")).ok, "my second edit");
  await shots("conflict", ".review-editor-bar");

  await clickButton("Copy my edit");
  await until("the edit on the clipboard", async () => (await clipboard()) === "my second edit");
  await clickButton("Discard");
  await app.waitFor("return !document.querySelector('.review-textarea');");
});

test("a blank new-file path is refused and keeps the draft", async () => {
  await clickButton("+ New file…");
  await app.waitFor("return document.activeElement?.getAttribute('aria-label') === 'New file path';");
  await typeInto("textarea[aria-label='New file content']", "draft text");
  await clickButton("Save ⌘S");
  await waitText("Name the file first.");
  assert.equal((await app.run("return document.querySelector(\"textarea[aria-label='New file content']\").value;")).ok, "draft text");
  await clickButton("Discard esc");
  await app.waitFor("return !document.querySelector(\"[aria-label='New file path']\");");
});

test("while the supervisor works, editing is off and no hunk edit can start", async () => {
  await setSupervisor("processing");
  await waitText("✎ editing off · supervisor busy");
  await app.waitFor(`return document.querySelector(".review-hunk-head")?.title === "Editing is off: supervisor busy";`);
  await app.click(".review-hunk-head");
  assert.equal((await app.run("return !!document.querySelector('.review-textarea');")).ok, false);
  await setSupervisor("idle");
  await waitText("✎ fully editable · supervisor idle");
});

test("the engine changing its mind shows as re-checking with its reason, and turning ready again clears it", async () => {
  await control(home, "POST", "/_control/review/readiness", { session: "s1", ready: false, reasons: ["the redirect test regressed"] });
  await waitText("velmora is re-checking the session: the redirect test regressed. Nothing here is lost.");
  await shots("rechecking", ".review-recheck");
  await control(home, "POST", "/_control/review/readiness", { session: "s1", ready: true });
  await waitText("velmora judges it ready");
  await until("the re-checking line gone", async () => !(await text()).includes("Nothing here is lost."));
});

test("the pull request: a blank title keeps it closed, a title opens it, and its address goes to the desktop", async () => {
  await clickButton("Open PR…");
  await until("the drafted title", async () => (await app.run("return document.querySelector('[aria-label=\"PR title\"]')?.value;")).ok === "Fix the login redirect loop");
  assert.equal((await buttonState("Open PR ⌘↵")).ok, "enabled");
  await app.run("document.querySelector('[aria-label=\"PR title\"]').focus();");
  await keys([CTRL, "a"], "\uE003");
  await until("the open button off", async () => (await buttonState("Open PR ⌘↵")).ok === "disabled");
  await typeInto("[aria-label='PR title']", "Fix the login redirect loop for expired sessions");
  await until("the open button on", async () => (await buttonState("Open PR ⌘↵")).ok === "enabled");
  await shots("pr-step", ".review-actions");
  await keys([CTRL, "\uE007"]);
  await waitText("✓ Opened.");
  const opened = (await standin()).review.s1.opened;
  assert.equal(opened.title, "Fix the login redirect loop for expired sessions");
  await shots("pr-opened", ".review-done");
  await clickButton("Open it ↗");
  await until("xdg-open to be run", () => existsSync(openedLog) && readFileSync(openedLog, "utf8").trim() === opened.url);
});
