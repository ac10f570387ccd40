import { describe, expect, it } from "vitest";
import {
  askCoverage,
  durationText,
  globMatch,
  limitsText,
  presetTitle,
  rulePolicyText,
  savedLastsText,
  ruleConflicts,
  rulesOverlap,
  savedScopeOptions,
  scopeAllowed,
  scopeOptions,
  specificTarget,
  splitDuration,
  targetCovers,
  type PermissionRule,
} from ".";

describe("globMatch", () => {
  it.each([
    ["src/*.ts", "src/a/b.ts", true],
    ["src/*.ts", "src/a.tsx", false],
    ["a?c", "abc", true],
    ["a?c", "ac", false],
    ["file[0-9].txt", "file7.txt", true],
    ["file[0-9].txt", "filex.txt", false],
    ["file[!0-9].txt", "filex.txt", true],
    ["[]]", "]", true],
    ["docs/[draft", "docs/[draft", true],
    ["docs/[draft", "docs/d", false],
    ["**", "", true],
    ["A*", "abc", false],
    ["x*y*z", "xaaybbz", true],
    ["x*y*z", "xaaybb", false],
    ["é?", "éñ", true],
  ])("%s against %s is %s", (pattern, text, want) => {
    expect(globMatch(pattern, text)).toBe(want);
  });

  it("stays fast on a star-heavy pattern that cannot match", () => {
    const text = "a".repeat(5000);
    const started = performance.now();
    expect(globMatch("*a*a*a*a*a*a*a*a*b", text)).toBe(false);
    // A backtracking matcher takes minutes here; the bound is loose enough for a loaded machine.
    expect(performance.now() - started).toBeLessThan(1000);
  });
});

describe("targetCovers", () => {
  it.each([
    ["bash", "npm run *", "npm run", true],
    ["bash", "npm run *", "npm run build", true],
    ["bash", "npm run *", "npm   run  test --watch", true],
    ["bash", "npm run *", "npm runner", false],
    ["bash", "git *", "git", true],
    ["read", "src/*", "src/a/b.ts", true],
    ["read", "src/a.ts", "src/a.ts", true],
    ["read", "*", "anything at all", true],
    ["push", "* → main @ origin", "feat → main @ origin, fix → main @ origin", true],
    ["push", "* → main @ origin", "feat → main @ origin, fix → dev @ origin", false],
  ])("%s %s covers %s: %s", (kind, pattern, target, want) => {
    expect(targetCovers(kind, pattern, target)).toBe(want);
  });
});

describe("durations and limits", () => {
  it.each([
    [60, "1 hour"],
    [90, "90 minutes"],
    [2880, "2 days"],
    [1, "1 minute"],
  ])("durationText(%i) is %s", (minutes, text) => expect(durationText(minutes)).toBe(text));

  it("splits a duration into its largest whole unit", () => {
    expect(splitDuration(90)).toEqual({ value: 90, unit: "minutes" });
    expect(splitDuration(120)).toEqual({ value: 2, unit: "hours" });
    expect(splitDuration(2880)).toEqual({ value: 2, unit: "days" });
  });

  it.each([
    [{ life: "time", minutes: 120, max_scope: "remote" }, "Approvals last up to 2 hours · All branches on this remote"],
    [{ life: "session", max_scope: "src/**" }, "Approvals last for the session · within src/**"],
    [{ life: "once", max_scope: "src/**" }, "Approvals are never saved"],
    [{ life: "forever", max_scope: "**" }, "Approvals last until revoked"],
    [null, "Approvals last until revoked"],
  ])("limitsText(%j)", (limits, text) => expect(limitsText(limits)).toBe(text));
});

describe("policy texts", () => {
  const base = { id: "r", kind: "bash", match: "npm", match_type: "prefix" };
  it.each([
    [{ ...base, decision: "deny", expired: true }, "Expired: no longer applies"],
    [{ ...base, decision: "deny" }, "No approvals"],
    [{ ...base, decision: "allow" }, "Until this rule changes"],
    [{ ...base, decision: "ask", limits: { life: "once" } }, "Approvals are never saved"],
    [{ ...base, decision: "ask" }, "Approvals last until revoked"],
  ])("rulePolicyText(%j)", (rule, text) => expect(rulePolicyText(rule)).toBe(text));

  it("dates a timed allow rule and a timed saved action", () => {
    const at = 1_800_000_000;
    expect(rulePolicyText({ ...base, decision: "allow", expires: at })).toMatch(/^Until .+\d\d.+\d\d/);
    const saved = { id: "s", kind: "bash", pattern: "npm *", decision: "allow", scope: "general", level: null };
    expect(savedLastsText({ ...saved, life: "time", minutes: 120, expires: at })).toMatch(/^2 hours · until /);
    expect(savedLastsText({ ...saved, life: "time" })).toBe("Timed");
    expect(savedLastsText({ ...saved, life: "session" })).toBe("This session");
    expect(savedLastsText({ ...saved, expired: true, life: "session" })).toBe("Expired");
    expect(savedLastsText(saved)).toBe("Until deleted");
  });

  it.each([
    ["strict", "Strict"],
    ["", "Custom"],
    [null, "Custom"],
  ])("presetTitle(%j) is %s", (name, title) => expect(presetTitle(name)).toBe(title));
});

describe("scopes", () => {
  it("offers a file, its top folder and the repository", () => {
    expect(scopeOptions("read", "src/app/main.ts").map((o) => [o.value, o.pattern, o.label])).toEqual([
      ["exact", "src/app/main.ts", "This file only · src/app/main.ts"],
      ["general", "src/**", "Everything under src/**"],
      ["repository", "**", "Any file in the repository"],
    ]);
    const [exact, general] = scopeOptions("read", "main.ts");
    expect([general.pattern, general.label]).toEqual([exact.pattern, exact.label]);
  });

  it.each([
    ["bash", "npm  run build --x", ["npm  run build --x", "npm run *", "*"]],
    ["mcp", "mcp__github__create_issue", ["mcp__github__create_issue", "mcp__github__*", "mcp__*"]],
    ["mcp", "local_tool", ["local_tool", "mcp__*"]],
    ["fetch", "https://docs.rs/tokio/latest", ["https://docs.rs/tokio/latest", "https://docs.rs/*", "*"]],
    ["fetch", "ftp.example", ["ftp.example", "ftp.example", "*"]],
    ["push", "feat → main @ origin", ["feat → main @ origin", "* → main @ origin", "* → * @ origin", "* → * @ *", "* → * @ *"]],
    ["push", "feat", ["feat", "* → * @ *", "* → * @ *", "* → * @ *", "* → * @ *"]],
    ["lint", "x", ["x", "*"]],
  ])("%s %s offers %j", (kind, pattern, patterns) => {
    expect(scopeOptions(kind, pattern).map((o) => o.pattern)).toEqual(patterns);
  });

  it.each([
    [{ pattern: "* → * @ origin", level: "remote" }, { max_scope: "destination" }, false],
    [{ pattern: "* → main @ origin", level: "destination" }, { max_scope: "destination" }, true],
    [{ pattern: "* → * @ origin", level: "remote" }, { max_scope: "feature/*" }, true],
    [{ pattern: "src/**", level: null }, { max_scope: "src/**" }, true],
    [{ pattern: "**", level: null }, { max_scope: "src/**" }, false],
    [{ pattern: "**", level: null }, { max_scope: "**" }, true],
    [{ pattern: "**", level: null }, null, true],
  ])("scope %j under %j allowed: %s", (scope, limits, want) => expect(scopeAllowed(scope, limits)).toBe(want));

  it("counts the requests a grant resumes across groups of one repository and kind", () => {
    const groups = [
      { repo: "/r", kind: "bash", items: [{ exact: "npm test", agent_id: "a" }, { exact: "npm run x", agent_id: "b" }] },
      { repo: "/r", kind: "bash", items: [{ exact: "npm test --watch", agent_id: "a" }] },
      { repo: "/other", kind: "bash", items: [{ exact: "npm test", agent_id: "c" }] },
      { repo: "/r", kind: "read", items: [{ exact: "npm test", agent_id: "d" }] },
    ];
    const covered = askCoverage(groups, groups[0], { pattern: "npm test *" });
    expect(covered.map((r) => r.exact)).toEqual(["npm test", "npm test --watch"]);
  });

  it("puts a saved action's own scope first when no offered scope matches it", () => {
    const list = savedScopeOptions({ kind: "read", pattern: "src/lib/**", scope: "general", level: null });
    expect(list.map((o) => [o.value, o.label])).toEqual([
      ["general", "Current · src/lib/**"],
      ["repository", "Any file in the repository"],
    ]);
    const same = savedScopeOptions({ kind: "read", pattern: "src/a.ts", scope: "exact", level: null });
    expect(same.map((o) => o.value)).toEqual(["exact", "general", "repository"]);
  });

  it.each([
    [{ kind: "read", pattern: "src/**" }, "lib/x", "Enter a target inside src/**."],
    [{ kind: "read", pattern: "src/**" }, "   ", "Enter a target."],
    [{ kind: "fetch", pattern: "https://a.io/*" }, "a.io/x", "Enter a URL starting with http:// or https://."],
    [{ kind: "read", pattern: "src/**" }, " src/deep/* ", null],
  ])("specificTarget(%j, %j)", (saved, text, error) => {
    const r = specificTarget(saved, text);
    if (error === null) expect(r).toEqual({ ok: true, value: { value: "exact", pattern: "src/deep/*", label: "Specific target · src/deep/*", level: null } });
    else expect(r).toEqual({ ok: false, error });
  });
});

describe("rule overlap", () => {
  const rule = (match_type: string, match: string, extra: Partial<PermissionRule> = {}): PermissionRule => ({
    id: `${match_type}:${match}`,
    kind: "bash",
    match,
    match_type,
    decision: "allow",
    ...extra,
  });

  it.each([
    [rule("exact", "npm test"), rule("prefix", "npm"), "yes"],
    [rule("exact", "npm test"), rule("exact", "npm tests"), "no"],
    [rule("exact", "src/a.ts"), rule("glob", "src/*.ts"), "yes"],
    [rule("glob", "src/*.ts"), rule("glob", "lib/*"), "no"],
    [rule("glob", "src/*.ts"), rule("glob", "src/a*"), "unknown"],
    [rule("glob", "docs/**"), rule("glob", "docs/*"), "yes"],
    [rule("glob", "***"), rule("exact", "anything"), "yes"],
    [rule("push", "* → main @ origin"), rule("push", "* → main @ origin"), "yes"],
    [rule("push", "* → main @ origin"), rule("push", "* → * @ origin"), "unknown"],
    [rule("push", "x"), rule("exact", "x"), "no"],
    [rule("exact", "x"), rule("exact", "x", { kind: "read" }), "no"],
  ])("%j and %j: %s", (a, b, want) => {
    expect(rulesOverlap(a, b)).toBe(want);
    expect(rulesOverlap(b, a)).toBe(want);
  });

  it("lists live rules of another decision that may meet the same requests", () => {
    const mine = rule("prefix", "npm", { id: "r1", decision: "allow" });
    const rules = [
      mine,
      rule("exact", "npm test", { id: "r2", decision: "deny" }),
      rule("glob", "npm*x", { id: "r3", decision: "ask" }),
      rule("exact", "npm ci", { id: "r4", decision: "allow" }),
      rule("exact", "npm i", { id: "r5", decision: "deny", expired: true }),
      rule("exact", "yarn", { id: "r6", decision: "deny" }),
    ];
    expect(ruleConflicts(mine, rules).map((c) => [c.rule.id, c.certain])).toEqual([
      ["r2", true],
      ["r3", false],
    ]);
  });
});
