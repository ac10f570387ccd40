// Each screen's code arrives the first time the screen is shown: the main script holds no screen and no
// xterm.js (read from the build's manifest of the application under test), and in the real window the
// first screen and a screen opened later each fetch their chunk and draw whole.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { appBinary, finish, launch, makeHome, standinEnv } from "./harness.mjs";

let home;
let app;

before(async () => {
  home = makeHome();
  const state = join(home.dir, "state.json");
  // No session anywhere: the window opens on the new-session screen.
  writeFileSync(state, JSON.stringify({ repos: [{ repo_root: "/srv/projects/shop", name: "shop" }], sessions: { "/srv/projects/shop": [] } }));
  app = await launch(standinEnv(home, { VELMORA_STANDIN_STATE: state }));
});

after(() => finish(app, home));

// Every source module the main script carries, following its static imports through the shared chunks.
function mainModules() {
  const manifest = JSON.parse(readFileSync(join(dirname(appBinary), "frontend-dist/.vite/manifest.json"), "utf8"));
  const [entry] = Object.keys(manifest).filter((k) => manifest[k].isEntry);
  const seen = new Set();
  const dynamic = new Set();
  const visit = (key) => {
    if (seen.has(key)) return;
    seen.add(key);
    for (const d of manifest[key].dynamicImports ?? []) dynamic.add(d);
    for (const i of manifest[key].imports ?? []) visit(i);
  };
  visit(entry);
  return { statically: [...seen], dynamic: [...dynamic] };
}

// A screen counts as drawn once its own elements stand in the frame's screen in place of the busy mark.
const drawn = (screen) =>
  app.waitFor(
    `const s = document.querySelector("main .screen");
     return s?.dataset.screen === a[0] && s.children.length > 0 && !s.querySelector(".screen-loading");`,
    {},
    screen,
  );

test("the main script holds no screen and no xterm.js: each is a chunk fetched when first shown", async () => {
  const { statically, dynamic } = mainModules();
  const screens = [
    "src/sessions/SessionScreen.tsx",
    "src/inbox/InboxScreen.tsx",
    "src/newsession/NewSessionScreen.tsx",
    "src/settings/SettingsScreen.tsx",
    "src/permissions/PermissionsSection.tsx",
    "src/agents/AgentsScreen.tsx",
    "src/onboarding/Onboarding.tsx",
    "src/terminal/TerminalView.tsx",
  ];
  for (const s of screens) {
    assert.ok(!statically.includes(s), `${s} is in the main script`);
    assert.ok(dynamic.includes(s), `${s} is not fetched on demand`);
  }
  assert.deepEqual(statically.filter((m) => m.includes("@xterm")), [], "xterm.js is in the main script");
  // the first screen still draws from its chunk
  await drawn("new");
});

test("a screen opened later fetches its code with the parts it holds and draws whole", async () => {
  await app.press("Settings", { within: "aside[aria-label=Sidebar]", label: false });
  await drawn("settings");
  await app.waitText("the user's settings", "#your-settings h2", "Your settings");
  // the permissions section is a chunk of its own, fetched with the screen: it is there once the screen's data is
  assert.equal(await app.run("return !!document.querySelector('main #permissions');").then((r) => r.ok), true);
});
