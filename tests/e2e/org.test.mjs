// The organisation approvals panel in the real window against the stand-in engine: a member given another
// role through the pickers, the approval limits of a role saved with the body the account service takes,
// a save refused because another admin saved first and its recovery with the drafts kept, and a reload
// after the signed-in account changed. Screenshots of each state in both themes at both window sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { control, finish, launch, makeHome, standinEnv, until } from "./harness.mjs";

const ORG = "org_northwind-logistics-international";

let home;
let app;

const state = async () => (await control(home, "GET", "/_control/state")).body;
const log = async () => (await control(home, "GET", "/_control/log")).body;
const PANEL = "#organization .org-panel";
const LIMITS = `${PANEL} form[aria-label="Organization approval limits"]`;
const press = (name, within = "#organization") => app.press(name, { within });
// The state in both themes at both sizes, with `center` (a selector) in the middle of the window.
const shots = (name, center) =>
  app.shots(`org-${name}`, {
    scrollTo: "#organization",
    still: true,
    prepare: center && (() => app.run("document.querySelector(a[0]).scrollIntoView({ block: 'center' });", center)),
  });
const policySaves = async () => (await log()).filter((e) => e.method === "PUT" && e.path === "/v1/org-permissions/policy");

const member = (sub, email, role, policyRole = "") => ({ sub, email, role, policy_role: policyRole });

before(async () => {
  home = makeHome();
  const seed = join(home.dir, "state.json");
  writeFileSync(
    seed,
    JSON.stringify({
      repos: [{ repo_root: "/srv/northwind/fleet-planner", name: "fleet-planner" }],
      providers: [{ provider: "claude", name: "Claude Code", state: "installed", path: "/usr/local/bin/claude", version: "2.0.14", signed_in: true }],
      org_permissions: {
        identity: { org_id: ORG, sub: "user_7f3a", role: "owner", policy_role: "" },
        members: [
          member("user_7f3a", "margaret.hamilton-okonkwo@northwind-logistics.example", "owner"),
          member("user_b21c", "bob.tables@northwind-logistics.example", "member"),
          member("user_c9d0", "", "member", "release-reviewer"),
        ],
        roles: [
          { name: "owner", builtin: true, holders: ["user_7f3a"], permissions: ["members.manage", "policy.edit", "billing.manage"] },
          { name: "admin", builtin: true, holders: [], permissions: ["members.manage", "policy.edit"] },
          { name: "member", builtin: true, holders: ["user_b21c"], permissions: [] },
          { name: "release-reviewer", builtin: false, holders: ["user_c9d0"], permissions: ["policy.edit"] },
        ],
        policy: {
          version: 4,
          roles: { admin: { allow: true, kinds: ["read", "edit", "bash"], deny: ["bash prefix rm -rf"], max_minutes: 240 } },
          permission_grants: { allow: true, kinds: ["read"], scopes: ["branch"], lifetimes: ["session"] },
        },
        can_edit_policy: true,
        policy_readonly_reason: "",
        inventory_error: "",
      },
    }),
  );
  app = await launch(standinEnv(home, { VELMORA_STANDIN_STATE: seed }));
  await app.waitFor("return !!document.querySelector('main .screen > *');");
  await app.navigate({ screen: "settings" });
  await app.waitFor("return document.querySelector('main .screen')?.dataset.screen === 'settings';");
  // The sections above the panel's button fill in as their answers arrive and push it down: a click aimed
  // at it before they have lands on whatever moved into its place, as a user's would.
  await app.untilStill("#organization .org > button");
});

after(() => finish(app, home));

// Opens the picker labelled `label`, searches it for `search` and chooses the choice named `name`; the
// focus goes back to the picker's summary.
async function pick(label, search, name) {
  const marked = (await app.run(
    `const p = [...document.querySelectorAll(a[0] + " .choice-picker")].find((p) => p.querySelector(".choice-label").textContent === a[1]);
     if (!p) return false;
     document.querySelectorAll("[data-e2e-summary]").forEach((e) => e.removeAttribute("data-e2e-summary"));
     const summary = p.querySelector("summary");
     summary.setAttribute("data-e2e-summary", "");
     summary.scrollIntoView({ block: "center" });
     return true;`,
    PANEL,
    label,
  )).ok;
  assert.ok(marked, `no picker ${label}`);
  await app.click("[data-e2e-summary]");
  const field = `${PANEL} input[aria-label="Search ${label.toLowerCase()}"]`;
  await app.waitFor("return document.activeElement === document.querySelector(a[0]);", {}, field);
  if (search) await app.typeInto(field, search, { click: false });
  await app.run(
    `const b = [...document.querySelectorAll(a[0] + " button")].find((b) => b.querySelector(".choice-name").textContent === a[1]);
     b.setAttribute("data-e2e-choice", "");`,
    `${PANEL} [role=group][aria-label="Available ${label.toLowerCase()}"]`,
    name,
  );
  await app.click("[data-e2e-choice]");
  await app.waitFor("return document.activeElement?.hasAttribute('data-e2e-summary') === true;");
}

// Clicks the checkbox of the editor whose label reads `text`.
async function tick(text) {
  await app.run(
    `document.querySelectorAll("[data-e2e-check]").forEach((e) => e.removeAttribute("data-e2e-check"));
     const label = [...document.querySelectorAll(a[0] + " label.org-check")].find((l) => l.textContent === a[1]);
     label.setAttribute("data-e2e-check", "");
     label.scrollIntoView({ block: "center" });`,
    LIMITS,
    text,
  );
  await app.click("[data-e2e-check] input");
}
const ticked = (text) =>
  app.run("return [...document.querySelectorAll(a[0] + ' label.org-check')].find((l) => l.textContent === a[1]).querySelector('input').checked;", LIMITS, text).then((r) => r.ok);

const summaryOf = (label) =>
  app.run("return [...document.querySelectorAll(a[0] + ' .choice-picker')].find((p) => p.querySelector('.choice-label').textContent === a[1])?.querySelector('summary').textContent;", PANEL, label).then((r) => r.ok);

test("the panel opens on its button and lists the identity, members and roles", async () => {
  await press("Organization approvals");
  await app.waitText("the identity line", `${PANEL} .org-identity`, `${ORG} · user_7f3a · owner`);
  assert.equal(await summaryOf("Members"), "Choose members");
  assert.equal(await summaryOf("Approval roles"), "Organization default");
  await shots("panel");
});

test("a member found by search gets another role through the account service", async () => {
  await pick("Members", "bob", "bob.tables@northwind-logistics.example");
  assert.equal(await summaryOf("Assignment roles"), "member");
  await pick("Assignment roles", "policy.edit", "admin");
  await shots("assign", `${PANEL} .org-card .org-actions`);
  await press("Assign role");
  const assigned = await until("the assignment", async () =>
    (await log()).find((e) => e.method === "PUT" && e.path === "/v1/org-permissions/role-assignment"));
  assert.deepEqual(assigned.body, { org_id: ORG, actor_sub: "user_7f3a", sub: "user_b21c", role: "admin" });
  await until("the new role listed", async () => (await state()).org_permissions.members.find((m) => m.sub === "user_b21c").role === "admin");
  // the listing read again holds the member's new role, which is now the one chosen: nothing to assign
  await app.waitFor("return document.querySelector(a[0] + ' .org-card button.btn-primary').disabled === true;", {}, PANEL);
  assert.equal(await summaryOf("Members"), "bob.tables@northwind-logistics.example");
});

test("an inheriting role's limits are saved as its own with the version they were edited against", async () => {
  await pick("Approval roles", "", "member");
  await app.waitFor("return !!document.querySelector(a[0]) && document.querySelector(a[0]).textContent.includes('This role inherits limits.');", {}, LIMITS);
  await tick("fetch");
  const minutes = `${LIMITS} .org-numbers label:first-child input`;
  await app.typeInto(minutes, "\uE009a\uE000\uE003");
  await app.typeInto(minutes, "90", { click: false });
  await app.typeInto(`${LIMITS} textarea`, "bash glob git push --force*");
  await shots("limits-draft", `${LIMITS} .org-numbers`);
  await press("Save approval limits");
  await app.waitText("the saved notice", `${LIMITS} [role=status]`, "Approval limits saved.");
  const [save] = await policySaves();
  assert.deepEqual(save.body, {
    org_id: ORG,
    actor_sub: "user_7f3a",
    if_version: 4,
    role: "member",
    permission_grants: {
      allow: true,
      kinds: ["read", "fetch"],
      overridable: [],
      max_minutes: 90,
      max_uses: 20,
      deny: ["bash glob git push --force*"],
      allow_persistent: false,
      lifetimes: ["session"],
      scopes: ["branch"],
    },
  });
  assert.match(await app.text(`${LIMITS} > p`), /^Policy version 5\./);
});

test("a save after another admin's is refused; reloading keeps the drafts and the next save names the new version", async () => {
  await control(home, "POST", "/_control/org/policy-saved", {});
  await tick("Allow approvals to persist across restarts");
  await press("Save approval limits");
  await app.waitText("the refusal", `${PANEL} > [role=alert]`, "the approval limits changed (version 6); reload them and save again");
  assert.equal((await app.run("return document.querySelector(a[0] + ' button[type=submit]').disabled;", LIMITS)).ok, true);
  await shots("conflict", `${PANEL} > [role=alert]`);

  await press("Reload policy and keep drafts");
  await app.waitFor("return document.querySelector(a[0] + ' button[type=submit]').disabled === false;", {}, LIMITS);
  assert.match(await app.text(`${LIMITS} > p`), /^Policy version 6\./);
  assert.equal(await ticked("Allow approvals to persist across restarts"), true, "the draft survived the reload");
  await press("Save approval limits");
  await app.waitText("the saved notice", `${LIMITS} [role=status]`, "Approval limits saved.");
  const saves = await policySaves();
  assert.equal(saves.length, 3);
  assert.equal(saves[2].body.if_version, 6);
  assert.equal(saves[2].body.permission_grants.allow_persistent, true);
  assert.equal((await state()).org_permissions.policy.version, 7);
});

test("a reload after the account changed keeps the panel as it was and blocks editing", async () => {
  await control(home, "PUT", "/_control/org/identity", { sub: "user_b21c", role: "admin" });
  await press("Reload policy and keep drafts");
  await app.waitText("the identity notice", `${PANEL} > [role=alert]`,
    "Your account identity changed. Reopen Organization settings before editing; your current drafts have been kept here.");
  assert.equal(await app.text(`${PANEL} .org-identity`), `${ORG} · user_7f3a · owner`);
  assert.equal((await app.run("return document.querySelector(a[0] + ' button[type=submit]').disabled;", LIMITS)).ok, true);
  await shots("identity-changed", `${PANEL} > [role=alert]`);
});

test("a failed load offers to load again; with the member listing unavailable the default's limits still save", async () => {
  await control(home, "POST", "/_control/rules", { method: "GET", path: "/v1/org-permissions", mode: "status", status: 502, message: "account service unavailable (502 Bad Gateway)", times: 1 });
  await app.navigate({ screen: "inbox" });
  await app.waitFor("return document.querySelector('main .screen')?.dataset.screen === 'inbox';");
  await app.navigate({ screen: "settings" });
  // As when the screen first opened: pressed once the sections above have stopped pushing it down.
  await app.untilStill("#organization .org > button");
  await press("Organization approvals");
  await app.waitText("the load failure", "#organization .org [role=alert] p", "account service unavailable (502 Bad Gateway)");
  await shots("load-failed", "#organization .org [role=alert]");

  const org = (await state()).org_permissions;
  await control(home, "PATCH", "/_control/state", {
    org_permissions: { ...org, members: [], roles: [], inventory_error: "listing the members timed out after 10 s" },
  });
  await press("Load organization");
  await app.waitText("the inventory notice", `${PANEL} .org-card .note-warning`,
    "Member and role inventory unavailable: listing the members timed out after 10 s. Base approval limits remain available; the account checks control permission when you save.");
  await tick("git-push");

  // held, so that the busy panel can be seen
  await control(home, "POST", "/_control/rules", { method: "PUT", path: "/v1/org-permissions/policy", mode: "hold", times: 1 });
  await press("Save approval limits");
  await app.waitFor("return document.querySelector(a[0] + ' fieldset.org-editor').disabled === true;", {}, LIMITS);
  await shots("saving", `${LIMITS} .org-actions`);
  assert.equal((await control(home, "GET", "/_control/held")).body.current, 1, "the save was still held when the screenshots were taken");
  await control(home, "POST", "/_control/release", {});
  await app.waitText("the saved notice", `${LIMITS} [role=status]`, "Approval limits saved.");
  const last = (await policySaves()).at(-1);
  assert.equal(last.body.role, null);
  assert.equal(last.body.actor_sub, "user_b21c");
  assert.deepEqual(last.body.permission_grants.overridable, ["git-push"]);
  await shots("inventory-unavailable", `${PANEL} .org-card .note-warning`);
});
