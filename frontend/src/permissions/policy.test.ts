import { describe, expect, it } from "vitest";
import {
  askRateText,
  capabilityGroups,
  conflictReview,
  groupView,
  restoreBody,
  ruleBody,
  ruleFormError,
  ruleShown,
  savedUpdateBody,
  subMarker,
  type RuleForm,
} from "./policy";
import { ruleConflicts, savedScopeOptions, specificTarget } from "./targets";
import type { PermissionRule, SavedAction } from "./vocabulary";
import { changeAction } from "./RuleEditor";
import { activityEntries } from "./PermissionsSection";

const rule = (over: Partial<PermissionRule>): PermissionRule => ({
  id: "r",
  kind: "bash",
  match: "npm",
  match_type: "prefix",
  decision: "ask",
  source: "user",
  ...over,
});

describe("ask rate line", () => {
  it.each([
    [null, "The ask rate is not available right now."],
    [{ days: 7, decisions: 0, asks: 0, ask_rate: 0, causes: [] }, "No requests in the last 7 days."],
    [{ days: 7, decisions: 12, asks: 0, ask_rate: 0, causes: [] }, "No asks in the last 7 days. Your agents ran uninterrupted."],
    [
      { days: 7, decisions: 40, asks: 6, ask_rate: 0.15, causes: [{ reason: "unmatched bash" }, { reason: "push" }] },
      "6 asks in the last 7 days (15% of 40 requests); most from unmatched bash.",
    ],
    [{ days: 30, decisions: 3, asks: 1, ask_rate: 1 / 3, causes: [] }, "1 ask in the last 30 days (33% of 3 requests)."],
  ])("%j", (report, text) => {
    expect(askRateText(report)).toBe(text);
  });
});

describe("capability groups", () => {
  const shell = capabilityGroups.find((g) => g.id === "shell")!;

  it("a group the policy does not list follows the unmatched decision and every sub inherits", () => {
    const v = groupView(shell, { groups: [{ name: "files", baseline: "allow", subcategories: { read: "deny" } }], unmatched: "deny" });
    expect(v.baseline).toBe("deny");
    expect(Object.values(v.levels)).toEqual(shell.subs.map(() => "inherit"));
    expect(v.overrides).toBe(0);
  });

  it("a sub pinned to the group's level counts as an override and says so", () => {
    const v = groupView(shell, { groups: [{ name: "shell", baseline: "ask", subcategories: { install: "ask", destructive: "deny" } }], unmatched: "allow" });
    expect(v.overrides).toBe(2);
    expect(subMarker(shell, v.levels.install, v.baseline)).toBe("Pinned to Ask (same as group)");
    expect(subMarker(shell, v.levels.destructive, v.baseline)).toBe("Overrides Shell: Ask → Deny");
    expect(subMarker(shell, v.levels.readonly, v.baseline)).toBe("Inherits Ask");
  });
});

describe("rule filters", () => {
  const rules = [
    rule({ id: "a", decision: "deny", kind: "bash", match: "rm -rf", match_type: "prefix", describe: "rm -rf…" }),
    rule({ id: "b", decision: "deny", kind: "read", match: ".env", match_type: "glob", describe: ".env", source: "preset" }),
    rule({ id: "c", decision: "allow", kind: "bash", match: "git status", match_type: "exact", describe: "git status" }),
    rule({ id: "d", decision: "ask", kind: "fetch", match: "https://*", match_type: "glob", label: "Blocked sites review" }),
  ];
  const none = { search: "", capability: "", decision: "", source: "" };
  it.each([
    [{ search: "  BLOCKED " }, ["a", "b", "d"]],
    [{ capability: "git" }, ["c"]],
    [{ capability: "shell" }, ["a"]],
    [{ source: "preset" }, ["b"]],
    [{ decision: "deny", capability: "files" }, ["b"]],
  ])("%j", (f, ids) => {
    expect(rules.filter((r) => ruleShown(r, { ...none, ...f })).map((r) => r.id)).toEqual(ids);
  });
});

const form = (over: Partial<RuleForm>): RuleForm => ({
  action: "bash",
  matchType: "exact",
  target: "npm test",
  name: "",
  decision: "ask",
  maxScope: "",
  life: "session",
  approvalAmount: 30,
  approvalUnit: "minutes",
  timed: false,
  ruleAmount: 1,
  ruleUnit: "hours",
  ...over,
});

describe("rule form", () => {
  it.each([
    [{ target: "   " }, "Choose a target: the files, command, URL or tool this rule covers."],
    [{ action: "push", matchType: "push", target: "* -> @default" }, "A push rule's target is “source → destination”, for example * → @default."],
    [{ life: "time", approvalAmount: 0 }, "Choose a positive duration."],
    [{ decision: "allow", timed: true, ruleAmount: -2 }, "Choose a positive duration."],
    [{ decision: "allow", timed: false, ruleAmount: 0 }, null],
    [{ action: "push", matchType: "push", target: "* → @default" }, null],
  ])("%j", (over, error) => {
    expect(ruleFormError(form(over))).toBe(error);
  });

  it.each([
    ["ask with a duration", form({ life: "time", approvalAmount: 2, approvalUnit: "hours", maxScope: " src/** ", name: " tests " }), {
      kind: "bash", match: "npm test", match_type: "exact", decision: "ask", label: "tests", limits: { life: "time", minutes: 120, max_scope: "src/**" },
    }],
    ["push sends kind bash", form({ action: "push", matchType: "push", target: "* → @default", maxScope: "destination", life: "forever" }), {
      kind: "bash", match: "* → @default", match_type: "push", decision: "ask", label: "", limits: { life: "forever", max_scope: "destination" },
    }],
    ["timed allow", form({ decision: "allow", timed: true, ruleAmount: 2, ruleUnit: "days" }), {
      kind: "bash", match: "npm test", match_type: "exact", decision: "allow", label: "", limits: null, minutes: 2880,
    }],
    ["untimed allow clears the expiry", form({ decision: "allow" }), {
      kind: "bash", match: "npm test", match_type: "exact", decision: "allow", label: "", limits: null, expires: null,
    }],
  ])("%s", (_, f, body) => {
    expect(ruleBody(f)).toEqual(body);
  });

  it("leaving push for read empties the target and a level as maximum scope", () => {
    const next = changeAction(form({ action: "push", matchType: "push", target: "main", maxScope: "remote" }), "read");
    expect(next).toMatchObject({ action: "read", matchType: "exact", target: "", maxScope: "" });
    expect(changeAction(form({ matchType: "glob", target: "src/**", maxScope: "src" }), "read")).toMatchObject({ matchType: "glob", target: "src/**", maxScope: "src" });
  });
});

describe("restoreBody", () => {
  it("keeps a future expiry and drops a past one", () => {
    const base = rule({ label: "npm", limits: { life: "session" }, exclusions: [{ kind: "bash", match: "npm publish", match_type: "prefix" }] });
    expect(restoreBody({ ...base, expires: 900 }, 1000)).toEqual({ kind: "bash", match: "npm", match_type: "prefix", decision: "ask", label: "npm", limits: { life: "session" } });
    expect(restoreBody({ ...base, expires: 1100 }, 1000)).toMatchObject({ expires: 1100 });
  });
});

describe("conflict review", () => {
  it.each([
    ["certain: exact allow under a prefix ask", rule({ id: "", match: "npm test", match_type: "exact", decision: "allow" }), rule({ id: "x" }), "1 conflict found", "ask", true],
    ["possible: two globs", rule({ id: "", kind: "read", match: "src/*.ts", match_type: "glob", decision: "allow" }), rule({ id: "x", kind: "read", match: "src/a*", match_type: "glob", decision: "deny" }), "1 possible overlap found", "deny", false],
    ["built-in less strict side cannot take an exception", rule({ id: "", match: "git status", match_type: "git-readonly", decision: "allow" }), rule({ id: "x", match: "git status", match_type: "git-readonly", decision: "deny" }), "1 conflict found", "deny", false],
  ])("%s", (_, mine, other, tag, strictest, auto) => {
    const conflicts = ruleConflicts(mine, [other]);
    expect(conflictReview(mine, conflicts)).toEqual({ tag, strictest, autoResolvable: auto });
  });

  it("a rule saved unchanged does not conflict with itself", () => {
    const r = rule({ id: "same" });
    expect(ruleConflicts(r, [r, rule({ id: "other", decision: "ask" })])).toEqual([]);
  });
});

describe("savedUpdateBody", () => {
  const saved: SavedAction = {
    id: "s1",
    kind: "read",
    pattern: "src/**",
    decision: "allow",
    scope: "folder",
    level: null,
    request: { repo_root: "/srv/app" },
    life: "forever",
  };
  const same = savedScopeOptions(saved).find((o) => o.pattern === "src/**")!;
  const fetch: SavedAction = { ...saved, kind: "fetch", pattern: "https://docs.example.com/*", scope: "general" };
  const fetchOptions = savedScopeOptions(fetch);
  const all = fetchOptions.find((o) => o.value === "all")!;
  const site = fetchOptions.find((o) => o.value === "general")!;

  it.each([
    ["widening a repository-bound action to all sends repo null", { ...fetch, repo: "/srv/app" }, all, { repo: null }],
    ["narrowing back from all takes the request's repository", { ...fetch, scope: "all", pattern: "*" }, site, { repo: "/srv/app" }],
  ])("%s", (_, s, option, expected) => {
    expect(savedUpdateBody(s, option, "allow", "forever", 30)).toMatchObject(expected);
  });

  it("keeping the scope sends no repo, and minutes only for a timed life", () => {
    const body = savedUpdateBody({ ...saved, repo: "/srv/app" }, same, "deny", "forever", 30);
    expect(body).not.toHaveProperty("repo");
    expect(body).toMatchObject({ pattern: "src/**", decision: "deny", minutes: null, note: same.label });
    expect(savedUpdateBody(saved, same, "allow", "time", 90)).toMatchObject({ life: "time", minutes: 90 });
  });

  it("a specific target inside the scope saves as exact; one outside is refused", () => {
    expect(specificTarget(saved, "lib/x")).toEqual({ ok: false, error: "Enter a target inside src/**." });
    const inside = specificTarget(saved, "src/x");
    if (!inside.ok) throw new Error(inside.error);
    expect(savedUpdateBody(saved, inside.value, "allow", "forever", null)).toMatchObject({ pattern: "src/x", scope: "exact", note: "Specific target · src/x" });
  });
});

describe("activity", () => {
  it("merges this visit's log with rules and saved actions, newest first, ties in log order", () => {
    const entries = activityEntries(
      {
        rules: [rule({ id: "p", source: "preset", created: 50 }), rule({ id: "l", source: "learned", created: 20, describe: "npm…" }), rule({ id: "z", created: 0 })],
        saved: [{ id: "s", kind: "fetch", pattern: "https://x/*", decision: "deny", scope: "all", level: null, created: 30 }],
      },
      [{ kind: "Policy", what: "Unmatched actions changed", detail: "Ask me", at: 30 }],
    );
    expect(entries.map((e) => e.what)).toEqual(["Unmatched actions changed", "Denial saved", "Rule learned from your approvals"]);
    expect(entries[2].detail).toBe("Run commands · npm… · Ask for approval");
  });
});
