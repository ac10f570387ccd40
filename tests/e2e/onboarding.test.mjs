// The first run in the real window against the stand-in engine, with no provider ready: the velmora
// sign-in is put off, Codex is installed by its (stand-in) installer, signed in through the stand-in's
// scripted sign-in tool in a real tmux window, the Autonomous preset is applied, a repository is cloned,
// and the new-session screen opens on it; a reload then goes straight to the application. The sign-in
// code must show up nowhere. Screenshots of every step in both themes at both window sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { agentsEnv, control, finishAgents, launch, makeHome, seedState, tmuxFolder } from "./harness.mjs";

const CODE = "e2e-onboarding-code-3b9e41-secret";
const URL = "https://git.example.org/acme/ledger.git";
let home;
let app;
let tmuxDir;

const state = async () => (await control(home, "GET", "/_control/state")).body;

const click = (kind, name, scope = null) => app.clickNamed(kind, name, scope);
const type = (kind, name, text) => app.typeNamed(kind, name, text);
const untilText = (selector, text) => app.untilText(selector, text);
const untilStep = (step) => app.waitFor("return document.querySelector('main[aria-label=\"Set up velmora\"]')?.dataset.step === a[0];", {}, step);
const title = async () => (await app.run("return document.querySelector('main h1')?.textContent ?? null;")).ok;

// the busy bar's stripe slides through its clipped track
const shots = (name) => app.shots(`onboarding-${name}`, { skip: ".progress-bar" });

const missing = (provider, name) => ({ provider, name, state: "missing", path: null, version: null, signed_in: null });

before(async () => {
  home = makeHome();
  tmuxDir = tmuxFolder();
  home.tool("xdg-open", "#!/bin/sh\nexit 0\n");
  const seed = seedState(home, {
    providers: [missing("claude", "Claude Code"), missing("codex", "Codex"), missing("opencode", "OpenCode")],
    account: { signed_in: false },
    // the first install stops, so its card and lines can be seen; Retry then runs it through
    jobFailure: "the installer stopped (exit 1)",
    login_code_sha256: createHash("sha256").update(CODE).digest("hex"),
    debug: { staff: true, enabled: true },
  });
  app = await launch(
    agentsEnv(home, tmuxDir, { VELMORA_STANDIN_STATE: seed }),
  );
});

after(() => finishAgents(app, home, tmuxDir));

test("a first run with nothing ready ends on the new-session screen of the cloned project", async () => {
  await untilStep("signin");
  assert.equal(await title(), "Sign in to velmora");
  await shots("signin");
  await click("button", "Skip for now");

  await untilStep("connect");
  await shots("connect");
  await click("button", "Connect Codex");
  await untilText(".ob-foot", "Each runs its maker's official installer");
  await shots("connect-picked");
  await click("button", "Connect Codex", ".ob-foot");

  await untilStep("install");
  const card = "section[aria-label='Installing Codex']";
  await untilText(card, "Install failed.");
  await untilText(card, "installing Codex");
  await untilText(card, "the installer stopped (exit 1)");
  assert.equal(await title(), "Connecting Codex");
  await shots("install-failed");
  assert.equal((await control(home, "PATCH", "/_control/state", { jobFailure: null })).status, 200);
  await click("button", "Retry", card);
  await untilText("main h1", "Codex is connected");
  await shots("installed");
  await click("button", "Continue");

  await untilStep("provider-signin");
  assert.equal(await title(), "Sign in to OpenAI");
  await shots("provider-signin");
  await click("button", "Sign in with your browser");
  const method = "[role=group][aria-label='Sign-in method']";
  await untilText(method, "Sign in with your account");
  await shots("provider-signin-choose");
  await click("button", "Sign in with your account", method);
  await app.waitFor("return !!document.querySelector('input[aria-label=\"Code from the browser\"]');");
  await type("input", "Code from the browser", CODE);
  await shots("provider-signin-code");
  await click("button", "Continue", ".ob-signin form");

  await untilStep("ready");
  await untilText(".ob-installs", "signed in · installed by OpenAI's installer, it keeps itself updated");
  await shots("ready");
  await click("button", "Continue");

  await untilStep("permissions");
  await shots("permissions");
  await click("button", "Continue with Autonomous");
  await untilStep("project");
  assert.equal((await state()).policy.preset, "autonomous");
  const puts = (await control(home, "GET", "/_control/log")).body.filter((e) => e.path === "/v1/permissions/preset");
  assert.deepEqual(puts.map((e) => [e.method, e.body]), [["PUT", { preset: "autonomous" }]]);
  assert.equal(await title(), "Pick a project");
  await shots("project");

  await type("input", "Repository URL", URL);
  await click("button", "Clone");
  await app.waitFor("return document.querySelector('main .screen')?.dataset.screen === 'new';");
  await untilText(".newsession-in", "ledger");
  await shots("done");

  // one install (and its retry), one account read, one sign-in for the whole run, though strict mode mounts twice
  const log = (await control(home, "GET", "/_control/log")).body;
  const count = (method, path) => log.filter((e) => e.method === method && e.path.split("?")[0] === path).length;
  assert.equal(count("POST", "/v1/providers/codex/install"), 2, "the failed install and its retry");
  assert.equal(count("GET", "/v1/account"), 1);
  assert.equal(count("POST", "/v1/providers/codex/login"), 1);

  // the code is nowhere a person or a log could see it
  const page = (await app.run("return document.documentElement.outerHTML + [...document.querySelectorAll('input')].map((i) => i.value).join('|');")).ok;
  for (const [what, text] of [["page", page], ["request log", JSON.stringify(log)], ["engine state", JSON.stringify(await state())]]) {
    assert.ok(!text.includes(CODE), `the sign-in code is in the ${what}`);
  }

  await app.run("location.reload();");
  await app.waitFor("return !!document.querySelector('.app') && !document.querySelector('main[aria-label=\"Set up velmora\"]');");
});
