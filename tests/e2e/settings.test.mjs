// The settings screen in the real window against the stand-in engine, which runs as the engine in the
// application's resources: saving the user layer, clearing a project's override, the engine banner and
// its upgrade job, the health checks, and the real install_cli making its link under a temporary home.
// Screenshots of each state in both themes at the usual and the smallest window size.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, lstatSync, mkdirSync, readlinkSync, realpathSync } from "node:fs";
import { join } from "node:path";
import { appBinary, control, finish, launch, makeHome, seedState, standinDir, standinEnv, until } from "./harness.mjs";

const REPO = "/srv/projects/velmora-desktop-with-a-rather-long-repository-name";

let home;
let app;
let engineDir;

before(async () => {
  home = makeHome();
  // A copy of the application beside an engine in its resources, as an installation lays them out.
  const bin = join(home.dir, "app/bin");
  mkdirSync(bin, { recursive: true });
  const binary = join(bin, "velmora-app");
  copyFileSync(appBinary, binary);
  execFileSync("chmod", ["0755", binary]);
  execFileSync(join(standinDir, "make-bundle"), [join(home.dir, "app/Resources/engine"), "5e771a9"]);
  engineDir = realpathSync(join(home.dir, "app/Resources/engine"));

  const state = seedState(home, {
    repos: [
      { repo_root: REPO, name: "velmora-desktop-with-a-rather-long-repository-name" },
      { repo_root: "/srv/projects/notes", name: "notes" },
    ],
    config: {
      user: { max_agents: 5, plan_first: false, autopilot: true, editor: "helix", _migrated: 3 },
      repos: { [REPO]: { checks: ["npm test", "npm run lint"], review: { required: 1 } } },
      local: { [REPO]: { autopilot: false } },
    },
    doctor: [
      { name: "git", level: "ok", detail: "git 2.39.5 found" },
      { name: "tmux", level: "ok", detail: "tmux 3.3a found" },
      { name: "velmora update", level: "ok", detail: "velmora 1.1.0 is out: run `uv tool upgrade velmora`" },
      { name: "Claude Code sign-in", level: "fail", detail: "not signed in" },
      { name: "Docker sign-in", level: "ok", detail: "signed in to ghcr.io" },
      { name: "gh", level: "warn", detail: "GitHub's command-line tool is only needed for pull requests" },
    ],
  });
  app = await launch(standinEnv(home, { VELMORA_STANDIN_STATE: state, PATH: `${home.bin}:/usr/local/bin:/usr/bin:/bin` }), { binary });
});

after(() => finish(app, home));

// ---- driving the page ---------------------------------------------------------------------------------

const press = (name, within) => app.press(name, { within, label: false });

const log = async () => (await control(home, "GET", "/_control/log")).body;

// Goes to the settings screen through the sidebar's "Settings" row when the sidebar has one, else
// through the frame's own navigation (the layout's navigate, which every screen is handed).
async function openSettings() {
  await app.waitFor("return !!document.querySelector('main .screen > *');");
  const how = await app.run(`
    const row = [...document.querySelectorAll("aside[aria-label=Sidebar] button, aside[aria-label=Sidebar] a")]
      .find((e) => e.textContent.trim() === "Settings" || e.getAttribute("aria-label") === "Settings");
    if (row) { row.setAttribute("data-e2e-target", ""); return "sidebar"; }
    return "route";`);
  if (how.ok === "route") await app.navigate({ screen: "settings" });
  if (how.ok === "sidebar") await app.click("[data-e2e-target]");
  await app.waitFor("return document.querySelector('main .screen')?.dataset.screen === 'settings';");
  return how.ok;
}

// The screen itself scrolls down; spinners stand still while the screenshots are taken.
const shots = (name, { scrollTo } = {}) => app.shots(name, { scrollTo: scrollTo && `#${scrollTo}`, still: true });

// ---- the tests -----------------------------------------------------------------------------------------

test("the settings screen opens with the user's settings and the project's", async () => {
  const how = await openSettings();
  console.log(`# reached the settings screen through the ${how}`);
  await app.waitText("the user's settings", "#your-settings h2", "Your settings");
  await app.waitText("the project's rules", "#this-repo h2", "Project rules");
  assert.equal(
    await app.run("return [...document.querySelectorAll('nav[aria-label=\"Settings sections\"] button')].map((b) => b.textContent);").then((r) => r.ok.join("|")),
    "Your settings|Project rules|Permissions|Providers|Engine & health|About",
  );
  await app.waitText("the health checks", "#engine .settings-section-blurb", "1 thing needs attention.");
  await shots("settings");
});

test("an emptied number blocks the save; saving two settings names them and the engine's file", async () => {
  await app.typeInto("#setting-max_agents", "\uE009a\uE000\uE003");
  await app.waitText("the invalid-number alert", "#your-settings [role=alert]",
    "Workers at once needs a number: the engine keeps what is saved as it is, and an empty value would break it.");
  assert.equal((await app.run("return [...document.querySelectorAll('#your-settings button')].find((b) => b.textContent === 'Save your settings').disabled;")).ok, true);
  await shots("settings-invalid", { scrollTo: "your-settings" });

  await app.typeInto("#setting-max_agents", "7");
  await app.click("#setting-plan_first");
  await app.waitText("two pending changes", "#your-settings .settings-count", "2 changes, for every project");
  await shots("settings-pending", { scrollTo: "your-settings" });
  await press("Save your settings");
  const notice = await app.waitText("the saved notice", "#your-settings .settings-notice", /^Saved /);
  assert.equal(notice, `Saved max_agents, plan_first for every project to ${join(home.velmoraHome, "config.json")}`);
  const patch = (await log()).find((e) => e.method === "PATCH" && e.path === "/v1/config");
  assert.deepEqual(patch.body, { scope: "user", values: { max_agents: 7, plan_first: true } });
  assert.equal(await app.text("#your-settings .settings-badge"), null, "no setting is still marked edited");
});

test("a local override shows its value and clearing it sends the repo scope's unset", async () => {
  await app.waitText("the override note", "#your-settings .settings-override span", "Off in this project");
  await press("Clear override", "#your-settings");
  const clear = await until("the override clear", async () =>
    (await log()).find((e) => e.method === "PATCH" && e.path === "/v1/config" && e.body.unset));
  assert.deepEqual(clear.body, { scope: "repo", repo: REPO, unset: ["autopilot"] });
  await until("the override gone", async () => (await app.text("#your-settings .settings-override")) === null);
});

test("a pending project rule brings the save bar, and saving sends it to the repo scope", async () => {
  await app.typeInto("#project-checks", "\uE007make check", { click: false });
  await app.waitText("the project save bar", "[aria-label='Project rules changes'] .settings-count", "1 change");
  await shots("settings-project-bar", { scrollTo: "this-repo" });
  await press("Save", "[aria-label='Project rules changes']");
  await app.waitText("the project notice", "main .settings-screen > .settings-notice", /^Saved /);
  const patch = (await log()).filter((e) => e.method === "PATCH" && e.path === "/v1/config").at(-1);
  assert.deepEqual(patch.body, { scope: "repo", repo: REPO, values: { checks: ["npm test", "npm run lint", "make check"] } });
  assert.equal(await app.text("main .settings-screen > .settings-notice"), `Saved checks to ${REPO}/.velmora/config.local.json`);
});

test("the engine & health section lists the checks and installs the command-line tool", async () => {
  const rows = await app.run("return [...document.querySelectorAll('#engine .health-check')].map((r) => r.children[0].textContent + ' ' + r.children[1].textContent);");
  assert.deepEqual(rows.ok, ["✓ git", "✓ tmux", "! velmora update", "✓ Docker sign-in"]);
  await press("Only some setups need these (1) ▾", "#engine");
  await shots("settings-health", { scrollTo: "engine" });

  await press("Install command-line tool", "#engine");
  const link = join(home.home, ".local/bin/velmora");
  const help = await until("the command-line tool's outcome", async () =>
    (await app.run(`return [...document.querySelectorAll("#engine .settings-row-help")].map((e) => e.textContent)
      .find((t) => t.startsWith("Installed") || t.startsWith("Could not install")) ?? null;`)).ok);
  assert.equal(help, `Installed as ${link}: a terminal can run velmora now.`);
  assert.ok(lstatSync(link).isSymbolicLink());
  assert.equal(readlinkSync(link), join(engineDir, "bin/velmora"));
  await shots("settings-cli-installed", { scrollTo: "engine" });
});

test("an engine at API 0.9 shows the upgrade banner; upgrading runs the job and the banner goes", async () => {
  await control(home, "PUT", "/_control/api-version", { api_version: "0.9" });
  // the page checks the engine again whenever its event stream opens
  await control(home, "POST", "/_control/streams/close", { drop: true });
  await app.waitText("the upgrade banner", ".status-strip [role=alert] p",
    "velmora 0.9.0 (API 0.9) is older than this app supports (API 1.0 up to 2.0). Upgrade the engine; the app reconnects to the new one.");
  await app.run("document.querySelector('main').scrollTop = 0;");
  await shots("banner-upgrade");

  // held first, so that the card's starting state can be seen
  const [rule] = (await control(home, "POST", "/_control/rules", { path: "/v1/engine/upgrade", method: "POST", mode: "hold", times: 1 })).body;
  assert.ok(rule.id);
  await press("Upgrade the engine", ".status-strip");
  await app.waitText("the starting card", ".status-strip-card [role=status] .upgrade-card-text", "Starting the update…");
  await shots("upgrade-card-starting");
  // the screenshots showed the held state only if the request was still held when they were done
  assert.equal(await app.text(".status-strip-card [role=status] .upgrade-card-text"), "Starting the update…");
  await control(home, "POST", "/_control/release", {});
  await app.waitText("the finished card", ".status-strip-card [role=status] .upgrade-card-text",
    "Updated. The engine restarts itself; the app reconnects to the new one in a moment.");
  await until("the banner gone", async () => (await app.text(".status-strip [role=alert]")) === null);
  await shots("upgrade-card-done");
  await press("Dismiss", ".status-strip");
  await until("the card gone", async () => (await app.text(".status-strip-card")) === null);
});

test("a failed upgrade shows its reason in the card and the banner offers to retry", async () => {
  await control(home, "PUT", "/_control/api-version", { api_version: "0.9" });
  await control(home, "PATCH", "/_control/state", { jobFailure: "uv couldn't reach PyPI (network is unreachable)" });
  await control(home, "POST", "/_control/streams/close", { drop: true });
  await press("Upgrade the engine", ".status-strip");
  await app.waitText("the failed card", ".status-strip-card .upgrade-card-text",
    "The update didn't finish: uv couldn't reach PyPI (network is unreachable)");
  await app.waitText("the retry button", ".status-strip [role=alert] .btn-primary", "Upgrade failed · Retry");
  await shots("upgrade-card-failed");
  await control(home, "PATCH", "/_control/state", { jobFailure: null });
});
