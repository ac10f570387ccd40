// The permissions section of the settings screen in the real window against the stand-in's mutable
// policy: presets, a refused change, a new rule in conflict and its automatic resolution, removal with
// undo, a saved action's target outside its scope, and the inbox's way to a rule's editor. Screenshots
// of the four views and both editors (the conflict review too) in both themes at both window sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { control, finish, fitsWidth, launch, makeHome, seedState, standinEnv, until } from "./harness.mjs";

const REPO = "/srv/shop";
const now = Math.floor(Date.now() / 1000);

const POLICY = {
  preset: "cautious",
  presets: [
    { name: "cautious", description: "Asks before anything that changes files or runs commands.", current: true },
    { name: "standard", description: "Reads and runs tests freely; asks before installs and pushes.", current: false },
    { name: "autonomous", description: "Works on its own inside the worktree; asks only for risky actions, which keeps long sessions moving.", current: false },
  ],
  rules: [
    { id: "rule-npm", kind: "bash", match: "npm", match_type: "prefix", decision: "ask", label: null, describe: "npm…", source: "user", limits: { life: "session" }, exclusions: [], created: now - 3600 },
    {
      id: "rule-rm",
      kind: "bash",
      match: "rm -rf",
      match_type: "prefix",
      decision: "deny",
      label: "Never wipe folders",
      describe: "rm -rf…",
      source: "user",
      limits: null,
      exclusions: [{ kind: "bash", match: "rm -rf node_modules/.cache", match_type: "exact", describe: "rm -rf node_modules/.cache" }],
      created: now - 7200,
    },
    { id: "rule-env", kind: "read", match: "**/.env*", match_type: "glob", decision: "deny", label: null, describe: "**/.env*", source: "preset", limits: null, exclusions: [], created: 0 },
  ],
  groups: [{ name: "shell", baseline: "ask", subcategories: { install: "ask", destructive: "deny" } }],
  unmatched: "ask",
  saved: [
    { id: "saved-src", kind: "read", pattern: "src/**", decision: "allow", scope: "general", level: null, request: { repo_root: REPO }, life: "forever", note: "Everything under src/**", created: now - 600 },
    { id: "saved-curl", kind: "fetch", pattern: "https://registry.npmjs.org/*", decision: "deny", scope: "general", level: null, request: { repo_root: REPO }, life: "time", minutes: 120, expires: now + 7000, note: null, created: now - 60 },
  ],
};

const STATE = {
  repos: [{ repo_root: REPO, name: "shop" }],
  policy: POLICY,
  permission_report: { days: 7, decisions: 40, asks: 6, ask_rate: 0.15, causes: [{ reason: "unmatched bash" }] },
  preset_rules: { standard: [{ kind: "bash", match: "npm test", match_type: "prefix", decision: "allow" }] },
  asks: [
    {
      key: "ask-npm",
      title: "Allow running npm ci?",
      kind: "bash",
      repo: REPO,
      items: [{ agent_id: "w-1", request_id: "r-1", exact: "npm ci", summary: "installs the locked packages", waiting_since: now - 100, reason: "a rule asks", root_id: "w-1" }],
      scopes: [{ value: "exact", pattern: "npm ci", label: "This command only · npm ci", level: null }],
      general: null,
      limits: { life: "session" },
      modes: ["deny", "once", "session"],
      rule: "rule-npm",
      blocked: false,
    },
  ],
  inbox: [],
};

let app;
let home;

before(async () => {
  home = makeHome();
  const file = seedState(home, STATE);
  app = await launch(standinEnv(home, { VELMORA_STANDIN_STATE: file }));
});

after(() => finish(app, home));

// ---- driving the page ---------------------------------------------------------------------------------

const standin = async (method, path, body) => (await control(home, method, path, body)).body;
const requests = async (method, path) => (await standin("GET", "/_control/log")).filter((e) => e.method === method && (path instanceof RegExp ? path.test(e.path) : e.path === path));
const value = async (script, ...args) => (await app.run(script, ...args)).ok;

const press = (name, within = "#root") => app.press(name, { within });

// The control of the editor field labelled `label`.
const FIELD = `const f = [...document.querySelectorAll("[role=dialog] .perm-field")].find((l) => l.firstElementChild?.textContent === a[0]);
  return f?.querySelector("input, select");`;

async function typeField(label, keys) {
  await app.waitFor(`const c = (() => { ${FIELD} })(); if (!c) return false;
    document.querySelectorAll("[data-e2e-target]").forEach((e) => e.removeAttribute("data-e2e-target"));
    c.setAttribute("data-e2e-target", ""); return true;`, {}, label);
  await app.typeInto("[data-e2e-target]", keys);
}

async function clearField(label) {
  await app.waitFor(
    `const c = (() => { ${FIELD} })();
     if (!c) return false;
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(c, "");
     c.dispatchEvent(new Event("input", { bubbles: true }));
     return c.value === "";`,
    {},
    label,
  );
}

// Picks an option of a list as the keyboard would: the list's own change event, through React's setter.
async function choose(label, option) {
  const ok = await app.waitFor(
    `const s = (() => { ${FIELD} })();
     if (!s || ![...s.options].some((o) => o.value === a[1])) return false;
     Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, a[1]);
     s.dispatchEvent(new Event("change", { bubbles: true }));
     return true;`,
    {},
    label,
    option,
  );
  assert.ok(ok);
}

// The settings row may be pressed while the first screen is still taking over the window, so it is
// pressed again until the settings screen holds the section.
async function openPermissions() {
  await app.waitFor(`
    if (document.querySelector("#permissions .perm-section")) return true;
    const row = [...document.querySelectorAll("aside[aria-label=Sidebar] button, aside[aria-label=Sidebar] a")]
      .find((e) => e.textContent.trim() === "Settings" || e.getAttribute("aria-label") === "Settings");
    row?.click();
    return false;`, { interval: 500 });
}

// A side sheet scrolls sideways inside itself.
const FITS = fitsWidth("[role=dialog] .side-sheet-body");

const shots = (name) =>
  app.shots(`permissions-${name}`, {
    prepare: async () => {
      await app.run(`if (!document.querySelector("[role=dialog]")) document.getElementById("permissions")?.scrollIntoView({ block: "start" });
        document.activeElement?.blur?.();`);
      // A side sheet slides in from the right: measure it once it has arrived.
      await app.waitFor("return document.getAnimations().every((x) => x.playState !== 'running');");
    },
    check: async (theme, w, h) => assert.deepEqual(await value(FITS), [], `${name} ${theme} ${w}x${h}`),
  });

const feedback = "#permissions .perm-feedback span";

// ---- the tests -----------------------------------------------------------------------------------------

test("the capabilities view shows the preset, the ask rate and the groups; Use Standard loads it", async () => {
  await openPermissions();
  await app.waitText("the ask rate", "#permissions .perm-askrate", "6 asks in the last 7 days (15% of 40 requests); most from unmatched bash.");
  assert.equal(await app.text("#permissions .perm-preset-now"), "Cautious · customized");
  await press("Show Shell items");
  await app.waitText("a pinned sub", "#permissions .perm-sub.override .perm-marker", "Pinned to Ask (same as group)");
  await shots("capabilities");

  await press("Use Standard");
  await app.waitText("the preset feedback", feedback, "Standard loaded. Every rule it added can be edited or removed.");
  await until("the preset in the stand-in", async () => (await standin("GET", "/_control/state")).policy.preset === "standard");
  await app.waitText("the current tile", "#permissions .perm-preset.current .perm-preset-title", "Standard");
  await press("Activity");
  await app.waitText("the activity entry", "#permissions .perm-activity-row strong", "Standard preset chosen");
  await shots("activity");
  await press("← Back to permissions");
});

test("a change the engine refuses gives a failed line and no activity entry", async () => {
  await standin("POST", "/_control/rules", { path: "/v1/permissions/groups", method: "PUT", mode: "status", status: 409, code: "conflict", message: "the policy file is locked by another editor", times: 1 });
  const baseline = "#permissions [role=group][aria-label='Network baseline']";
  await app.waitFor(`return !!document.querySelector(a[0]);`, {}, baseline);
  await press("Deny", baseline);
  await app.waitText("the failed line", "#permissions .perm-feedback.failed span", /locked by another editor/);
  await press("Activity");
  await app.waitFor("return !!document.querySelector('#permissions .perm-activity');");
  const whats = await value("return [...document.querySelectorAll('#permissions .perm-activity-row strong')].map((e) => e.textContent);");
  assert.ok(!whats.includes("Network baseline changed"), whats.join("|"));
  await press("← Back to permissions");
});

test("a new exact allow beside the npm prefix ask is a conflict; Auto-resolve adds the rule, then its exception", async () => {
  await press("Open advanced view");
  await app.waitText("the rules count", "#permissions .perm-count", /^\d+ rules$/);
  await shots("advanced");
  await press("+ Add rule");
  await app.waitFor("return document.querySelector('[role=dialog]')?.getAttribute('aria-label') === 'Rule editor';");
  await typeField("Target", "npm test");
  await choose("Decision", "allow");
  await shots("rule-editor");
  await press("Save rule", "[role=dialog]");
  await app.waitText("the conflict tag", "[role=dialog] .perm-review-box .perm-tag", "1 conflict found");
  assert.ok((await app.text("[role=dialog] .perm-review-box")).includes("Until resolved: Ask me wins on the shared requests."));
  assert.equal(await app.text("[role=dialog] .side-sheet-title"), "Resolve conflicting rules");
  assert.deepEqual(await requests("POST", "/v1/permissions/rules"), [], "nothing sent before a choice");
  await shots("conflict-review");

  await press("Auto-resolve", "[role=dialog]");
  await app.waitText("the resolved feedback", feedback, "Conflict resolved: the stricter decision wins where the rules meet.");
  const created = await requests("POST", "/v1/permissions/rules");
  assert.equal(created.length, 1);
  assert.deepEqual(created[0].body, { kind: "bash", match: "npm test", match_type: "exact", decision: "allow", label: "", limits: null, expires: null });
  const policy = (await standin("GET", "/_control/state")).policy;
  const mine = policy.rules.find((r) => r.match === "npm test" && r.match_type === "exact");
  assert.deepEqual(mine.exclusions.map((x) => [x.kind, x.match, x.match_type]), [["bash", "npm", "prefix"]]);
  const log = await standin("GET", "/_control/log");
  const order = log.filter((e) => e.method === "POST" && e.path.startsWith("/v1/permissions/rules")).map((e) => e.path);
  assert.deepEqual(order, ["/v1/permissions/rules", `/v1/permissions/rules/${mine.id}/exceptions`]);
});

test("removing a rule and pressing Undo brings it back with its exclusions under a new id", async () => {
  await app.waitFor(`const row = [...document.querySelectorAll("#permissions tbody tr")].find((r) => r.textContent.includes("Never wipe folders"));
    row?.setAttribute("data-e2e-row", ""); return !!row;`);
  await press("Remove Run commands rule", "[data-e2e-row]");
  await app.waitText("the removal feedback", feedback, "Run commands rule removed. Other matching rules still apply.");
  await until("the rule gone", async () => !(await standin("GET", "/_control/state")).policy.rules.some((r) => r.id === "rule-rm"));
  await press("Undo", "#permissions .perm-feedback");
  await app.waitText("the restore feedback", feedback, "Rule restored.");
  const back = (await standin("GET", "/_control/state")).policy.rules.find((r) => r.label === "Never wipe folders");
  assert.ok(back && back.id !== "rule-rm", JSON.stringify(back));
  assert.deepEqual(back.exclusions.map((x) => [x.kind, x.match, x.match_type]), [["bash", "rm -rf node_modules/.cache", "exact"]]);
  await app.waitText("the exclusion shown", "#permissions tbody", /Except: rm -rf node_modules\/\.cache/);
  await press("← Back to permissions");
});

test("a saved action's specific target outside its scope is refused in the editor and nothing is sent", async () => {
  await press("Manage saved actions");
  await app.waitFor("return document.querySelectorAll('#permissions tbody tr').length === 2;");
  await shots("saved");
  await press("Edit Read files saved action");
  await app.waitFor("return document.querySelector('[role=dialog]')?.getAttribute('aria-label') === 'Saved action editor';");
  await choose("Scope", "specific");
  await clearField("Specific target");
  await typeField("Specific target", "lib/x");
  await press("Save changes", "[role=dialog]");
  await app.waitText("the scope error", "[role=dialog] [role=alert]", "Enter a target inside src/**.");
  await shots("saved-editor");
  assert.deepEqual(await requests("PUT", /^\/v1\/permissions\/saved\//), []);
  assert.equal(await value(`return (() => { ${FIELD} })().value;`, "Specific target"), "lib/x", "the form is kept");
  await press("Cancel", "[role=dialog]");
  await press("← Back to permissions");
});

test("Change the rule on an inbox ask opens Edit rule on it, and twice in a row opens it twice", async () => {
  for (let round = 0; round < 2; round++) {
    await app.waitFor(`const e = [...document.querySelectorAll("aside[aria-label=Sidebar] button")].find((b) => b.textContent.trim().startsWith("Inbox"));
      e?.click(); return !!e;`);
    await app.waitFor(`return document.querySelector("[data-screen=inbox] h1")?.textContent === "Inbox";`);
    await press("Change the rule", "main");
    await app.waitFor("return document.querySelector('[role=dialog] .side-sheet-title')?.textContent === 'Edit rule';");
    assert.equal(await value(`return (() => { ${FIELD} })().value;`, "Target"), "npm");
    assert.equal(await app.text("#permissions .perm-viewname"), "Advanced: all rules");
    await press("Cancel", "[role=dialog]");
    await app.waitFor("return !document.querySelector('[role=dialog]');");
  }
});
