// About, the app's own updates and the staff tools in the real window. The application runs as an
// installed copy that may replace itself, from a signed feed this test serves on 127.0.0.1 with a minisign
// key it makes; the stand-in engine calls the user staff. Screenshots of each state in both themes at the
// usual and the smallest window size.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import {
  appBinary,
  control,
  endStandins,
  feedJson,
  feedServer,
  finish,
  launch,
  makeHome,
  minisignKeys,
  root,
  standinEnv,
  until,
  updatePackage,
} from "./harness.mjs";

const FEED = "/velmora/downloads/desktop/latest.json";

let home;
let app;
let feed;
let keys;
let running;
let newer;
let notices;
let opened;

// An installed copy in `home`: bin/velmora-app beside Resources/, marked as a tree that updates itself.
// Resolves to its executable.
function installedCopy(home) {
  const prefix = join(home.dir, "app");
  mkdirSync(join(prefix, "bin"), { recursive: true });
  mkdirSync(join(prefix, "Resources"), { recursive: true });
  const binary = join(prefix, "bin/velmora-app");
  copyFileSync(appBinary, binary);
  execFileSync("chmod", ["0755", binary]);
  for (const name of ["LICENSE", "SCHEDULE-A"]) copyFileSync(join(root, "resources", name), join(prefix, "Resources", name));
  // Notices as long as a real dependency list, with one unbroken line wider than any window.
  const entries = Array.from({ length: 120 }, (_, i) => `package-${i} 1.${i}.0 (MIT)\n  Copyright (c) ${2000 + (i % 25)} its authors. Permission is hereby granted, free of charge, to any person obtaining a copy.`);
  notices = `${readFileSync(join(root, "resources/THIRD_PARTY_NOTICES.txt"), "utf8")}\n${"https://example.org/".padEnd(400, "x")}\n\n${entries.join("\n\n")}\n`;
  writeFileSync(join(prefix, "Resources/THIRD_PARTY_NOTICES.txt"), notices);
  writeFileSync(join(prefix, "Resources/self-update"), "");
  return binary;
}

// The installed copy's window, staff per the stand-in, updating from `server` with the keys given.
const launchInstalled = (where, binary, server, extra) =>
  launch(
    standinEnv(where, {
      VELMORA_STANDIN_STAFF: "1",
      VELMORA_TEST_UPDATE_FEED: server.url(FEED),
      VELMORA_TEST_UPDATE_PUBKEY: keys.pubkey,
      ...extra,
    }),
    { binary },
  );

before(async () => {
  home = makeHome();
  const binary = installedCopy(home);
  running = execFileSync(binary, ["--version"], { encoding: "utf8" }).trim().split(" ")[1];
  const [major, minor, patch] = running.split(/[.+-]/).map(Number);
  newer = `${major}.${minor}.${patch + 1}`;

  keys = minisignKeys(join(home.dir, "keys"));
  feed = await feedServer();
  // Nothing on offer at first: the check at launch finds nothing.
  feed.set(FEED, { status: 204 });

  opened = join(home.dir, "xdg-open.log");
  home.tool("xdg-open", `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`);

  app = await launchInstalled(home, binary, feed);
});

after(async () => {
  await finish(app, home);
  await feed?.close();
});

// ---- driving the page ---------------------------------------------------------------------------------

const inSection = (id, body) => `const s = document.getElementById(${JSON.stringify(id)}); if (!s) return false; ${body}`;

async function openSettings(session = app) {
  await session.waitFor("return !!document.querySelector('main .screen > *');");
  await session.navigate({ screen: "settings" });
  await session.waitFor("return document.querySelector('main .screen')?.dataset.screen === 'settings';");
}

const shots = (name, id) => app.shots(name, { scrollTo: `#${id}`, still: true });

// The automatic-update row: its title, its line and its button, read together.
const updateRow = () =>
  app.run(
    inSection(
      "about",
      `const row = s.querySelector(".settings-row"); if (!row) return null;
       const b = row.querySelector("button");
       return { title: row.querySelector(".settings-row-label").textContent, help: row.querySelector(".settings-row-help").textContent,
                button: b && b.textContent.trim(), disabled: b && b.disabled };`,
    ),
  ).then((r) => r.ok);

// ---- tests ----------------------------------------------------------------------------------------------

test("About lists the licence files from the resources, and opening one closes another", async () => {
  await openSettings();
  // the staff section above About comes once the engine has said the user is staff: a press before it
  // would land where About no longer is
  await app.waitFor(`return document.querySelector("#staff [role=switch]") !== null;`);
  const rows = await app.waitFor(
    inSection(
      "about",
      `const rows = [...s.querySelectorAll(".about-file")].map((r) => [r.querySelector(".about-file-title").textContent, r.querySelector(".about-file-name").textContent]);
       return rows.length === 3 && rows;`,
    ),
  );
  assert.deepEqual(rows, [
    ["Velmora License", "LICENSE"],
    ["Schedule A", "SCHEDULE-A"],
    ["Third-party notices", "THIRD_PARTY_NOTICES.txt"],
  ]);
  assert.equal(await app.text("#about .about-version"), `velmora ${running}`);

  await app.press("Show Velmora License", { within: "#about" });
  const license = await app.waitFor(inSection("about", `return s.querySelector("pre.about-text")?.textContent;`));
  assert.equal(license, readFileSync(join(root, "resources/LICENSE"), "utf8"));

  await app.press("Show Third-party notices", { within: "#about" });
  const open = await app.waitFor(
    inSection("about", `const pres = [...s.querySelectorAll("pre.about-text")]; return pres.length === 1 && pres[0].getAttribute("aria-label") === "Third-party notices" && pres.map((p) => p.textContent);`),
  );
  assert.deepEqual(open, [notices]);
  // The long text scrolls inside its box rather than stretching the page.
  const box = (await app.run(`const p = document.querySelector("#about pre.about-text"); return { scrolls: p.scrollHeight > p.clientHeight, height: p.clientHeight };`)).ok;
  assert.equal(box.scrolls, true);
  assert.ok(box.height <= 320, `the text box is ${box.height}px high`);
  await app.shots("about-long-text", { scrollTo: "#about pre.about-text", still: true });
  await app.press("Hide Third-party notices", { within: "#about" });
  await app.waitFor(inSection("about", `return !s.querySelector("pre.about-text");`));
});

test("a staff user sees the staff section, and Debug logging sends the new value to the engine", async () => {
  await openSettings();
  const title = await app.waitFor(`return document.getElementById("staff-title")?.textContent;`);
  assert.equal(title, "Staff onlySTAFF");
  await app.waitFor(`return document.querySelector("#staff [role=switch]")?.getAttribute("aria-checked") === "false";`);
  await control(home, "DELETE", "/_control/log");
  await app.press("Debug logging", { within: "#staff" });
  await app.waitFor(`return document.querySelector("#staff [role=switch]")?.getAttribute("aria-checked") === "true";`);
  const puts = (await control(home, "GET", "/_control/log")).body.filter((e) => e.method === "PUT" && e.path === "/v1/debug");
  assert.deepEqual(
    puts.map((e) => e.body),
    [{ enabled: true }],
  );
  assert.deepEqual((await control(home, "GET", "/_control/state")).body.debug, { staff: true, enabled: true });

  // This build has no release-branch key, so the release row's install fails in the native layer.
  await app.press("Install", { within: "#staff", label: false });
  const failed = await app.waitFor(`return document.querySelector("#staff .about-row-error")?.textContent;`);
  assert.match(failed, /^Could not install: ./);
  await shots("staff", "staff");
});

test("Check now: nothing newer, a failing feed, then a newer signed version gives Restart to update and the inbox card", async () => {
  await openSettings();
  // The check at launch has asked the feed and found nothing. (Its age depends on how long the tests
  // before took, so only its form is checked.)
  await until("the check at launch", () => feed.requests().includes(FEED));
  const first = await until("the row after the check at launch", async () => {
    const row = await updateRow();
    return row && /^Last checked (just now|\d+m ago)$/.test(row.help) && row;
  });
  assert.deepEqual({ ...first, help: undefined }, { title: `Version ${running}`, help: undefined, button: "Check now", disabled: false });

  await app.press("Check now", { within: "#about", label: false });
  await app.waitFor(inSection("about", `return s.querySelector("[role=status]")?.textContent === "This is the latest version.";`));
  await shots("about-no-update", "about");

  feed.set(FEED, { status: 500, body: "upstream is down" });
  await app.press("Check now", { within: "#about", label: false });
  const error = await app.waitFor(inSection("about", `return s.querySelector("[role=alert]")?.textContent;`));
  assert.match(error, /^Could not check: ./);
  await shots("about-error", "about");

  // A newer version, signed with the build's key; its download stops midway until the test lets it go on.
  const pkg = updatePackage(home.dir, newer, keys);
  const packagePath = `/velmora/downloads/desktop/${pkg.file.split("/").pop()}`;
  feed.set(packagePath, { status: 200, body: pkg.bytes, holdAfter: 1024 });
  feed.set(FEED, { status: 200, body: feedJson(newer, feed.url(packagePath), pkg.signature) });
  await app.press("Check now", { within: "#about", label: false });
  await until("the download to start", () => feed.held() === 1);
  const checking = await updateRow();
  assert.deepEqual({ ...checking, help: undefined }, { title: `Version ${running}`, help: undefined, button: "Checking…", disabled: true });
  assert.match(checking.help, /^Last checked /);
  await shots("about-checking", "about");
  feed.release();

  await until("the update to be installed", async () => (await updateRow())?.button === "Restart to update");
  assert.deepEqual(await updateRow(), {
    title: `velmora ${newer} is installed`,
    help: "It starts the next time velmora opens.",
    button: "Restart to update",
    disabled: false,
  });
  await shots("about-update-ready", "about");

  // The inbox's "This app" section holds the card.
  await app.navigate({ screen: "inbox" });
  const card = await app.waitFor(
    `const s = document.querySelector("section[aria-label='This app']"); const c = s?.querySelector("article[aria-label='App update']");
     return c && { head: s.querySelector("h2").textContent, title: c.querySelector(".inbox-headline").textContent,
       buttons: [...c.querySelectorAll("button")].map((b) => b.textContent) };`,
  );
  assert.deepEqual(card, { head: "This app", title: `velmora ${newer} is installed`, buttons: ["Restart to update", "What's new"] });
  await app.shots("inbox-app-update", { scrollTo: "section[aria-label='This app']", still: true });

  await app.press("What's new", { label: false });
  await until("the changelog to open", () => existsSync(opened) && readFileSync(opened, "utf8").trim() !== "");
  assert.match(readFileSync(opened, "utf8").trim(), new RegExp(`^https://[^/]+/velmora/changelog/#${newer.replaceAll(".", "\\.")}$`));
});

test("the release branch's latest build downloads with its progress in megabytes, then offers a restart", async () => {
  // A window of its own: the one above already has an update waiting, and one install at a time is the rule.
  const other = makeHome();
  const server = await feedServer();
  let second;
  try {
    const binary = installedCopy(other);
    const releaseKeys = minisignKeys(join(other.dir, "release-keys"));
    server.set(FEED, { status: 204 });
    const build = `${running}+release.7.0123456789ab`;
    // Big enough to be caught midway: random bytes do not compress.
    const pkg = updatePackage(other.dir, build, releaseKeys, { "Resources/padding.bin": randomBytes(12_000_000) });
    const total = (pkg.bytes.length / 1e6).toFixed(1);
    const packagePath = `/velmora/downloads/desktop/release/${pkg.file.split("/").pop()}`;
    server.set(packagePath, { status: 200, body: pkg.bytes, holdAfter: 5_000_000 });
    server.set("/velmora/downloads/desktop/release/latest.json", { status: 200, body: feedJson(build, server.url(packagePath), pkg.signature) });
    second = await launchInstalled(other, binary, server, { VELMORA_TEST_RELEASE_PUBKEY: releaseKeys.pubkey });

    await openSettings(second);
    await second.press("Install", { within: "#staff", label: false });
    const row = `document.querySelector("#staff [role=group][aria-label='Latest release-branch build']")`;
    // Caught where the server stops: every byte before it has reached the page.
    const caught = await second.waitFor(
      `const r = ${row}; const b = r?.querySelector("[role=progressbar]");
       return b?.getAttribute("aria-valuenow") === "5000000" && {
         text: r.querySelector(".settings-row-help p").textContent, bar: [b.getAttribute("aria-label"), b.getAttribute("aria-valuemax")] };`,
    );
    assert.deepEqual(caught, { text: `Downloading velmora ${build}: 5.0 of ${total} MB`, bar: ["Download", String(pkg.bytes.length)] });
    assert.equal((await second.run(`return ${row}.querySelector("button").textContent;`)).ok, "Installing…");
    await second.shots("staff-release-downloading", { scrollTo: "#staff", still: true });
    server.release();

    await second.waitText("the build installed", `#staff [role=group][aria-label='Latest release-branch build'] .settings-row-help p`, `velmora ${build} is installed. Restart to use it.`);
    assert.equal((await second.run(`return ${row}.querySelector("button").textContent;`)).ok, "Restart");
  } finally {
    if (second) await second.close();
    await endStandins(other);
    other.remove();
    await server.close();
  }
});
