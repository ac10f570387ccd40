// The inbox in the real window against the stand-in engine: held permission asks and their decisions,
// answers on the cards (one per item however often it is clicked, none for an item that changed),
// prompts that belong to an agent's own window, the Codex hook fix, the way to a session, the empty
// inbox, and screenshots of it all in both themes at the usual and the smallest window size.
import { test, after, before } from "node:test";
import assert from "node:assert/strict";
import { control, finish, launch, makeHome, seedState, standinEnv, until } from "./harness.mjs";

const now = Math.floor(Date.now() / 1000);
const REPO = "/srv/shop";
const LONG_BRANCH = "fix/payments-retry-when-the-gateway-times-out-during-a-partial-capture";

const bash = (exact) => [
  { value: "exact", pattern: exact, label: `This command only · ${exact}`, level: null },
  { value: "general", pattern: "npm test *", label: "Commands starting with npm test", level: null },
  { value: "repository", pattern: "*", label: "Any command in the repository", level: null },
];
const ASKS = [
  {
    key: "ask-npm-test",
    title: "Allow running npm test?",
    kind: "bash",
    repo: REPO,
    items: [
      { agent_id: "w-api", request_id: "r-1", worker: "builder", exact: "npm test -- --runInBand", summary: "runs the unit tests", waiting_since: now - 400, reason: "the shell/dev-tools baseline is ask", root_id: "sup-1" },
      { agent_id: "w-pay", request_id: "r-2", exact: "npm test", summary: "runs the unit tests again", waiting_since: now - 90, reason: "the shell/dev-tools baseline is ask", root_id: "sup-1" },
    ],
    scopes: bash("npm test -- --runInBand"),
    general: bash("npm test -- --runInBand")[1],
    limits: null,
    modes: ["deny", "once", "session", "timed", "forever"],
    rule: null,
    blocked: false,
  },
  {
    key: "ask-config",
    title: "Allow reading config/production.yaml?",
    kind: "read",
    repo: REPO,
    items: [{ agent_id: "w-api", request_id: "r-3", worker: "builder", exact: "config/production.yaml", summary: "reads the production settings", waiting_since: now - 30, reason: "outside the worktree", root_id: "sup-1" }],
    scopes: [
      { value: "exact", pattern: "config/production.yaml", label: "This file only · config/production.yaml", level: null },
      { value: "general", pattern: "config/**", label: "Everything under config/**", level: null },
    ],
    general: { value: "general", pattern: "config/**", label: "Everything under config/**", level: null },
    limits: { life: "time", minutes: 60, max_scope: "config/**" },
    modes: ["deny", "once", "timed"],
    rule: "rule-7",
    blocked: false,
  },
];

const PLAN = {
  kind: "plan",
  agent_id: "w-api",
  workspace_id: "shop/api",
  repo: REPO,
  reason: "plan ready",
  detail:
    "1. Move the retry policy into payments/retry.ts and give it a ceiling of five attempts with jittered backoff\n2. Record each attempt in the ledger so a partial capture can be resumed instead of charged twice\n3. Add tests for gateway time-outs, duplicate webhooks and a capture that lands after the order was cancelled",
};
const CHECKS = { kind: "proposed_checks", agent_id: "w-pay", workspace_id: "shop/pay", repo: REPO, reason: "checks", detail: "npm test\n\nnpm run lint -- --max-warnings=0" };
const INBOX = [
  PLAN,
  {
    kind: "permission",
    agent_id: "w-pay",
    workspace_id: "shop/pay",
    repo: REPO,
    reason: "asks in its terminal",
    permission: {
      request_id: "p-9",
      wording: "╭──────────────────────────────╮\n│ Bash command                 │\nDo you want to run this command?\n$ rm -rf node_modules/.cache && npm ci --prefer-offline\n╰──────────────────────────────╯",
      terminal: "Claude Code asks this in its own window; answer it there.",
      choices: [{ choice: "allow_once", label: "Yes", rule: null }],
    },
  },
  { kind: "permission", agent_id: "w-api", workspace_id: "shop/api", repo: REPO, reason: "held", permission: { request_id: "r-1", via: "hook", target: "npm test -- --runInBand", tool: "Bash", choices: [{ choice: "deny", label: "No" }] } },
  CHECKS,
  {
    kind: "question",
    agent_id: "w-pay",
    workspace_id: "shop/pay",
    repo: REPO,
    reason: "question",
    detail: "The gateway's sandbox answers <b>202 Accepted</b> for captures that later fail; should the retry treat 202 as success and wait for the webhook, or poll the capture endpoint until it settles (which costs one request a second per order for up to two minutes)?",
  },
  { kind: "merge_failed", agent_id: "w-pay", workspace_id: "shop/pay", repo: REPO, reason: "Merge into main failed: conflict in payments/gateway.ts and payments/retry.ts after the ledger rename landed on main" },
  { kind: "setup", fix: "codex_hook_trust", reason: "Codex no longer trusts velmora's permission hook" },
  { kind: "credentials", agent_id: "w-api", workspace_id: "shop/api", repo: REPO, reason: "signed out", detail: "agy says the token expired", action: { path: "/v1/providers/codex/login" } },
  { kind: "org_notice", notice_id: "notice-1", reason: "Quarterly access review due Friday", detail: "security team" },
  { kind: "login", reason: "cloud sign-in expired" },
];
const STATE = {
  repos: [{ repo_root: REPO, name: "shop" }],
  sessions: { [REPO]: [{ id: "sup-1", name: "Checkout rework", goal: "make checkout survive gateway time-outs", status: "running" }] },
  workspaces: [
    {
      id: "shop/main",
      repo_root: REPO,
      branch: "main",
      agents: [{ id: "sup-1", parent_id: null, status: "idle", provider: "claude" }],
    },
    { id: "shop/api", repo_root: REPO, branch: "feat/api-retries", agents: [{ id: "w-api", parent_id: "sup-1", profile: "builder", status: "waiting", provider: "codex" }] },
    { id: "shop/pay", repo_root: REPO, branch: LONG_BRANCH, agents: [{ id: "w-pay", parent_id: "sup-1", status: "waiting", provider: "claude" }] },
  ],
  alive: { "sup-1": true, "w-api": true, "w-pay": true },
  inbox: INBOX,
  asks: ASKS,
};

let app;
let home;
before(async () => {
  home = makeHome();
  const file = seedState(home, STATE);
  app = await launch(standinEnv(home, { VELMORA_STANDIN_STATE: file }));
});
after(() => finish(app, home));

const standin = async (method, path, body) => (await control(home, method, path, body)).body;
const posts = async (path) => (await standin("GET", "/_control/log")).filter((e) => e.method === "POST" && e.path === path);

// As a user gets there: the sidebar's "Inbox" entry.
const GO_INBOX = `
  const entry = [...document.querySelectorAll("aside[aria-label=Sidebar] button")].find((b) => b.textContent.trim().startsWith("Inbox"));
  entry?.click();
  return !!entry;`;

const card = (name) => `[...document.querySelectorAll("article")].find((a) => a.getAttribute("aria-label") === ${JSON.stringify(name)})`;
const text = async (script) => (await app.run(script)).ok;

async function openInbox() {
  await app.waitFor(GO_INBOX);
  await app.waitFor(`return document.querySelector("[data-screen=inbox] h1")?.textContent === "Inbox";`);
}

// A closed disclosure may hold more than fits: it shows only its summary.
const shots = (name, prepare) => app.shots(`inbox-${name}`, { prepare, skip: "details:not([open])" });

test("the inbox shows held asks first, then each session's items, and hides requests an ask holds", async () => {
  await openInbox();
  const notice = await app.waitFor(`return document.querySelector(".stall-notice")?.textContent;`);
  assert.equal(notice, "●2 workers waiting · 3 requests in 2 itemsReview all");
  const focused = await text(`[...document.querySelectorAll(".stall-notice button")].find((b) => b.textContent === "Review all").click();
    return document.activeElement?.getAttribute("aria-label");`);
  assert.equal(focused, "Allow running npm test?");
  const lede = await text(`return document.querySelector(".page-lede").textContent;`);
  assert.match(lede, /^11 waiting across 1 session\./);
  const sections = await text(`return [...document.querySelectorAll(".inbox-group")].map((s) => s.getAttribute("aria-label"));`);
  assert.deepEqual(sections, ["Checkout rework", "Setup", "Your org"]);
  // The held request shows once, as an ask, not again as a card.
  const names = await text(`return [...document.querySelectorAll(".inbox-group article")].map((a) => a.getAttribute("aria-label"));`);
  assert.deepEqual(names, ["Plan to approve", "payments retry when the gateway times out during a partial capture permission", "Proposed checks", "Question", "Merge failed", "Credentials", "Setup", "Org notice", "Cloud login"]);
  assert.equal(await text(`return ${card("Credentials")}.querySelector(".inbox-headline").textContent;`), "Codex needs a sign-in");
  // Agent text stays text.
  assert.equal(await text(`return document.querySelectorAll("article b").length;`), 0);
});

test("a prompt in an agent's own window offers no answer, only the way to it", async () => {
  const name = "payments retry when the gateway times out during a partial capture permission";
  const shown = await app.waitFor(`const c = ${card(name)}; return c && {
    banner: c.querySelector(".perm-window-banner span")?.textContent,
    buttons: [...c.querySelectorAll("button")].map((b) => b.textContent),
    code: c.querySelector(".perm-what code")?.textContent };`);
  assert.deepEqual(shown, {
    banner: "Answer in the agent’s window",
    buttons: ["Open payments retry when the gateway times out during a partial capture"],
    code: "rm -rf node_modules/.cache && npm ci --prefer-offline",
  });
});

test("screenshots: many kinds, long agent text, and the Allow menu open", async () => {
  const scroll = (to) => () => app.run(`document.activeElement?.blur(); const screen = document.querySelector("[data-screen=inbox]"); screen.scrollTop = ${to};`);
  await shots("queue", scroll("0"));
  await shots("cards", scroll(`document.querySelector("[aria-label='Checkout rework']").offsetTop - screen.offsetTop`));
  await shots("cards-end", scroll("screen.scrollHeight"));
  const openMenu = async () => {
    await app.run(`
      const more = document.querySelector("[aria-label='Allow running npm test?'] [aria-label='More ways to allow']");
      if (more.getAttribute("aria-expanded") !== "true") more.click();
      [...document.querySelectorAll("[role=menuitem]")].find((b) => b.textContent.startsWith("For 30 minutes"))?.click();
      document.querySelector("[aria-label='Allow running npm test?'] details").open = true;
      document.querySelector("[aria-label='Allow running npm test?']").scrollIntoView({ block: "start" });`);
    await app.waitFor(`return !!document.querySelector("[role=menu][aria-label=Allow]") && !!document.querySelector("[aria-label='Approval duration']");`);
  };
  await shots("allow-menu", openMenu);
  const entries = await text(`return [...document.querySelectorAll("[role=menuitem]")].map((b) => b.querySelector(".allow-entry-title").textContent);`);
  assert.deepEqual(entries, ["For this session", "For 30 minutes…", "Always for Shell › Dev tools", "Always allow this exact request"]);
  await app.run(`document.querySelector("[role=menu]").dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));`);
  await app.waitFor(`return !document.querySelector("[role=menu]");`);
});

test("Allow once resumes the request and says so", async () => {
  await app.run(`[...${card("Allow reading config/production.yaml?")}.querySelectorAll("button")].find((b) => b.textContent === "Allow once").click();`);
  const status = await app.waitFor(`return document.querySelector(".held-asks [role=status]")?.textContent;`);
  assert.equal(status, "Allowed once: config/production.yaml. The next request like it asks again. 1 request resumed (1 worker).");
  const state = await standin("GET", "/_control/state");
  assert.deepEqual(state.decisions.map((d) => [d.key, d.mode, d.requests.map((r) => r.request_id)]), [["ask-config", "once", ["r-3"]]]);
  await app.waitFor(`return !${card("Allow reading config/production.yaml?")};`);
  assert.equal(await text(`return document.querySelector(".stall-notice p").textContent;`), "2 workers waiting · 2 requests in 1 item");
});

test("Approve clicked twice posts one answer and the card goes", async () => {
  const path = "/v1/inbox/w-api/approve";
  await standin("POST", "/_control/rules", { path, method: "POST", mode: "hold" });
  await app.run(`const b = [...${card("Plan to approve")}.querySelectorAll("button")].find((x) => x.textContent === "Approve"); b.click(); b.click();`);
  await until("the held answer", async () => (await standin("GET", "/_control/held")).current === 1);
  assert.equal(await text(`return [...${card("Plan to approve")}.querySelectorAll("button")].find((x) => x.textContent === "Approve").disabled;`), true);
  await standin("DELETE", "/_control/rules");
  await standin("POST", "/_control/release", {});
  await app.waitFor(`return !${card("Plan to approve")};`);
  const sent = await posts(path);
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].body, { feedback: "" });
});

test("an item that changed before the click is not answered", async () => {
  // The click has to land after the store took the engine's change but before the screen drew it. The
  // change brings a new notice too, whose desktop notification asks for the permission to notify from
  // inside the store's update: that is the moment. (The shell object itself is frozen, rightly.)
  const armed = await app.run(`
    const accept = [...${card("Proposed checks")}.querySelectorAll("button")].find((b) => b.textContent === "Accept");
    const Real = window.Notification;
    window.Notification = {
      get permission() {
        if (accept && !window.__clicked) {
          window.__clicked = true;
          accept.click();
        }
        return Real ? Real.permission : "default";
      },
    };
    return !!accept;`);
  assert.deepEqual(armed, { ok: true });
  // The changed item and the new notice reach the engine in one step: a reload still on its way from the
  // test before could otherwise bring the change without the notice, and the card would be drawn afresh
  // before the click.
  const { inbox } = await standin("GET", "/_control/state");
  const changed = inbox.map((i) => (i.kind === "proposed_checks" ? { ...i, detail: "npm test -- --coverage" } : i));
  await standin("PATCH", "/_control/state", { inbox: [...changed, { kind: "org_notice", notice_id: "notice-2", reason: "Office closed Monday" }] });
  await standin("POST", "/_control/events", { kind: "inbox.changed" });
  const note = await app.waitFor(`return ${card("Proposed checks")}?.querySelector("[role=alert]")?.textContent;`);
  assert.equal(note, "This changed while you decided; have another look.");
  assert.equal(await text("return window.__clicked === true;"), true);
  assert.deepEqual(await posts("/v1/inbox/w-pay/accept"), []);
  // Drawn afresh, the card answers as usual.
  await app.run(`[...${card("Proposed checks")}.querySelectorAll("button")].find((b) => b.textContent === "Accept").click();`);
  await app.waitFor(`return !${card("Proposed checks")};`);
  assert.deepEqual((await posts("/v1/inbox/w-pay/accept")).map((e) => e.body), [{ allow_commands: false }]);
});

test("Fix runs the Codex hook job: a failure stays on the card, a success takes the item away", async () => {
  const fix = `[...${card("Setup")}.querySelectorAll("button")].find((b) => b.textContent.trim() === "Fix")`;
  await standin("PATCH", "/_control/state", { jobFailure: "~/.codex/config.toml is read-only" });
  await app.run(`${fix}.click();`);
  const failed = await app.waitFor(`return ${card("Setup")}?.querySelector("[role=alert]")?.textContent;`);
  assert.equal(failed, "~/.codex/config.toml is read-only");
  await app.waitFor(`return ${fix}.disabled === false;`);
  await standin("PATCH", "/_control/state", { jobFailure: null });
  await app.run(`${fix}.click();`);
  await app.waitFor(`return !${card("Setup")};`);
  assert.equal((await posts("/v1/setup/codex-hook")).length, 2);
});

test("Go to session › opens the item's session", async () => {
  await app.run(`[...${card("Question")}.querySelectorAll("button")].find((b) => b.textContent === "Go to session ›").click();`);
  await app.waitFor(`return !!document.querySelector("[data-screen=session]");`);
});

test("an empty inbox says nothing waits", async () => {
  await standin("PATCH", "/_control/state", { inbox: [], asks: [] });
  await standin("POST", "/_control/events", { kind: "inbox.changed" });
  await openInbox();
  const shown = await app.waitFor(`const clear = document.querySelector(".inbox-clear"); return clear && {
    lede: document.querySelector(".page-lede").textContent, title: clear.querySelector(".section-title").textContent };`);
  assert.deepEqual(shown, { lede: "Nothing waits on you.", title: "All clear" });
  await shots("empty");
});
