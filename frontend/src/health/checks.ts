// The engine's health checks as the settings screen sorts and counts them.

export interface HealthCheck {
  name: string;
  level: string;
  detail: string;
}

export const UPDATE_CHECK = "velmora update";

// Sign-ins belong to the providers section, so a check about one is recognised by any of the names a
// provider goes by: its key, its label or its command.
const PROVIDER_NAMES: readonly (readonly [string, string, string])[] = [
  ["claude", "Claude Code", "claude"],
  ["codex", "Codex", "codex"],
  ["antigravity", "Google Antigravity", "agy"],
  ["opencode", "OpenCode", "opencode"],
];
const SIGN_IN_NAMES = new Set(PROVIDER_NAMES.flatMap(([key, label, command]) => [key, label.toLowerCase(), command]));
const SIGN_IN = / sign-in$/;

export type CheckClass = "update" | "signin" | "optional" | "main";

/** The update check comes first: it always needs attention, so neither a sign-in name nor an "only
 *  needed" detail may hide it. */
export function checkClass(check: HealthCheck): CheckClass {
  if (check.name === UPDATE_CHECK) return "update";
  if (SIGN_IN.test(check.name) && SIGN_IN_NAMES.has(check.name.replace(SIGN_IN, "").toLowerCase())) return "signin";
  if (check.level === "warn" && check.detail.includes("only needed")) return "optional";
  return "main";
}

export function readChecks(raw: unknown): HealthCheck[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((c): c is Record<string, unknown> => typeof c === "object" && c !== null)
    .map((c) => ({
      name: typeof c.name === "string" ? c.name : String(c.name ?? ""),
      level: typeof c.level === "string" ? c.level : "",
      detail: typeof c.detail === "string" ? c.detail : "",
    }));
}

export interface SortedChecks {
  /** In the engine's order, the update check among them. */
  main: HealthCheck[];
  optional: HealthCheck[];
  update: HealthCheck | null;
  attention: number;
}

export function sortChecks(checks: readonly HealthCheck[]): SortedChecks {
  const main: HealthCheck[] = [];
  const optional: HealthCheck[] = [];
  let update: HealthCheck | null = null;
  let failing = 0;
  for (const check of checks) {
    const kind = checkClass(check);
    if (kind === "signin") continue;
    if (kind === "optional") optional.push(check);
    else main.push(check);
    if (kind === "update") update ??= check;
    else if (kind === "main" && check.level !== "ok") failing++;
  }
  return { main, optional, update, attention: failing + (update ? 1 : 0) };
}

/** The level a row shows: the update check always reads as a warning, whatever the engine said. */
export function shownLevel(check: HealthCheck): string {
  return check.name === UPDATE_CHECK ? "warn" : check.level;
}

export function levelGlyph(level: string): { glyph: string; tone: "pass" | "warn" | "fail" | "neutral" } {
  switch (level) {
    case "ok":
      return { glyph: "✓", tone: "pass" };
    case "warn":
      return { glyph: "!", tone: "warn" };
    case "fail":
      return { glyph: "✗", tone: "fail" };
    default:
      return { glyph: "·", tone: "neutral" };
  }
}

export function attentionText(n: number): string {
  if (n === 0) return "Everything velmora needs is here.";
  if (n === 1) return "1 thing needs attention.";
  return `${n} things need attention.`;
}

export const CONNECTION_LABEL: Record<string, string> = {
  idle: "no engine",
  connecting: "connecting…",
  open: "connected",
  closed: "reconnecting…",
  unauthorized: "token refused",
};

export function connectionLabel(connection: string | undefined): string {
  return CONNECTION_LABEL[connection ?? ""] ?? "no engine";
}
