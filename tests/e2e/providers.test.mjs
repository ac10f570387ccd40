// A paused Codex session resumed in the real window meets the provider's checklist: its sign-in runs the
// stand-in's scripted sign-in tool in a real tmux window, followed through a hidden view of that pane;
// an API key is stored; the folder is trusted; then the agent's terminal opens. A fake xdg-open first on
// PATH records what the app hands it. Neither the key nor the sign-in code may show up in the page or in
// any log. Screenshots: the checklist and each sign-in phase, in both themes, at both window sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { agentsEnv, control, finishAgents, launch, makeHome, seedState, tmuxFolder, until } from "./harness.mjs";

// Values a test would never print: both are checked for absence, never shown.
const KEY = "  sk-e2e-7f3a9c-secret-value ";
const CODE = "e2e-code-58d1c0-secret";
const REPO = "/srv/velmora-e2e/payments-service-with-a-rather-long-folder-name";

let home;
let app;
let tmuxDir;
let openedLog;

const state = async () => (await control(home, "GET", "/_control/state")).body;

function tmuxWindows(server) {
  const env = { ...process.env, TMUX_TMPDIR: tmuxDir };
  delete env.TMUX;
  const r = spawnSync("tmux", ["-L", server, "list-windows", "-a", "-F", "#{window_id}"], { env, encoding: "utf8" });
  return r.status === 0 ? r.stdout.split("\n").filter(Boolean) : [];
}

const find = (kind, name, scope = null) => app.named(kind, name, scope);
const click = (kind, name, scope = null) => app.clickNamed(kind, name, scope);
const type = (name, text) => app.typeNamed("input", name, text);
const textOf = (selector) => app.run("return document.querySelector(a[0])?.textContent ?? null;", selector);
const untilText = (selector, text) => app.untilText(selector, text);
// A state the page shows only for a moment (a finished sign-in rests after 2.5 s) can come and go
// between two polls on a busy machine: the page records it from the moment the test starts watching.
const WATCH = `
  const [selector, text] = a;
  const seen = (window.__e2eSeen ??= {});
  const key = selector + "\\n" + text;
  seen[key] = false;
  const look = () => {
    const e = document.querySelector(selector);
    if (!e || !e.textContent.includes(text)) return;
    seen[key] = true;
    watcher.disconnect();
  };
  const watcher = new MutationObserver(look);
  watcher.observe(document.body, { subtree: true, childList: true, characterData: true });
  look();`;
const watchText = (selector, text) => app.run(WATCH, selector, text);
const sawText = (selector, text) => app.waitFor("return window.__e2eSeen?.[a[0] + '\\n' + a[1]] === true;", {}, selector, text);
// The sign-in tool echoes what is typed, and the flow's phases after the code is sent can each last
// only a moment: the page checks its own text at every change for as long as the test watches, and
// keeps only the phases it saw and, with the secret cut out, any text that held it (a failure message
// must not carry the secret into the test's output).
const GUARD = `
  const [selector, secret] = a;
  const guard = { phases: [], leaks: [] };
  const look = () => {
    const phase = document.querySelector(selector + " .signin")?.getAttribute("data-phase") ?? "gone";
    if (guard.phases[guard.phases.length - 1] !== phase) guard.phases.push(phase);
    const text = document.body.textContent;
    if (text.includes(secret)) guard.leaks.push(phase + ": " + text.split(secret).join("<the code>"));
  };
  const watcher = new MutationObserver(look);
  watcher.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  look();
  window.__e2eGuard = { guard, stop: () => (watcher.disconnect(), look(), guard) };`;
const guardText = (selector, secret) => app.run(GUARD, selector, secret);
const guardEnd = async () => (await app.run("return window.__e2eGuard.stop();")).ok;

// The state on screen in both themes at both sizes, animations standing still (see the harness's `still`);
// a terminal's host clips what it draws: its insides may run wider while it fits itself.
const shots = (name) => app.shots(`providers-${name}`, { skip: "[data-pty] > *", still: true });

const item = (id, kind, title, extra = {}) => ({ id, kind, title, provider: "codex", ...extra });

before(async () => {
  home = makeHome();
  tmuxDir = tmuxFolder();
  openedLog = join(home.dir, "xdg-open.log");
  home.tool("xdg-open", `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openedLog}'\n`);
  const seed = seedState(home, {
    repos: [{ repo_root: REPO, name: "payments-service" }],
    sessions: { [REPO]: [{ id: "s1", name: "Settle refunds in batches", status: "paused", provider: "codex" }] },
    workspaces: [
      {
        id: "w1",
        repo_root: REPO,
        path: REPO,
        branch: "refund-batches",
        agents: [{ id: "s1", parent_id: null, status: "paused", provider: "codex", standin_sidebar: "none" }],
      },
    ],
    // a ready provider keeps onboarding away; Codex is installed but signed out
    providers: [
      { provider: "claude", name: "Claude Code", state: "installed", path: "/usr/local/bin/claude", version: "2.0.1", signed_in: true },
      { provider: "codex", name: "Codex", state: "installed", path: "/usr/local/bin/codex", version: "0.50.0", signed_in: false },
    ],
    preflight: {
      codex: [
        item("codex-signin", "signin", "Sign in to Codex", {
          detail: "Codex runs on your ChatGPT plan once you're signed in.",
          action: { name: "login", method: "POST", path: "/v1/providers/codex/login", body: {} },
        }),
        item("codex-key", "key", "OpenAI API key for the review agent", {
          detail: "Stored by velmora for this computer; agents get it in their environment.",
          action: { name: "set_key", method: "PUT", path: "/v1/keys/OPENAI_API_KEY", body: {} },
        }),
        item("codex-trust", "trust", "Trust this folder", { detail: `Codex asks before it works in ${REPO}.` }),
      ],
    },
    login_code_sha256: createHash("sha256").update(CODE).digest("hex"),
    login_hold: true,
    // the page's debug relay on, so that its log is one of the places checked for secrets
    debug: { staff: true, enabled: true },
  });
  app = await launch(
    agentsEnv(home, tmuxDir, { VELMORA_STANDIN_STATE: seed }),
  );
  // open the paused session, as the last one the user had open
  await app.waitFor("return !!document.querySelector('.app');");
  await app.run("localStorage.setItem('velmora.session.last', JSON.stringify({ root: 's1', repo: a[0] })); location.reload();", REPO);
  await app.waitFor("return !!document.querySelector('[data-session=\"s1\"]');");
});

after(() => finishAgents(app, home, tmuxDir));

test("resuming a paused Codex session settles its checklist in place, then opens the agent's terminal", async () => {
  // the card of the paused agent offers to continue; the engine answers with the checklist
  await click("button", "Continue", ".surface");
  const section = "section[aria-label='Before Codex can start']";
  await untilText(section, "Codex asks for 3 things first. Nothing here opens a terminal.");
  assert.equal((await textOf(`${section} h3`)).ok, "Before Codex can start");
  assert.ok((await textOf(section)).ok.includes(`in ${REPO}`));
  const launchDisabled = "return document.querySelector(a[0] + ' .preflight-foot button').disabled;";
  assert.equal((await app.run(launchDisabled, section)).ok, true);
  await shots("checklist");

  // sign-in: the stand-in's tool holds first, so the waiting phase can be seen
  await click("button", "Sign in to Codex", section);
  await untilText(section, "Finish signing in to Codex in your browser…");
  await shots("signin-waiting");
  const login = await until("the sign-in to start", async () => (await state()).logins.codex);
  writeFileSync(login.hold, "");

  await untilText(section, "How would you like to sign in?");
  const method = `${section} [role=group][aria-label='Sign-in method']`;
  const labels = (await app.run("return [...document.querySelectorAll(a[0] + ' button')].map((b) => b.textContent);", method)).ok;
  assert.deepEqual(labels, ["Sign in with your account", "Provide your own API key"]);
  await shots("signin-choose");
  await click("button", "Sign in with your account", method);

  // the address wraps on the pane; the browser gets the whole of it
  await find("input", "Code from the browser");
  await click("button", "Open browser ↗", section);
  await until("xdg-open to be run", () => existsSync(openedLog) && readFileSync(openedLog, "utf8").trim() !== "");
  assert.equal(readFileSync(openedLog, "utf8").trim(), login.url);
  await shots("signin-code");
  await click("button", "Show details", section);
  await app.waitFor("return document.querySelector('.signin-pane [data-view]')?.getAttribute('data-view') === 'live';");
  await shots("signin-details");
  await click("button", "Hide details", section);

  await type("Code from the browser", CODE);
  await watchText(section, "Signed in to Codex ✓");
  await guardText(section, CODE);
  await click("button", "Continue", `${section} .signin-code`);
  await sawText(section, "Signed in to Codex ✓");
  await untilText(section, "Codex asks for 2 things first.");
  const guarded = await guardEnd();
  assert.deepEqual(guarded.leaks, [], "the sign-in code showed in the page's text");
  assert.ok(guarded.phases.includes("done"), `the page was watched through the sign-in's end: ${guarded.phases.join(" → ")}`);
  assert.deepEqual(tmuxWindows((await state()).workspaces[0].agents[0].tmux_server).includes(login.window), false);

  // the key goes to the engine as typed, and the field is emptied
  await type("OPENAI_API_KEY value", KEY);
  await click("button", "Save", section);
  await untilText(section, "Codex asks for one thing first.");
  const keyDigest = (await state()).keys.OPENAI_API_KEY;
  assert.deepEqual(keyDigest, { length: KEY.length, sha256: createHash("sha256").update(KEY).digest("hex") });

  await click("button", "Trust this folder", section);
  await untilText(section, "Everything it asked for is settled.");
  assert.equal((await textOf(`${section} h3`)).ok, "Codex is ready");
  await shots("checklist-ready");
  await click("button", "Continue", `${section} .preflight-foot`);

  // the resumed agent's terminal shows its window
  const agent = (await state()).workspaces[0].agents[0];
  await app.waitFor("return document.querySelector('[data-target]')?.getAttribute('data-target') === a[0];", {}, agent.window);
  await app.waitFor("return !document.querySelector(a[0]);", {}, section);

  // neither secret is anywhere a person or a log could see it
  const page = (await app.run("return document.documentElement.outerHTML + [...document.querySelectorAll('input')].map((i) => i.value).join('|');")).ok;
  const requests = JSON.stringify((await control(home, "GET", "/_control/log")).body);
  const engineState = JSON.stringify(await state());
  for (const [what, text] of [["page", page], ["request log", requests], ["engine state and debug log", engineState]]) {
    assert.ok(!text.includes(KEY.trim()), `the key is in the ${what}`);
    assert.ok(!text.includes(CODE), `the sign-in code is in the ${what}`);
  }
});

test("a wrong code ends the sign-in with the reason and a way to try again", async () => {
  // a fresh checklist for the same session: pause it and sign Codex out again
  await control(home, "PATCH", "/_control/state", {
    preflight: { codex: [item("codex-signin", "signin", "Sign in to Codex", { action: { name: "login", method: "POST", path: "/v1/providers/codex/login", body: {} } })] },
    login_hold: false,
  });
  await app.invoke("daemon_request", { method: "POST", path: "/v1/sessions/s1/pause", body: "{}" });
  // The agent reads paused before the session list does; when the list catches up the card is built
  // anew, and a click pressed on the old card and released on the new one would be lost.
  await untilText(".surface", "Codex is paused");
  await untilText(".session-paused", "This session was paused");
  await click("button", "Continue", ".surface");
  const section = "section[aria-label='Before Codex can start']";
  // the engine holds the login's answer for a while: the flow says it is starting
  await control(home, "POST", "/_control/rules", { method: "POST", path: "/v1/providers/codex/login", mode: "hold", times: 1 });
  await click("button", "Sign in to Codex", section);
  await untilText(section, "Starting Codex's sign-in…");
  await shots("signin-starting");
  // the screenshots showed the held state only if the login was still held when they were done
  assert.equal((await textOf(`${section} .signin-text`)).ok, "Starting Codex's sign-in…");
  await control(home, "POST", "/_control/release", {});
  await click("button", "Sign in with your account", `${section} [role=group]`);
  await type("Code from the browser", "not-the-code");
  await guardText(section, "not-the-code");
  await click("button", "Continue", `${section} .signin-code`);
  await untilText(section, "Codex still isn't signed in. What it said is in the details.");
  const guarded = await guardEnd();
  assert.deepEqual(guarded.leaks, [], "the rejected code showed in the page's text");
  assert.ok(guarded.phases.includes("failed"), `the page was watched through the sign-in's end: ${guarded.phases.join(" → ")}`);
  assert.ok((await textOf(`${section} .signin`)).ok.includes("Couldn't sign in to Codex"));
  await find("button", "Try again", section);
  await shots("signin-failed");
});
