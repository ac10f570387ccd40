// Two releases cut with tools/release: the older is installed into a temporary prefix, the newer is offered
// by a feed on 127.0.0.1, and in the real window the older checks, downloads a large package with flat
// memory, installs the newer and restarts into it, with About's licences there before and after.
//
// Both releases come from one build folder (build-test/release by default, kept between runs): the second
// release only recompiles what its version touches, so the test costs one full build the first time.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readlinkSync, writeSync } from "node:fs";
import { randomFillSync } from "node:crypto";
import { join } from "node:path";
import {
  feedJson,
  feedServer,
  finish,
  launch,
  makeHome,
  minisignKeys,
  minisignSign,
  peakMemory,
  platformKey,
  processesOf,
  releaseComment,
  root,
  standinEnv,
  until,
} from "./harness.mjs";

const FEED = "/velmora/downloads/desktop/latest.json";
const OLDER = "0.3.0";
const NEWER = "0.4.0";
const LICENCES = ["LICENSE", "SCHEDULE-A", "THIRD_PARTY_NOTICES.txt"];

let home;
let feed;
let app;
let pid;
let prefix;
let release;

function cut(version, keys) {
  const out = join(home.dir, "releases", version);
  execFileSync(
    join(root, "tools/release"),
    ["--version", version, "--key", keys.secret, "--pubkey", join(home.dir, "keys/update.pub"), "--feed", feed.url(FEED),
     "--out", out, "--build-dir", process.env.VELMORA_RELEASE_BUILD ?? join(root, "build-test/release"),
     "--", "-DVELMORA_AUTOMATION=ON", "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"],
    {
      stdio: ["ignore", process.env.VELMORA_E2E_VERBOSE ? "inherit" : "ignore", "inherit"],
      env: { ...process.env, CCACHE_BASEDIR: root, CCACHE_NOHASHDIR: "1" },
    },
  );
  const file = `velmora-${version}-${platformKey()}.tar.gz`;
  return { package: join(out, file), path: `/velmora/downloads/desktop/${file}`, feed: readFileSync(join(out, "feed/latest.json"), "utf8") };
}

before(async () => {
  home = makeHome();
  const keys = minisignKeys(join(home.dir, "keys"));
  feed = await feedServer();
  feed.set(FEED, { status: 204 });
  release = { older: cut(OLDER, keys), newer: cut(NEWER, keys) };
  // The newer release's feed points at its package on this server.
  assert.equal(JSON.parse(release.newer.feed).platforms[platformKey()].url, feed.url(release.newer.path));

  prefix = join(home.dir, "opt/velmora");
  mkdirSync(prefix, { recursive: true });
  execFileSync("tar", ["-xzf", release.older.package, "-C", prefix]);
  app = await launch(standinEnv(home), { binary: join(prefix, "bin/velmora-app") });
  [pid] = processesOf(join(prefix, "bin/velmora-app"));
  assert.ok(pid, "the installed application runs");
  // A large package that is not a velmora tree, validly signed as the newer release: its download runs to
  // the end and only the install refuses it.
  const large = join(home.dir, "large.tar.gz");
  const fd = openSync(large, "w");
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < 256; i++) writeSync(fd, randomFillSync(block));
  closeSync(fd);
  release.large = { file: large, signature: minisignSign(keys, large, releaseComment(NEWER)) };
});

after(async () => {
  await finish(app, home);
  await feed?.close();
});

// The native About service as the page reads it.
async function about() {
  const r = await app.invoke("about_read");
  assert.ok(r.ok, r.err);
  return { version: r.ok.version, files: r.ok.files.map((f) => [f.name, f.text]) };
}

const licences = LICENCES.map((name) => [name, readFileSync(join(root, "resources", name), "utf8")]);

async function openSettings() {
  await app.waitFor("return !!document.querySelector('main .screen > *');");
  await app.navigate({ screen: "settings" });
  await app.waitFor("return document.querySelector('main .screen')?.dataset.screen === 'settings';");
}

test("the older release checks, downloads a large package in flat memory, installs the newer and restarts into it", async () => {
  assert.deepEqual(await about(), { version: OLDER, files: licences });
  await until("the check at launch", () => feed.requests().includes(FEED));

  // 256 MiB that must not pass through memory.
  feed.set("/large.tar.gz", { status: 200, file: release.large.file });
  feed.set(FEED, { status: 200, body: feedJson(NEWER, feed.url("/large.tar.gz"), release.large.signature) });
  await openSettings();
  const before = peakMemory(pid);
  await app.press("Check now", { within: "#about", label: false });
  const refused = await app.waitFor(`return document.querySelector("#about [role=alert]")?.textContent;`);
  assert.match(refused, /the update package is damaged/);
  assert.ok(feed.requests().includes("/large.tar.gz"));
  const afterLarge = peakMemory(pid);
  console.log(`peak memory of the app: ${before} KiB before the 256 MiB download, ${afterLarge} KiB after`);
  assert.ok(afterLarge - before < 64 * 1024, `the peak grew by ${afterLarge - before} KiB during a 256 MiB download`);

  // The newer release, as tools/release wrote its feed.
  feed.set(release.newer.path, { status: 200, file: release.newer.package });
  feed.set(FEED, { status: 200, body: release.newer.feed });
  await app.press("Check now", { within: "#about", label: false });
  await app.waitFor(`return [...document.querySelectorAll("#about button")].some((b) => b.textContent === "Restart to update");`);
  assert.equal(execFileSync(join(prefix, "bin/velmora-app"), ["--version"], { encoding: "utf8" }), `velmora ${NEWER}\n`);
  // The running process's own file is gone with the old tree; what it found at start-up still serves.
  assert.match(readlinkSync(`/proc/${pid}/exe`), / \(deleted\)$/);
  assert.deepEqual(await about(), { version: OLDER, files: licences });

  // Restart: the same process starts the installed program by its path.
  // The click's answer may never come: the window it went to is gone.
  await app.press("Restart to update", { within: "#about", label: false }).catch(() => {});
  await until("the restart into the newer release", () => {
    try {
      return readlinkSync(`/proc/${pid}/exe`) === join(prefix, "bin/velmora-app");
    } catch {
      return false;
    }
  });
  // The web driver's session ended with the old program; a new one reads the newer release.
  await app.close();
  if (processesOf(join(prefix, "bin/velmora-app")).includes(pid)) process.kill(pid, "SIGTERM");
  await until("the restarted window to close", () => !processesOf(join(prefix, "bin/velmora-app")).includes(pid));
  app = await launch(standinEnv(home), { binary: join(prefix, "bin/velmora-app") });
  assert.deepEqual(await about(), { version: NEWER, files: licences });
  await openSettings();
  const row = await app.waitFor(
    `const r = document.querySelector("#about .settings-row-label"); return r && r.textContent;`,
  );
  assert.equal(row, `Version ${NEWER}`);
  assert.ok(!existsSync(join(home.dir, "opt", `.velmora.update-${pid}`)), "no staging folder is left");
});
