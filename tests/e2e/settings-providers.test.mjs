// The settings screen's providers and API keys in the real window against the stand-in engine: Codex
// installed through the engine's job, signed in through the stand-in's scripted sign-in tool in a real
// tmux window, then signed out; an API key stored. The key and the sign-in code must never show up in
// the page, the stand-in's request log or state (with the debug log the page relays), or the
// application's standard error. Screenshots of each state in both themes at both window sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { agentsEnv, control, finishAgents, launch, makeHome, secretPlaces, seedState, tmuxFolder, until } from "./harness.mjs";

// Values a test would never print: both are checked for absence, never shown.
const KEY = " sk-ant-e2e-4c1d7e-secret-Vb3q";
const CODE = "e2e-settings-code-91fa2b";
const REPO = "/srv/velmora-e2e/billing-platform-with-a-rather-long-folder-name";
const LONG = "Aider Enterprise Coding Assistant for Very Large Organisations";

let home;
let app;
let tmuxDir;
let stderrFile;

const state = async () => (await control(home, "GET", "/_control/state")).body;
const log = async () => (await control(home, "GET", "/_control/log")).body;
const row = (provider) => `#providers [data-provider="${provider}"]`;
const press = (name, within = "#providers") => app.press(name, { within });
// The state in both themes at both sizes, scrolled to `scrollTo`, or with `center` in the middle of the window.
const shots = (name, scrollTo = "#providers", center = null) =>
  app.shots(`settings-providers-${name}`, {
    scrollTo,
    still: true,
    prepare: center && (() => app.run("document.querySelector(a[0]).scrollIntoView({ block: 'center' });", center)),
  });
const KEYS = "#providers .prov-keys-toggle";

const installed = (provider, name, fields) => ({ provider, name, state: "installed", version: "1.0.0", signed_in: null, ...fields });

before(async () => {
  home = makeHome();
  tmuxDir = tmuxFolder();
  stderrFile = join(home.dir, "app.stderr");
  const seed = seedState(home, {
    repos: [{ repo_root: REPO, name: "billing-platform" }],
    // a ready provider keeps onboarding away
    providers: [
      installed("claude", "Claude Code", { path: "/usr/local/bin/claude", version: "2.0.14 (Claude Code)", signed_in: true }),
      { provider: "codex", name: "Codex", state: "missing", path: null, version: null, signed_in: null },
      { provider: "opencode", name: "OpenCode", state: "off", path: "/home/dev/.opencode/bin/opencode", version: "0.15.2", signed_in: null },
      { provider: "aider", name: LONG, state: "missing", path: null, version: null, signed_in: null },
    ],
    apiKeys: [],
    login_code_sha256: createHash("sha256").update(CODE).digest("hex"),
    // the page's debug relay on, so that its log is one of the places checked for secrets
    debug: { staff: true, enabled: true },
  });
  app = await launch(
    agentsEnv(home, tmuxDir, { VELMORA_STANDIN_STATE: seed }),
    { stderr: stderrFile },
  );
  await app.waitFor("return !!document.querySelector('main .screen > *');");
});

after(() => finishAgents(app, home, tmuxDir));

async function openSettings() {
  await app.navigate({ screen: "settings", section: "providers" });
  await app.waitFor("return document.querySelector('main .screen')?.dataset.screen === 'settings';");
}

// Leaving the screen drops its state; it loads everything again when it is entered.
async function reenterSettings() {
  await app.navigate({ screen: "inbox" });
  await app.waitFor("return document.querySelector('main .screen')?.dataset.screen === 'inbox';");
  await openSettings();
}

const badge = (provider) => app.text(`${row(provider)} .prov-state`);

test("each provider shows its state and the one action that gets it working", async () => {
  await openSettings();
  await app.waitText("the Claude row", `${row("claude")} .prov-state`, "Signed in");
  assert.equal(await badge("codex"), "Not installed");
  assert.equal(await badge("opencode"), "Removed from velmora");
  assert.equal(await badge("aider"), "Not installed");
  const names = (await app.run("return [...document.querySelectorAll('#providers .settings-row-controls button')].map((b) => b.getAttribute('aria-label') ?? b.textContent);")).ok;
  assert.deepEqual(names, ["Sign out of Claude Code", "Install Codex", "Connect OpenCode", `Install ${LONG}`]);
  await press("Connection details", row("opencode"));
  await app.waitText("the off row's details", `${row("opencode")} .prov-details p`,
    "Still installed at /home/dev/.opencode/bin/opencode; velmora doesn't use it. Connect brings it back.");
  await shots("rows");

  // a reload that fails keeps the rows under an alert
  await control(home, "POST", "/_control/rules", { method: "GET", path: "/v1/providers/installed", mode: "status", status: 503, message: "the engine is busy", times: 1 });
  await reenterSettings();
  await app.waitText("the reload alert", "#providers [role=alert] p", "Couldn't look for the providers again: the engine is busy.");
  assert.equal(await badge("codex"), "Not installed");
  await shots("reload-failed");
  await press("Try again");
  await until("the alert gone", async () => (await app.text("#providers [role=alert]")) === null);
});

test("Install Codex runs the engine's job, then the row looks for the tool it installed", async () => {
  // held first, so that the starting card and the line after the job can be seen
  await control(home, "POST", "/_control/rules", { method: "POST", path: "/v1/providers/codex/install", mode: "hold", times: 1 });
  await press("Install Codex");
  await app.waitText("the install card", `${row("codex")} [aria-label="Installing Codex"] .progress-title`, "Codex OpenAI's official installer");
  assert.equal(await app.text(`${row("codex")} button[aria-label="Install Codex"]`), null);
  await shots("installing");
  assert.equal((await control(home, "GET", "/_control/held")).body.current, 1, "the install was still held when the screenshots were taken");

  // every look for the rows is held from here, so the line under the finished job stays
  await control(home, "POST", "/_control/rules", { method: "GET", path: "/v1/providers/installed", mode: "hold" });
  await control(home, "POST", "/_control/release", {});
  await app.waitText("the installed line", `${row("codex")} [aria-label="Installing Codex"] [role=status]`, "Codex is installed. Looking for it…");
  await shots("installed");
  await control(home, "DELETE", "/_control/rules");
  await control(home, "POST", "/_control/release", {});
  await app.waitText("the fresh row", `${row("codex")} .prov-state`, "Sign-in not checked");
  assert.equal(await app.text(`${row("codex")} [aria-label="Installing Codex"]`), null);
  const install = (await log()).filter((e) => e.method === "POST" && e.path === "/v1/providers/codex/install");
  assert.equal(install.length, 1);
});

test("Codex signs in through the tool's pane and then offers to sign out", async () => {
  await press("Sign in to Codex", row("codex"));
  const group = `${row("codex")} [role=group][aria-label='Sign-in method']`;
  await app.waitFor("return !!document.querySelector(a[0]);", {}, group);
  await press("Sign in with your account", group);
  await app.typeInto(`${row("codex")} input[aria-label="Code from the browser"]`, CODE);
  await shots("signin-code");
  await press("Continue", `${row("codex")} .signin-code`);
  await app.waitText("the signed-in badge", `${row("codex")} .prov-state`, "Signed in");
  // the flow shows its end for a moment, then gives way to the sign-out
  await app.waitFor("return !!document.querySelector(a[0]);", {}, `${row("codex")} button[aria-label="Sign out of Codex"]`);
  await shots("signed-in");
  assert.equal((await state()).providers.find((p) => p.provider === "codex").signed_in, true);

  await press("Sign out of Codex");
  await app.waitText("the signed-out badge", `${row("codex")} .prov-state`, "Not signed in");
  assert.ok((await log()).some((e) => e.method === "POST" && e.path === "/v1/providers/codex/logout"));
  for (const [where, found] of Object.entries(await secretPlaces(app, home, CODE, stderrFile))) {
    assert.equal(found, false, `the sign-in code is in the ${where}`);
  }
});

test("an API key is stored through the engine and the page shows only its last four characters", async () => {
  await press("API keys (optional, for advanced setups) ▸");
  await app.waitFor("return !!document.querySelector('#providers input[aria-label=\"Key name\"]');");
  await shots("keys-empty", KEYS);

  // the engine lists the keys it knows; the screen loads them again when it is entered
  await control(home, "PATCH", "/_control/state", {
    apiKeys: [
      { name: "ANTHROPIC_API_KEY", set: false, last4: null },
      { name: "OPENAI_API_KEY", set: true, last4: "Qx7f" },
      { name: "INTERNAL_MODEL_GATEWAY_SERVICE_ACCOUNT_TOKEN", set: true, last4: "0a9B" },
    ],
  });
  await reenterSettings();
  await press("API keys (optional, for advanced setups) ▸");
  await press("Set ANTHROPIC_API_KEY");
  const field = '#providers input[aria-label="ANTHROPIC_API_KEY value"]';
  await app.waitFor("return document.activeElement === document.querySelector(a[0]);", {}, field);
  assert.deepEqual((await app.run("const f = document.querySelector(a[0]); return [f.type, f.autocomplete, f.hasAttribute('data-1p-ignore')];", field)).ok, ["password", "off", true]);
  await app.typeInto(field, KEY, { click: false });
  await shots("key-form", KEYS);
  await press("Save", '#providers form[aria-label="Value for ANTHROPIC_API_KEY"]');
  await app.waitText("the stored notice", "#providers [role=status].prov-stored", "ANTHROPIC_API_KEY stored.");
  await until("the key's last four", async () =>
    (await app.run("return [...document.querySelectorAll('#providers .prov-state')].map((e) => e.textContent);")).ok.includes(`Set ••••${KEY.slice(-4)}`));
  await shots("key-stored", KEYS);

  const put = (await log()).filter((e) => e.path === "/v1/keys/ANTHROPIC_API_KEY");
  assert.deepEqual(put.map((e) => [e.method, e.body]), [["PUT", undefined]], "the key's request is logged without its body");
  assert.deepEqual((await state()).keys.ANTHROPIC_API_KEY, { length: KEY.length, sha256: createHash("sha256").update(KEY).digest("hex") });
  for (const [where, found] of Object.entries(await secretPlaces(app, home, KEY.trim(), stderrFile))) {
    assert.equal(found, false, `the key is in the ${where}`);
  }

  // a refusal keeps the form open with the engine's reason
  await control(home, "POST", "/_control/rules", { method: "PUT", path: "/v1/keys/OPENAI_API_KEY", mode: "status", status: 500, message: "the keychain is locked", times: 1 });
  await press("Change OPENAI_API_KEY");
  await app.typeInto('#providers input[aria-label="OPENAI_API_KEY value"]', "not-stored", { click: false });
  await press("Save", '#providers form[aria-label="Value for OPENAI_API_KEY"]');
  await app.waitText("the refusal", '#providers form[aria-label="Value for OPENAI_API_KEY"] [role=alert]', "Could not store OPENAI_API_KEY: the keychain is locked.");
  await shots("key-refused", KEYS, '#providers form[aria-label="Value for OPENAI_API_KEY"]');
  await press("Cancel", '#providers form[aria-label="Value for OPENAI_API_KEY"]');
  await until("the form gone", async () => (await app.text('#providers form[aria-label="Value for OPENAI_API_KEY"]')) === null);
});
