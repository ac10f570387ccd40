// The agents screen in the real window against the stand-in engine: a blocked primary and its connect
// link, picking a model, a policy that fixes everything, and the custom agent builder's create (and a
// failed create). Screenshots of each state in both themes at the usual and the smallest window size.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { control, finish, launch, makeHome, standinEnv, until } from "./harness.mjs";

const REPO = "/srv/projects/velmora-desktop";
const ready = { installed: true, signed_in: true, excluded: false, allowed: true, lint_errors: [] };
const profiles = [
  { name: "developer", provider: "claude", model: "sonnet-4-5", cost_tier: "medium", ...ready },
  { name: "developer-light", provider: "claude", model: "haiku-4-5", cost_tier: "low", ...ready },
  { name: "developer-heavy", provider: "claude", model: "opus-4-1", cost_tier: "high", ...ready },
  { name: "developer-codex", provider: "codex", model: "gpt-9-mini", cost_tier: "low", ...ready, signed_in: false },
  { name: "developer-gemini", provider: "antigravity", model: "gemini-3-pro", cost_tier: "medium", ...ready, installed: false, signed_in: false },
  { name: "developer-fable", provider: "claude", model: "fable-2", cost_tier: "high", ...ready, allowed: false, refusal: "Acme allows Claude's standard models only." },
  { name: "reviewer", provider: "claude", model: "sonnet-4-5", cost_tier: "medium", ...ready },
  { name: "reviewer-codex", provider: "codex", model: "gpt-9", cost_tier: "medium", ...ready, signed_in: false },
  { name: "supervisor", provider: "claude", model: "opus-4-1", cost_tier: "high", ...ready },
  { name: "careful-dev-with-a-rather-long-name", provider: "claude", model: "sonnet-4-5", cost_tier: "medium", ...ready, lint_errors: ["unknown rule pack tdd-strict", "effort must be low, medium or high"] },
];

let home;
let app;

before(async () => {
  home = makeHome();
  const state = join(home.dir, "state.json");
  writeFileSync(
    state,
    JSON.stringify({
      repos: [{ repo_root: REPO, name: "velmora-desktop" }],
      routing: {
        kinds: { advanced: { model: "developer-heavy", fallbacks: ["developer-gemini"], locked: true, effort: "high" } },
        tiers: {
          light: { values: ["developer-light", "developer"] },
          medium: { values: ["developer-codex", "developer"] },
          heavy: { values: ["developer", "developer-codex"] },
          advanced: { values: ["developer-heavy"] },
        },
        reviewer: { values: ["reviewer", "reviewer-codex"] },
        profiles,
        policy: null,
        learned: { heavy: "developer-heavy", advanced: "developer" },
      },
      profiles: {
        [REPO]: [
          { name: "developer", description: "Everyday feature work and fixes." },
          { name: "developer-light", description: "Quick, cheap, mechanical edits." },
        ],
      },
      rulePacks: [
        { name: "tdd", description: "Write the failing test first." },
        { name: "small-commits", description: "One step per commit, each one green." },
      ],
    }),
  );
  app = await launch(standinEnv(home, { VELMORA_STANDIN_STATE: state }));
});

after(() => finish(app, home));

// ---- driving the page ---------------------------------------------------------------------------------

const press = (name, within) => app.press(name, { within, partial: true });

const row = (kind) => `main [role=group][aria-label="${kind} work"]`;
const log = async () => (await control(home, "GET", "/_control/log")).body;
const puts = async () => (await log()).filter((e) => e.method === "PUT" && e.path === "/v1/routing");

async function openAgents() {
  await app.waitFor("return !!document.querySelector('main .screen > *');");
  const how = await app.run(`
    const row = [...document.querySelectorAll("aside[aria-label=Sidebar] button, aside[aria-label=Sidebar] a")]
      .find((e) => e.textContent.trim() === "Agents" || e.getAttribute("aria-label") === "Agents");
    if (row) { row.setAttribute("data-e2e-target", ""); return "sidebar"; }
    return "route";`);
  if (how.ok === "route") await app.navigate({ screen: "agents" });
  if (how.ok === "sidebar") await app.click("[data-e2e-target]");
  await app.waitFor("return !!document.querySelector('main section[aria-label=Agents] .agents-row');");
  return how.ok;
}

const shots = (name, scrollTo) => app.shots(name, { scrollTo });

// ---- the tests -----------------------------------------------------------------------------------------

test("a signed-out primary names the fallback that runs instead, and Connect opens Settings › Providers", async () => {
  const how = await openAgents();
  console.log(`# reached the agents screen through the ${how}`);
  await app.waitText("the medium notice", `${row("Medium")} .agents-notice`, "GPT-9-mini can't run: Codex is signed out. Sonnet 4 5 runs it until then. Connect Codex");
  await app.waitText("the learned heavy row", `${row("Heavy")} .agents-notice`, /^velmora learned Opus 4 1 does better here/);
  // locked: the engine's learned id is not shown
  await app.waitText("the locked advanced row", `${row("Advanced")} .agents-primary`, "COpus 4 1▾$$$slower");
  await app.waitText("a row without fallbacks", `${row("Supervisor")} .agents-fallbacks`, /^If it's at its limit: the task waitsfallbacks \(0\)/);
  await shots("agents");
  await shots("agents-rows", row("Light"));
  await press("Connect Codex", row("Medium"));
  await app.waitFor("return document.querySelector('main .screen')?.dataset.screen === 'settings';");
  await app.waitFor("return !!document.getElementById('providers');");
});

test("picking a model for Medium sends the chain behind it, and the row shows it after the reload", async () => {
  await openAgents();
  await press("Medium runs on");
  await app.waitText("the pick panel", `${row("Medium")} [role=group][aria-label="Choices for Medium"] .agents-choice.blocked`, /careful-dev.*2 problems/);
  await shots("agents-pick", row("Medium"));
  const before = (await puts()).length;
  await press("CHaiku 4 5", `${row("Medium")} [aria-label="Choices for Medium"]`);
  await app.waitText("the new primary", `${row("Medium")} .agents-primary-label`, "Haiku 4 5");
  const sent = (await puts()).slice(before);
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].body, { repo: REPO, scope: "user", kinds: { medium: { model: "developer-light", fallbacks: ["developer-codex", "developer"] } } });
  await app.waitText("the fallbacks", `${row("Medium")} .agents-fallbacks`, /If it's at its limit: GPT-9-mini, then Sonnet 4 5/);
});

test("behind a learned model the fallbacks panel marks the user's pick, and a removal sends the explicit chain without it", async () => {
  await press("If it's at its limit: Sonnet 4 5, then GPT-9-mini", row("Heavy"));
  await app.waitText("your pick", `${row("Heavy")} ol`, /your pick/);
  await shots("agents-fallbacks", row("Heavy"));
  const before = (await puts()).length;
  await press("Remove GPT-9-mini", row("Heavy"));
  await until("the removal", async () => (await puts()).length > before);
  assert.deepEqual((await puts()).at(-1).body.kinds, { heavy: { fallbacks: [] } });
  // the learned model stands first, so the user's own pick is what is left behind it
  await app.waitText("one fallback left", `${row("Heavy")} .agents-fallbacks`, /^If it's at its limit: Sonnet 4 5fallbacks \(1\)/);
});

test("the custom agent builder creates my-agent and puts it first for Medium", async () => {
  await press("Medium runs on");
  await press("+ Make a custom agent…", row("Medium"));
  const builder = `${row("Medium")} section[aria-label="New custom agent"]`;
  await app.waitText("the empty builder", `${builder} .agents-check`, "Give it a name.");
  await shots("agents-builder-empty", builder);
  await app.typeInto(`${builder} input[placeholder=careful-dev]`, "  My Agent! ");
  await app.waitText("the file name", `${builder} .agents-builder-foot > span`, "Saved to ~/.velmora/agents/my-agent.md.");
  await app.typeInto(`${builder} input[placeholder^="Feature work"]`, "Feature work, tests first");
  await press("Claude", `${builder} [role=group][aria-label=Provider]`);
  await app.waitText("a model asked for", `${builder} .agents-check`, "Pick a model.");
  await shots("agents-builder-provider", builder);
  await press("Sonnet 4 5", `${builder} [role=group][aria-label=Model]`);
  await app.click(`${builder} .agents-rule input`);
  await press("Medium", `${builder} [role=group][aria-labelledby=agents-builder-use]`);
  await app.waitText("checked", `${builder} .agents-check`, "velmora checked it: the model is available and every rule pack is installed.");
  await shots("agents-builder-ready", `${builder} .agents-step:last-of-type`);
  const before = (await log()).length;
  await press("Create agent", builder);
  await app.waitText("the new primary", `${row("Medium")} .agents-primary-label`, "my-agent");
  const sent = (await log()).slice(before).filter((e) => e.method !== "GET");
  assert.deepEqual(sent.map((e) => `${e.method} ${e.path}`), ["POST /v1/profiles", "PUT /v1/routing"]);
  assert.equal(sent[0].body.name, "my-agent");
  assert.equal(sent[0].body.description, "Feature work, tests first");
  assert.deepEqual([sent[0].body.provider, sent[0].body.model, sent[0].body.rules], ["claude", "sonnet-4-5", ["tdd"]]);
  assert.deepEqual(sent[1].body.kinds, { medium: { model: "my-agent", fallbacks: ["developer-light", "developer-codex", "developer"] } });
  // the pick panel of Medium opens, with the new agent marked
  await app.waitText("the new mark", `${row("Medium")} .agents-new`, "new");
});

test("a failing routing change keeps the builder open with the error", async () => {
  await control(home, "POST", "/_control/rules", { method: "PUT", path: "/v1/routing", mode: "status", status: 500, times: 1 });
  await press("+ Make a custom agent…", row("Medium"));
  const builder = `${row("Medium")} section[aria-label="New custom agent"]`;
  await app.typeInto(`${builder} input[placeholder=careful-dev]`, "second");
  await app.typeInto(`${builder} input[placeholder^="Feature work"]`, "Backups");
  await press("Claude", `${builder} [role=group][aria-label=Provider]`);
  await press("Opus 4 1", `${builder} [role=group][aria-label=Model]`);
  await press("Create agent", builder);
  await app.waitText("the create error", `${builder} [role=alert]`, /^Could not create it: /);
  assert.equal(await app.run("return document.querySelector(a[0] + ' input[placeholder=careful-dev]').value;", builder).then((r) => r.ok), "second");
  await shots("agents-builder-error", `${builder} .agents-step:last-of-type`);
  await press("Cancel", builder);
});

test("a policy that can't be edited sends nothing", async () => {
  const routing = (await control(home, "GET", "/_control/state")).body.routing;
  await control(home, "PATCH", "/_control/state", { routing: { ...routing, policy: { applies: true, editable: false, reason: "Acme's policy is being updated" } } });
  await app.navigate({ screen: "settings" });
  await app.waitFor("return document.querySelector('main .screen')?.dataset.screen === 'settings';");
  await openAgents();
  await app.waitText("the policy line", "main .agents-policy", "🔒 Your org's policy applies: models it doesn't allow aren't offered. Nothing here can change now: Acme's policy is being updated.");
  assert.equal(await app.run("return document.querySelector(a[0] + ' .agents-row-actions button').disabled;", row("Light")).then((r) => r.ok), true);
  await shots("agents-policy", "main .agents-policy");
  const before = (await puts()).length;
  await press("Light runs on");
  await press("CSonnet 4 5", `${row("Light")} [aria-label="Choices for Light"]`);
  await until("the pick panel closed", async () => (await app.text(`${row("Light")} .agents-panel`)) === null);
  assert.equal((await puts()).length, before);
});
