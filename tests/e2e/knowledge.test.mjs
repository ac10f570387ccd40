// The knowledge screen in the real window against the stand-in engine: reached from the sidebar, a search
// sent once after a burst of typing, a decision on a topic already decided that replaces the old one when
// asked, a folder added by a job that the test holds open, a failed re-index, and the empty introduction
// of a repository without knowledge. Screenshots of each state in both themes at both window sizes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { control, finish, launch, makeHome, seedState, standinEnv, until } from "./harness.mjs";

const REPO = "/srv/projects/velmora-desktop";
const EMPTY = "/srv/projects/fresh-start";
const now = Math.floor(Date.now() / 1000);
const DAY = 86400;

const decision = (id, topic, body, extra = {}) => ({ id, repo: REPO, topic, body, status: "accepted", created_at: now - 3 * DAY, scope: [], ...extra });
const DECISIONS = [
  decision("abcdef01", "storage", "Use SQLite for the cache.", { rationale: "One file to back up, no server to run.", scope: ["src/db/**"] }),
  decision("0badc0de", "error handling", "Errors are values: return them, never throw across a module boundary.", {
    rationale: "Every caller sees what can fail, and the tests can make each failure happen.",
    scope: ["src/daemon/**", "src/updates/**", "src/setup/installer/steps/with/a/rather/long/path/**"],
  }),
  decision("1234abcd", "commit messages", "Plain sentences about the change, no prefixes.", { created_at: now - 40 }),
  decision("feedf00d", "front-end state", "One store; screens read it through hooks and never keep a second copy of engine data.", {
    status: "proposed",
    rationale: "Two copies drift apart and the page shows both.",
    scope: ["frontend/src/**"],
  }),
  decision("c0ffee00", "dependencies", "Prefer a well-kept library over code of our own for anything it already does well.", { created_at: now - 200 * DAY }),
];
const source = (id, scope, extra = {}) => ({ id, repo: REPO, kind: "folder", scope, quarantined: false, docs: 12, added_at: now - 9 * DAY, ...extra });
const SOURCES = [
  source("k1", "/home/ana/notes/", { visibility: "private", docs: 1 }),
  source("k2", "/home/ana/work/velmora/design-documents-and-architecture-decision-records-for-every-release/", {
    visibility: "shared",
    quarantined: true,
    docs: 214,
    retention_days: 90,
  }),
  { id: "k3", repo: REPO, kind: "confluence", scope: "ENG/Runbooks", quarantined: false, credential_name: "CONFLUENCE_TOKEN", docs: 0 },
];
const hit = (chunk, title, heading, text, extra = {}) => ({ repo: REPO, chunk_id: chunk, title, external_id: `${chunk}.md`, heading_path: heading, text, ...extra });
const HITS = [
  hit("c1", "Runbook: deploys", "Rollback › Before you start", "A rollback plan is written before every deploy.\nIt names the last good build.\nIt names who decides.\nIt says how long the rollback takes.\nAnd what is lost.", {
    updated: "2 weeks ago",
    updated_at: now - 14 * DAY,
    url: "https://wiki.example.com/eng/runbooks/deploys/rollback-before-you-start-with-a-very-long-address-that-does-not-fit",
  }),
  hit("c2", "", "Cache", "The old rollback plan: restore the cache from last night's copy.", { updated_at: now - 200 * DAY }),
  hit("c3", "Design notes", "", "Unrelated passage about fonts."),
];

let home;
let app;
let notesDir;

before(async () => {
  home = makeHome();
  notesDir = join(home.dir, "Design notes");
  mkdirSync(join(notesDir, "adr"), { recursive: true });
  for (const f of ["architecture.md", "adr/0001-sqlite.md", "logo.png"]) writeFileSync(join(notesDir, f), "# notes\n");
  const state = seedState(home, {
    repos: [
      { repo_root: REPO, name: "velmora-desktop" },
      { repo_root: EMPTY, name: "fresh-start" },
    ],
    kb_decisions: DECISIONS,
    kb_sources: SOURCES,
    kb_hits: HITS,
    kb_told: ["fix-login", "tidy-cache"],
  });
  app = await launch(standinEnv(home, { VELMORA_STANDIN_STATE: state }));
});

after(() => finish(app, home));

// ---- driving the page ---------------------------------------------------------------------------------

const SCREEN = "main section[aria-label=Knowledge]";
const press = (name, within = SCREEN) => app.press(name, { within });
const log = async () => (await control(home, "GET", "/_control/log")).body;
const jobs = (settings) => control(home, "PUT", "/_control/kb/jobs", settings);
const texts = (css) => app.run("return [...document.querySelectorAll(a[0])].map((e) => e.textContent.trim());", css).then((r) => r.ok);
const waitFor = (what, css, probe) => until(what, async () => probe(await texts(css)));

async function openKnowledge() {
  await app.waitFor("return !!document.querySelector('main .screen > *');");
  await press("Knowledge", "aside[aria-label=Sidebar] nav[aria-label=Pages]");
  await app.waitFor("return document.querySelector('main .screen')?.dataset.screen === 'knowledge';");
}

// ---- the tests -----------------------------------------------------------------------------------------

test("the sidebar's Knowledge row opens the screen with the repository's decisions and documents", async () => {
  await openKnowledge();
  await app.waitText("the decision count", `${SCREEN} #kn-decisions + .kn-count`, "5 in force");
  await app.waitText("the folder count", `${SCREEN} #kn-documents + .kn-count`, "3 folders");
  assert.deepEqual((await texts(`${SCREEN} .kn-source-name`)), ["notes", "design-documents-and-architecture-decision-records-for-every-release", "ENG/Runbooks"]);
  assert.deepEqual(await texts(`${SCREEN} .kn-source .note-small`), [
    "1 document indexed · added 9d ago",
    "214 documents indexed · added 9d ago · kept 90 days",
    "Not indexed yet · uses key CONFLUENCE_TOKEN",
  ]);
  await app.shots("knowledge");
  await app.shots("knowledge-documents", { scrollTo: `${SCREEN} #kn-documents` });
});

test("a burst of typing sends one search with the whole text, and the hits are listed as agents get them", async () => {
  await openKnowledge();
  await control(home, "DELETE", "/_control/log");
  await app.typeBurst(`${SCREEN} input[aria-label="Search knowledge"]`, "  rollback plan");
  await app.waitText("the hits", `${SCREEN} #kn-hits + .kn-count`, "the best 2 passages, as agents get them");
  const searches = (await log()).filter((e) => e.path.startsWith("/v1/kb/search"));
  assert.deepEqual(
    searches.map((e) => new URL(e.path, "http://x").searchParams.get("q")),
    ["rollback plan"],
  );
  assert.deepEqual(await texts(`${SCREEN} .kn-hit-title`), ["Runbook: deploys › Rollback › Before you start", "c2.md › Cache"]);
  assert.deepEqual(await texts(`${SCREEN} .kn-hit .kn-warn`), ["not updated in 180 days"]);
  // the decisions are filtered in the page: only the one whose body holds the words
  await app.waitText("the filtered count", `${SCREEN} #kn-decisions + .kn-count`, "0 of 5 match");
  await app.shots("knowledge-search", { scrollTo: SCREEN });

  await control(home, "POST", "/_control/rules", { path: "/v1/kb/search", prefix: true, mode: "status", status: 500, body: { error: { code: "internal", message: "the index is locked" } } });
  await app.typeBurst(`${SCREEN} input[aria-label="Search knowledge"]`, "s");
  await app.waitText("the failed search", `${SCREEN} .kn-section .alert`, "Could not search the documents: the index is locked.");
  await app.shots("knowledge-search-failed", { scrollTo: SCREEN });
  await control(home, "DELETE", "/_control/rules");
  await app.run(
    `const f = document.querySelector(a[0]);
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(f, "");
     f.dispatchEvent(new Event("input", { bubbles: true }));`,
    `${SCREEN} input[aria-label="Search knowledge"]`,
  );
  await app.waitFor("return !document.getElementById('kn-hits');");
});

test("recording on a decided topic offers to replace the old decision, which records with supersedes", async () => {
  await openKnowledge();
  await press("Record a decision");
  const form = `${SCREEN} form[aria-label="Record a decision"]`;
  await app.typeInto(`${form} input[placeholder=storage]`, "storage");
  await app.typeInto(`${form} textarea[aria-label=Decision]`, "Use Postgres for the cache.");
  await app.typeInto(`${form} input[aria-label=Paths]`, "src/db/**");
  await press("Record", form);
  await app.waitText("the conflict", `${form} .alert span`, /\(abcdef01\)/);
  await app.shots("knowledge-conflict", { scrollTo: form });
  await control(home, "DELETE", "/_control/log");
  await press("Replace abcdef01", form);
  await app.waitText("the notice", `${SCREEN} .kn-notice`, "Recorded and told fix-login, tidy-cache.");
  const posts = (await log()).filter((e) => e.method === "POST" && e.path === "/v1/decisions");
  assert.deepEqual(posts.map((e) => e.body), [
    { repo: REPO, topic: "storage", decision: "Use Postgres for the cache.", paths: ["src/db/**"], supersedes: "abcdef01" },
  ]);
  await waitFor("the old decision to leave", `${SCREEN} .kn-decision .kn-body`, (bodies) =>
    bodies.includes("Use Postgres for the cache.") && !bodies.includes("Use SQLite for the cache."),
  );
});

test("adding a folder shows its job until it ends, then the folder with its documents", async () => {
  await openKnowledge();
  await jobs({ hold: true });
  await press("Add folder");
  const form = `${SCREEN} form[aria-label="Add a folder"]`;
  await app.typeInto(`${form} input[aria-label="Folder path"]`, notesDir);
  await press("Add", form);
  const busy = `Adding ${notesDir}…`;
  await app.waitText("the pending job", `${SCREEN} .kn-job`, busy);
  await app.waitFor("return !document.querySelector(a[0]);", {}, form);
  await app.shots("knowledge-adding", { scrollTo: `${SCREEN} #kn-documents`, still: true });
  // held: every reload since still shows the job and not the folder
  assert.deepEqual(await texts(`${SCREEN} .kn-job`), [busy]);
  assert.ok(!(await texts(`${SCREEN} .kn-source-name`)).includes("Design notes"));

  await jobs({ hold: false });
  assert.equal((await control(home, "POST", "/_control/kb/release")).body.released, 1);
  await waitFor("the folder", `${SCREEN} .kn-source-name`, (names) => names.includes("Design notes"));
  // a reload already on its way can show the folder a moment before the job's end reaches the page
  await waitFor("the job's end", `${SCREEN} .kn-job`, (lines) => lines.length === 0);
  const row = await app.run(
    "return [...document.querySelectorAll(a[0])].find((r) => r.querySelector('.kn-source-name').textContent === 'Design notes').querySelector('.note-small').textContent;",
    `${SCREEN} .kn-source`,
  );
  assert.match(row.ok, /^2 documents indexed · added just now$/);
});

test("a re-index that fails without a reason says so under its label", async () => {
  await openKnowledge();
  await jobs({ fail: true });
  try {
    await press("Re-index notes");
    await app.waitText("the failure", `${SCREEN} .kn-section[aria-labelledby=kn-documents] > .alert`, "Re-indexing notes didn't finish: the engine gave no reason");
    await app.shots("knowledge-reindex-failed", { scrollTo: `${SCREEN} #kn-documents` });
  } finally {
    await jobs({ fail: null });
  }
});

test("a repository without knowledge shows the introduction, which gives way to a form", async () => {
  await openKnowledge();
  await app.chooseOption(`${SCREEN} select[aria-label=Repo]`, EMPTY);
  await app.waitText("the introduction", `${SCREEN} #kn-intro`, "Nothing here yet");
  assert.equal(await app.text(`${SCREEN} input[aria-label="Search knowledge"]`), null);
  await app.shots("knowledge-empty");
  await press("Add folder");
  await app.waitFor("return !!document.querySelector(a[0]) && !document.getElementById('kn-intro');", {}, `${SCREEN} form[aria-label="Add a folder"]`);
  await app.shots("knowledge-add-form", { scrollTo: `${SCREEN} #kn-documents` });
});

test("a failed load keeps the lists shown and offers Retry", async () => {
  await openKnowledge();
  await app.chooseOption(`${SCREEN} select[aria-label=Repo]`, REPO);
  await app.waitText("the decisions", `${SCREEN} #kn-decisions + .kn-count`, /in force$/);
  await control(home, "POST", "/_control/rules", { path: "/v1/decisions", method: "GET", mode: "status", status: 503, body: { error: { code: "busy", message: "the knowledge store is being migrated" } } });
  try {
    // any engine event reloads the screen
    await control(home, "POST", "/_control/events", { kind: "session.edited", repo: REPO });
    await app.waitText("the load error", `${SCREEN} > .alert span`, "Could not load knowledge: the knowledge store is being migrated.");
    assert.ok((await texts(`${SCREEN} .kn-decision`)).length > 0);
    await app.shots("knowledge-load-failed");
  } finally {
    await control(home, "DELETE", "/_control/rules");
  }
  await press("Retry");
  await app.waitFor("return !document.querySelector(a[0]);", {}, `${SCREEN} > .alert`);
});
