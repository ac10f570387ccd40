// Starting work in the real window against the stand-in engine: with no repository the welcome card
// clones one (its progress lines shown), a task starts a session whose terminal opens, a second start
// meets the running session and opens it, and a start refused for the provider's checklist is started
// again with the same fields once the checklist is settled. Screenshots of each state in both themes
// at the usual and the smallest window size.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { agentsEnv, control, finishAgents, launch, makeHome, seedState, tmuxFolder, until } from "./harness.mjs";

const URL = "https://git.example.org/acme/payments-reconciliation-service-with-a-long-name.git";
const NAME = "payments-reconciliation-service-with-a-long-name";
const TASK = "Batch the nightly refunds and report the ones that fail";
let home;
let app;
let tmuxDir;
let cloneHold;

const state = async () => (await control(home, "GET", "/_control/state")).body;
const log = async () => (await control(home, "GET", "/_control/log")).body;
const starts = async () =>
  (await log()).filter((e) => e.method === "POST" && e.path === "/v1/sessions").map((e) => e.body ?? e.json ?? null);

const click = (kind, name, scope = null) => app.clickNamed(kind, name, scope);
const type = (kind, name, text) => app.typeNamed(kind, name, text);
const untilText = (selector, text) => app.untilText(selector, text);
// the busy bar's stripe slides through its clipped track
const shots = (name) => app.shots(`newsession-${name}`, { skip: ".progress-bar" });

// The new-session screen through the sidebar's "New session" row when there is one, else through the
// layout's own navigation, which every screen is handed.
async function openNew() {
  const how = await app.run(`
    const row = [...document.querySelectorAll("aside[aria-label=Sidebar] button, aside[aria-label=Sidebar] a")]
      .find((e) => e.textContent.trim() === "New session" || e.getAttribute("aria-label") === "New session");
    document.querySelectorAll("[data-e2e-target]").forEach((e) => e.removeAttribute("data-e2e-target"));
    row?.setAttribute("data-e2e-target", "");
    return !!row;`);
  if (how.ok) await app.click("[data-e2e-target]");
  else await app.navigate({ screen: "new" });
  await app.waitFor("return document.querySelector('main .screen')?.dataset.screen === 'new';");
}

const openSession = (id) =>
  app.waitFor("return !!document.querySelector(`[data-session='${a[0]}'] [data-view='live']`);", {}, id);

before(async () => {
  home = makeHome();
  tmuxDir = tmuxFolder();
  cloneHold = join(home.dir, "clone.go");
  const seed = seedState(home, { clone_hold: cloneHold, start_notes: [{ text: "Worktree made on its own branch", tone: "ok" }] });
  app = await launch(
    agentsEnv(home, tmuxDir, { VELMORA_STANDIN_STATE: seed }),
  );
});

after(() => finishAgents(app, home, tmuxDir));

test("with no repository, a clone leads to the start form", async () => {
  await untilText("main h1", "Welcome to velmora");
  await shots("welcome");
  await type("input", "Repository URL", URL);
  await click("button", "Clone");
  const progress = `section[aria-label='Cloning ${URL}']`;
  await untilText(progress, "Resolving deltas: 100%");
  assert.ok((await app.run("return document.querySelector(a[0]).textContent;", progress)).ok.includes(`Cloning into '${NAME}'...`));
  await shots("cloning");
  writeFileSync(cloneHold, "");
  await app.waitFor("return !!document.querySelector('textarea[aria-label=\"What should velmora work on?\"]');");
  await untilText(".newsession-in", NAME);
  await untilText(".newsession-lede", "Nothing is running.");
  const cloned = (await log()).filter((e) => e.path === "/v1/repos/clone");
  assert.equal(cloned.length, 1);
  await shots("form");
});

test("a task and Start open the session with its terminal", async () => {
  await type("textarea", "What should velmora work on?", TASK);
  await click("button", "Options ▾");
  await type("input", "Branch", "  refunds/nightly-batches ");
  await shots("options");
  await click("button", "Start");
  const id = await until("the session to start", async () => (await state()).workspaces.find((w) => w.branch === "refunds/nightly-batches")?.agents[0].id);
  await openSession(id);
  const root = (await state()).repos[0].repo_root;
  assert.deepEqual(await starts(), [{ repo: root, prompt: TASK, branch: "refunds/nightly-batches" }]);
  await shots("opened");
});

test("a second start meets the running session, and Open it opens that one", async () => {
  const first = (await state()).workspaces[0].agents[0].id;
  await openNew();
  await untilText(".newsession-here", "one session already runs here");
  await type("textarea", "What should velmora work on?", "Another task");
  await click("button", "Start");
  const chooser = "[role=group][aria-label='Session already running']";
  await untilText(chooser, "A session is already running in");
  await untilText(chooser, TASK);
  await shots("conflict");
  await click("button", "Open it", chooser);
  await openSession(first);
  const sent = await starts();
  const root = (await state()).repos[0].repo_root;
  assert.deepEqual(sent.slice(1), [
    { repo: root, prompt: "Another task" },
    { repo: root, prompt: "Another task", choice: "open", session_id: first },
  ]);
  assert.equal((await state()).workspaces.length, 1);
});

test("a start refused for the provider's checklist starts again with the same fields once it is settled", async () => {
  const s = await state();
  const root = s.repos[0].repo_root;
  const sessions = { [root]: s.sessions[root].map((x) => ({ ...x, status: "paused" })) };
  const preflight = { claude: [{ id: "trust", kind: "trust", title: "Trust this folder", provider: "claude" }] };
  assert.equal((await control(home, "PATCH", "/_control/state", { sessions, preflight })).status, 200);
  // the engine tells the page, as it does when a session pauses
  await control(home, "POST", "/_control/events", { kind: "session.paused", root_id: sessions[root][0].id, repo: root });
  await openNew();
  await untilText(".newsession-lede", "Nothing is running.");
  await type("textarea", "What should velmora work on?", "Write the refund report");
  await click("button", "Start");
  const section = "section.preflight";
  await untilText(section, "Trust this folder");
  await shots("checklist");
  await click("button", "Trust this folder", section);
  await click("button", "Start", section);
  const id = await until("the second session", async () => (await state()).workspaces[1]?.agents[0].id);
  await openSession(id);
  const sent = (await starts()).slice(-2);
  assert.deepEqual(sent, [
    { repo: root, prompt: "Write the refund report" },
    { repo: root, prompt: "Write the refund report" },
  ]);
});
