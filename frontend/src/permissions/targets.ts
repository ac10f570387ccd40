// How a rule or scope pattern covers a concrete target, which approval scopes a target offers, and when two
// rules can meet the same request. These decide only what the page offers, counts and warns about: the
// engine stays the judge of every request.

import { globMatch } from "./glob";
import { isApprovalLevel, levelRank, type ApprovalLimits, type PermissionRule, type SavedAction, type ScopeOption } from "./vocabulary";

const words = (text: string): string[] => text.trim().split(/\s+/).filter((w) => w !== "");

export function targetCovers(kind: string, pattern: string, target: string): boolean {
  if (pattern === "*" || pattern === "**") return true;
  if (kind === "bash" && pattern.endsWith(" *")) {
    const want = words(pattern.slice(0, -2));
    const got = words(target);
    return got.length >= want.length && want.every((w, i) => got[i] === w);
  }
  if (kind === "push") return target.split(", ").every((one) => globMatch(pattern, one));
  return target === pattern || globMatch(pattern, target);
}

export function scopeAllowed(scope: Pick<ScopeOption, "pattern" | "level">, limits: ApprovalLimits | null | undefined): boolean {
  const max = limits?.max_scope;
  if (!max) return true;
  if (scope.level) {
    if (!isApprovalLevel(max)) return true;
    return levelRank(scope.level) <= levelRank(max);
  }
  if (max === "*" || max === "**") return true;
  return scope.pattern.startsWith(max.replace(/\*+$/, ""));
}

export interface CoverableRequest {
  exact: string;
  agent_id: string;
}
export interface CoverableGroup<R extends CoverableRequest = CoverableRequest> {
  repo: string;
  kind: string;
  items: R[];
}

/** The waiting requests, over every group of the same repository and kind, that a grant on the scope resumes. */
export function askCoverage<R extends CoverableRequest>(
  groups: readonly CoverableGroup<R>[],
  group: Pick<CoverableGroup, "repo" | "kind">,
  scope: Pick<ScopeOption, "pattern">,
): R[] {
  const covered: R[] = [];
  for (const g of groups) {
    if (g.repo !== group.repo || g.kind !== group.kind) continue;
    for (const request of g.items) if (targetCovers(group.kind, scope.pattern, request.exact)) covered.push(request);
  }
  return covered;
}

const opt = (value: string, pattern: string, label: string, level: string | null = null): ScopeOption => ({
  value,
  pattern,
  label,
  level,
});

function pushParts(pattern: string): { src: string; dst: string; remote: string } {
  const arrow = pattern.indexOf(" → ");
  const src = (arrow < 0 ? pattern : pattern.slice(0, arrow)).trim() || "*";
  const rest = arrow < 0 ? "" : pattern.slice(arrow + 3);
  const at = rest.indexOf(" @ ");
  const dst = (at < 0 ? rest : rest.slice(0, at)).trim() || "*";
  const remote = (at < 0 ? "" : rest.slice(at + 3)).trim() || "*";
  return { src, dst, remote };
}

function urlOrigin(pattern: string): string | null {
  const m = /^https?:\/\//.exec(pattern);
  if (!m) return null;
  const slash = pattern.indexOf("/", m[0].length);
  return slash < 0 ? pattern : pattern.slice(0, slash);
}

/** The scopes offered for a target, narrowest first. */
export function scopeOptions(kind: string, pattern: string): ScopeOption[] {
  switch (kind) {
    case "push": {
      const { src, dst, remote } = pushParts(pattern);
      return [
        opt("exact", pattern, `This push only · ${src} into ${dst} on ${remote}`, "branch"),
        opt("general", `* → ${dst} @ ${remote}`, `Into ${dst} from any branch on ${remote}`, "destination"),
        opt("remote", `* → * @ ${remote}`, `All branches on ${remote}`, "remote"),
        opt("repository", "* → * @ *", "All pushes in this repository", "repository"),
        opt("all", "* → * @ *", "All pushes in every repository", "all"),
      ];
    }
    case "read":
    case "write":
    case "edit": {
      const exact = opt("exact", pattern, `This file only · ${pattern}`);
      const slash = pattern.indexOf("/");
      const top = slash < 0 ? "" : pattern.slice(0, slash);
      const general =
        slash < 0 || top === "" || /[*?[\]]/.test(top)
          ? { ...exact, value: "general" }
          : opt("general", `${top}/**`, `Everything under ${top}/**`);
      return [exact, general, opt("repository", "**", "Any file in the repository")];
    }
    case "bash": {
      const lead = words(pattern).slice(0, 2).join(" ");
      return [
        opt("exact", pattern, `This command only · ${pattern}`),
        opt("general", `${lead} *`, `Commands starting with ${lead}`),
        opt("repository", "*", "Any command in the repository"),
      ];
    }
    case "mcp": {
      const out = [opt("general", pattern, `This tool · ${pattern}`)];
      if (pattern.startsWith("mcp__")) {
        const rest = pattern.slice(5);
        const end = rest.indexOf("__");
        const server = end < 0 ? rest : rest.slice(0, end);
        out.push(opt("server", `mcp__${server}__*`, `Every ${server} tool`));
      }
      out.push(opt("all", "mcp__*", "Every MCP tool"));
      return out;
    }
    case "fetch": {
      const exact = opt("exact", pattern, `This URL only · ${pattern}`);
      const origin = urlOrigin(pattern);
      const general = origin === null ? { ...exact, value: "general" } : opt("general", `${origin}/*`, `Everything on ${origin}`);
      return [exact, general, opt("all", "*", "Any URL")];
    }
    default:
      return [opt("exact", pattern, `This only · ${pattern}`), opt("all", "*", `Every ${kind} request`)];
  }
}

/** The scopes for editing a saved action, its current one first when no offered scope is the same. */
export function savedScopeOptions(saved: Pick<SavedAction, "kind" | "pattern" | "scope" | "level">): ScopeOption[] {
  const seen = new Set<string>();
  const list = scopeOptions(saved.kind, saved.pattern).filter((o) => {
    if (o.value === "exact" && saved.scope !== "exact") return false;
    if (seen.has(o.value)) return false;
    seen.add(o.value);
    return true;
  });
  if (list.some((o) => o.value === saved.scope && o.pattern === saved.pattern)) return list;
  const current = opt(saved.scope, saved.pattern, `Current · ${saved.pattern}`, saved.level ?? null);
  return [current, ...list.filter((o) => o.value !== saved.scope)];
}

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

/** A narrower target the user typed for a saved action, or why it is refused. */
export function specificTarget(saved: Pick<SavedAction, "kind" | "pattern">, text: string): Checked<ScopeOption> {
  const target = text.trim();
  if (target === "") return { ok: false, error: "Enter a target." };
  if (saved.kind === "fetch" && !/^https?:\/\//.test(target)) {
    return { ok: false, error: "Enter a URL starting with http:// or https://." };
  }
  if (target !== saved.pattern && !targetCovers(saved.kind, saved.pattern, target.replace(/\*+$/, "x"))) {
    return { ok: false, error: `Enter a target inside ${saved.pattern}.` };
  }
  return { ok: true, value: opt("exact", target, `Specific target · ${target}`) };
}

export type Overlap = "yes" | "no" | "unknown";

type RuleShape = Pick<PermissionRule, "kind" | "match" | "match_type">;

const PLAIN_TYPES = new Set(["exact", "prefix", "glob"]);
const WILDCARD = /[*?[\]]/;

function head(rule: RuleShape): string {
  if (rule.match_type === "prefix") return rule.match;
  const at = rule.match.search(WILDCARD);
  return at < 0 ? rule.match : rule.match.slice(0, at);
}

function openEnded(rule: RuleShape): boolean {
  if (rule.match_type === "prefix") return true;
  const h = head(rule);
  return /^\**$/.test(rule.match.slice(h.length)) && rule.match.length > h.length;
}

/** Whether two rules can match one request: "yes", "no", or "unknown" when the page cannot tell. */
export function rulesOverlap(a: RuleShape, b: RuleShape): Overlap {
  if (a.kind !== b.kind) return "no";
  if (!PLAIN_TYPES.has(a.match_type) || !PLAIN_TYPES.has(b.match_type)) {
    if (a.match_type !== b.match_type) return "no";
    return a.match === b.match ? "yes" : "unknown";
  }
  const allStars = (r: RuleShape) => r.match_type === "glob" && /^\*+$/.test(r.match);
  if (allStars(a) || allStars(b)) return "yes";
  if (a.match_type === "exact" && b.match_type === "exact") return a.match === b.match ? "yes" : "no";
  if (a.match_type === "exact" || b.match_type === "exact") {
    const [exact, other] = a.match_type === "exact" ? [a, b] : [b, a];
    if (other.match_type === "prefix") return exact.match.startsWith(other.match) ? "yes" : "no";
    return globMatch(other.match, exact.match) ? "yes" : "no";
  }
  const ha = head(a);
  const hb = head(b);
  if (!ha.startsWith(hb) && !hb.startsWith(ha)) return "no";
  return openEnded(a) && openEnded(b) ? "yes" : "unknown";
}

export interface RuleConflict {
  rule: PermissionRule;
  certain: boolean;
}

/** The other live rules with another decision that may match the same requests as this one. */
export function ruleConflicts(rule: PermissionRule, rules: readonly PermissionRule[]): RuleConflict[] {
  const out: RuleConflict[] = [];
  for (const other of rules) {
    if (other.id === rule.id || other.expired || other.decision === rule.decision) continue;
    const overlap = rulesOverlap(rule, other);
    if (overlap !== "no") out.push({ rule: other, certain: overlap === "yes" });
  }
  return out;
}
