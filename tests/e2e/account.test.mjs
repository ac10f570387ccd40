// The account screen in the real window against the stand-in engine: the browser sign-in opens its
// address once through the desktop's opener (a fake xdg-open that records what it is asked to open),
// the org switch, the spend window that changes while an older answer is on its way, and the screen's
// errors. Screenshots of each state in both themes at the usual and the smallest window size.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { control, finish, fitsWidth, launch, makeHome, seedState, standinEnv, until } from "./harness.mjs";

const REPO = "/srv/projects/velmora-desktop";
const ADDRESS = "https://velmora.invalid/login/browser?session=7f3a9c2e4b1d&return=desktop";
const HELP = "https://velmora.invalid/help/signing-in-on-a-shared-computer";
const CODE_LINE = "Your one-time code: WDJB-MJHT";
const ORGS = [
  { id: "org-robin", name: "Robin Quartermaine-Abernethy", personal: true, role: "owner", current: true },
  { id: "org-northwind", name: "Northwind Platform Engineering and Developer Productivity Group", personal: false, role: "admin", current: false },
  { id: "org-7f3a9c2e", name: "", personal: false, role: null, current: false },
];

const now = Date.now() / 1000;
const costReport = (days, dollars, tokens, models) => ({ days, total: { dollars, tokens, free: 12_000, unknown: 3_400 }, by_model: models });
const COST = {
  7: costReport(7, 41.2, 612_000, { "sonnet-4-5": { dollars: 38.75, tokens: 540_000 }, "haiku-4-5": { dollars: 2.45, tokens: 72_000 } }),
  30: costReport(30, 1234.567, 18_460_000, {
    "claude-opus-4-1-20250805-with-a-very-long-model-identifier": { dollars: 980.1, tokens: 9_100_000 },
    "sonnet-4-5": { dollars: 230.4, tokens: 8_200_000 },
    "gpt-9-mini": { dollars: 24.067, tokens: 1_148_000 },
    "qwen3-coder (local)": { dollars: 0, tokens: 12_000 },
  }),
};
const USAGE = {
  providers: [
    {
      provider: "claude", known: true, limited: false, limited_until: null, updated_at: now - 240,
      windows: [
        { name: "5-hour", short: "5h", used: 104, minutes: 300, resets_at: now + 25 * 60 },
        { name: "Weekly", short: "7d", used: 83.4, minutes: 10080, resets_at: now + 3 * 86400 },
        { name: "Opus", short: "Opus", used: 91, minutes: 10080, resets_at: now + 3 * 86400 },
      ],
    },
    { provider: "codex", known: true, limited: true, limited_until: now + 20 * 60, updated_at: now - 60, windows: [] },
    { provider: "antigravity", known: false, limited: false, limited_until: null, updated_at: null, windows: [] },
    {
      provider: "native", known: true, limited: false, limited_until: null, updated_at: null,
      windows: [{ name: "Daily", short: "1d", used: -3, minutes: 1440, resets_at: null }],
    },
  ],
  near: [{ provider: "codex", reason: "limited", used: null, resets_at: now + 20 * 60 }],
};

let home;
let app;
let opened;

before(async () => {
  home = makeHome();
  opened = join(home.dir, "opened.txt");
  writeFileSync(opened, "");
  home.tool("xdg-open", `#!/bin/sh\nprintf '%s\\n' "$*" >> '${opened}'\n`);
  const state = seedState(home, {
    repos: [
      { repo_root: REPO, name: "velmora-desktop" },
      { repo_root: "/srv/projects/payments-gateway", name: "payments-gateway" },
    ],
    account: { signed_in: false, name: "Robin Quartermaine-Abernethy", org_id: "org-robin", role: "owner", orgs: ORGS },
    account_login_hold: true,
    account_login_lines: [ADDRESS, CODE_LINE, HELP],
    cost: COST,
    usage: USAGE,
    org: { bar: ["Northwind Platform Engineering: 2 of 40 seats left", "Single sign-on enforced"], notices: [] },
    inbox: [{ kind: "login", reason: "cloud sign-in expired", detail: "velmora's sign-in expired; sign in again to keep your org's settings" }],
  });
  app = await launch(standinEnv(home, { VELMORA_STANDIN_STATE: state }));
});

after(() => finish(app, home));

// ---- driving the page ---------------------------------------------------------------------------------

// Nothing sticks out of the window, and nothing makes the screen scroll sideways (a long name in a
// closed drop-down can, without sticking out).
async function fits(theme, w, h) {
  assert.deepEqual((await app.run(fitsWidth())).ok, [], `${theme} ${w}x${h}`);
  const main = (await app.run("const m = document.querySelector('main'); return [m.scrollWidth, m.clientWidth];")).ok;
  assert.ok(main[0] <= main[1], `${theme} ${w}x${h}: the screen scrolls sideways (${main})`);
}
const shots = (name, options = {}) => app.shots(`account-${name}`, { still: true, check: fits, ...options });
const log = async () => (await control(home, "GET", "/_control/log")).body;
const openedLines = () => readFileSync(opened, "utf8").split("\n").filter(Boolean);

// What the page asked the opener for since `from` lines: one more address opened through the same
// opener marks the end of the page's own asks.
async function openedSince(from) {
  const marker = `https://velmora.invalid/marker/${from}`;
  assert.deepEqual(await app.invoke("open_url", { url: marker }), { ok: null });
  await until("the marker", async () => openedLines().includes(marker));
  return openedLines().slice(from).filter((l) => l !== marker);
}
const untilText = (css, text) =>
  app.waitFor("return document.querySelector(a[0])?.textContent.includes(a[1]);", {}, css, text);
const report = "main [aria-label^='Spend in']";
const switchOrg = "main form[aria-label='Switch org'] button[type=submit]";
const disabled = (css) => app.run("return document.querySelector(a[0])?.disabled;", css).then((r) => r.ok);

// ---- the tests -----------------------------------------------------------------------------------------

test("the sidebar's Account row opens the signed-out screen with spend and usage", async () => {
  await app.press("Account", { within: "aside[aria-label=Sidebar] nav[aria-label=Pages]" });
  await app.waitText("the sign-in section", "main #acct-signin-title", "Not signed in");
  await untilText(report, "$1235");
  await untilText(report, "18.5M tokens in 30 days, 12k on free models, 3k at an unknown price");
  await untilText("main .acct-orgbar", "Northwind Platform Engineering: 2 of 40 seats left · Single sign-on enforced");
  await app.waitText("the limited provider", "main [aria-label=Codex] .acct-limit", /^Limit reached · available again in \d+ min \(\d+:\d\d[ap]m\)$/);
  const accountReads = (await log()).filter((e) => e.path.startsWith("/v1/account"));
  assert.ok(accountReads.length >= 1 && accountReads.every((e) => e.path === `/v1/account?repo=${encodeURIComponent(REPO)}`), JSON.stringify(accountReads.map((e) => e.path)));
  await shots("signed-out");
});

test("the sidebar's usage reading scrolls to the meters, full at 104% and empty at -3%", async () => {
  await app.press("Open Account › Usage", { within: "aside[aria-label=Sidebar]" });
  const meters = await app.waitFor(`
    const m = [...document.querySelectorAll("main [role=meter]")];
    return m.length === 3 && m.map((e) => [e.getAttribute("aria-label"), e.parentElement.textContent, e.firstElementChild.style.width]);`);
  assert.deepEqual(meters.map(([label, , width]) => [label, width]), [["5-hour window", "100%"], ["Weekly window", "83.4%"], ["Daily window", "0%"]]);
  assert.ok(meters[0][1].includes("104% used") && meters[2][1].includes("-3% used"), JSON.stringify(meters));
  // scrolled until the meters reach the top, or as far as the screen goes
  await app.waitFor(`
    const u = document.querySelector("main .acct-usage");
    let s = u.parentElement;
    while (s && !/auto|scroll/.test(getComputedStyle(s).overflowY)) s = s.parentElement;
    if (!s || s.scrollTop === 0) return false;
    const top = u.getBoundingClientRect().top - s.getBoundingClientRect().top;
    return Math.abs(top) < 40 || s.scrollTop + s.clientHeight >= s.scrollHeight - 1;`);
  await shots("usage", { scrollTo: "main .acct-usage" });
});

test("signing in with the browser opens the address once, shows the code, then the account", async () => {
  await app.press("Sign in with your browser");
  const box = "main [role=status][aria-label='Browser sign-in']";
  await untilText(box, "Finish signing in in your browser; this page follows along.");
  await untilText(box, CODE_LINE);
  await untilText(box, HELP);
  await until("the address opened", async () => openedLines().length >= 1);
  assert.equal(await app.text(`${box} .acct-line-strong`), CODE_LINE);
  await shots("signing-in", { scrollTo: "main .acct-screen" });

  assert.equal((await control(home, "POST", "/_control/account/login", {})).body.ended, 1);
  await app.waitText("the signed-in account", "main #acct-name", "Robin Quartermaine-Abernethy");
  assert.deepEqual(await openedSince(0), [ADDRESS]);
  const logins = (await log()).filter((e) => e.path === "/v1/account/login");
  assert.deepEqual(logins.map((e) => [e.method, e.body]), [["POST", { device: false }]]);
});

test("Switch org stays disabled on the current org and switches to another", async () => {
  await untilText("main .acct-kv", "org-robin (owner)");
  assert.equal(await disabled(switchOrg), true);
  const options = await app.run("return [...document.querySelectorAll('main select[aria-label=Org] option')].map((o) => o.textContent);");
  assert.deepEqual(options.ok, [
    "Robin Quartermaine-Abernethy · personal · owner (current)",
    "Northwind Platform Engineering and Developer Productivity Group · admin",
    "org-7f3a9c2e",
  ]);
  await shots("signed-in", { scrollTo: "main .acct-screen" });

  await app.click("main select[aria-label=Org] option[value='org-northwind']");
  await app.waitFor("return document.querySelector(a[0])?.disabled === false;", {}, switchOrg);
  await app.click("main select[aria-label=Org] option[value='org-robin']");
  await app.waitFor("return document.querySelector(a[0])?.disabled === true;", {}, switchOrg);
  await app.click("main select[aria-label=Org] option[value='org-northwind']");
  await app.press("Switch org");
  await untilText("main .acct-messages", "Now working under Northwind Platform Engineering and Developer Productivity Group.");
  await untilText("main .acct-kv", "org-northwind (admin)");
  assert.equal(await disabled(switchOrg), true);
  const switches = (await log()).filter((e) => e.path === "/v1/account/switch-org");
  assert.deepEqual(switches.map((e) => e.body), [{ org: "org-northwind" }]);
});

test("7 days chosen while the 30-day answer is held shows only the 7-day report", async () => {
  await app.press("90 days", { within: "main [role=group][aria-label=Days]" });
  await untilText(report, "in 90 days");
  const thirty = `/v1/cost?${new URLSearchParams({ repo: REPO, days: "30" })}`;
  await control(home, "POST", "/_control/rules", { path: thirty, mode: "hold", times: 1 });
  await app.press("30 days", { within: "main [role=group][aria-label=Days]" });
  await until("the held 30-day request", async () => (await control(home, "GET", "/_control/held")).body.current === 1);
  await untilText("main .acct-spend [role=status]", "Loading…");
  await app.press("7 days", { within: "main [role=group][aria-label=Days]" });
  await untilText(report, "612k tokens in 7 days");

  assert.equal((await control(home, "POST", "/_control/release", {})).body.released, 1);
  await until("the 30-day answer sent", async () => (await log()).some((e) => e.path === thirty && e.status === 200));
  // The late answer was on the wire before this request left, and comes back through the same relay: once
  // it is back and a frame has been drawn, whatever the page made of the late answer is on screen.
  const again = await app.invoke("daemon_request", { method: "GET", path: thirty });
  assert.ok(again.ok, JSON.stringify(again));
  await app.run("await new Promise((r) => requestAnimationFrame(() => setTimeout(r)));");
  assert.equal(await app.run(`return document.querySelectorAll("main [aria-label^='Spend in']").length;`).then((r) => r.ok), 1);
  assert.match(await app.text(report), /^\$41\.20612k tokens in 7 days/);
  assert.equal(await app.run("return document.querySelector(\"main [role=group][aria-label=Days] [aria-pressed=true]\").textContent;").then((r) => r.ok), "7 days");
});

test("failed loads show their alerts; the last account stays until Retry", async () => {
  await control(home, "POST", "/_control/rules", [
    { path: "/v1/account", mode: "status", status: 502, code: "cloud", message: "the velmora cloud did not answer in time" },
    { path: "/v1/cost", mode: "status", status: 500, code: "internal", message: "the cost ledger is locked by another process" },
  ]);
  await app.press("90 days", { within: "main [role=group][aria-label=Days]" });
  await untilText("main .acct-spend [role=alert]", "Could not load the cost report: the cost ledger is locked by another process.");
  await app.press("Sign out");
  await untilText("main .acct-messages", "Signed out of velmora.");
  await untilText("main [role=alert]", "Could not load the account: the velmora cloud did not answer in time.");
  assert.equal(await app.text("main #acct-name"), "Robin Quartermaine-Abernethy");
  await shots("errors", { scrollTo: "main .acct-screen" });

  await control(home, "DELETE", "/_control/rules");
  await app.press("Retry");
  await app.waitText("the sign-in section again", "main #acct-signin-title", "Not signed in");
  assert.equal(await app.text("main .acct-screen > [role=alert]"), null);
});

test("the inbox's Sign in to velmora opens the address once and says when it is done", async () => {
  const from = openedLines().length;
  await app.navigate({ screen: "inbox" });
  const card = "main article[aria-label='Cloud login']";
  await app.press("Sign in to velmora", { within: card });
  await untilText(`${card} [role=status]`, "Finish signing in in your browser; this follows along.");
  await until("the address opened", async () => openedLines().length > from);
  await shots("inbox-signin", { scrollTo: card });
  assert.equal((await control(home, "POST", "/_control/account/login", {})).body.ended, 1);
  await untilText(`${card} [role=status]`, "Signed in again.");
  assert.deepEqual(await openedSince(from), [ADDRESS]);
  const logins = (await log()).filter((e) => e.path === "/v1/account/login");
  assert.deepEqual(logins.map((e) => e.body), [{ device: false }, { device: false }]);
});
