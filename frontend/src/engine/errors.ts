import { DaemonError, type DaemonClient, type EngineStatus, type Meta } from "./client";

export const commandWords = ["velmora", "uv", "npm", "brew", "claude", "codex", "agy", "opencode", "pip", "apt", "sudo"] as const;

export const providerKeys = ["claude", "codex", "antigravity", "opencode"] as const;

const HINT_WORD = "(?:run|with|see|start)";
const PAREN_HINT = new RegExp(`\\s*\\((?:or )?${HINT_WORD}\\s+\`[^\`]*\`[^)]*\\)`, "g");
const INLINE_HINT = new RegExp(`[:;,]?\\s+(?:or )?${HINT_WORD}\\s+\`[^\`]*\``, "g");
const COMMAND_TAIL = new RegExp(`:\\s*(?:${commandWords.join("|")})\\b[^.;]*$`);

/** The wording of an error text as the user sees it: command hints removed, one sentence with a full stop.
 *  Other back-quoted words stay, back-quotes and all: they are the sentence's names ("no `velmora` on
 *  PATH"), which `errorParts` marks as code. */
export function displayError(text: string): string {
  let s = text
    .replace(PAREN_HINT, "")
    .replace(INLINE_HINT, "")
    .replace(COMMAND_TAIL, "")
    .replace(/\s+([.,;:])/g, "$1")
    .replace(/\s{2,}/g, " ")
    .replace(/[:;,\s]+$/, "")
    .trim();
  if (s !== "" && !/[.!?]$/.test(s)) s += ".";
  return s;
}

/** A shown error text cut into plain runs and the back-quoted words (code), back-quotes removed. */
export function errorParts(text: string): { text: string; code: boolean }[] {
  const parts: { text: string; code: boolean }[] = [];
  const pattern = /`([^`]+)`/g;
  let at = 0;
  for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
    if (m.index > at) parts.push({ text: text.slice(at, m.index), code: false });
    parts.push({ text: m[1], code: true });
    at = m.index + m[0].length;
  }
  if (at < text.length) parts.push({ text: text.slice(at), code: false });
  return parts;
}

export type Compatibility = "ok" | "engine-too-old" | "app-too-old";

const MIN_MAJOR = 1;
const MIN_MINOR = 0;
const FIRST_INCOMPATIBLE_MAJOR = 2;

export function apiCompatibility(version: string | null | undefined): Compatibility {
  const m = /^(\d+)\.(\d+)$/.exec((version ?? "").trim());
  if (!m) return "engine-too-old";
  const major = Number(m[1]);
  const minor = Number(m[2]);
  if (major < MIN_MAJOR || (major === MIN_MAJOR && minor < MIN_MINOR)) return "engine-too-old";
  if (major >= FIRST_INCOMPATIBLE_MAJOR) return "app-too-old";
  return "ok";
}

const STATE_OF: Record<Compatibility, "ok" | "upgrade-engine" | "update-app"> = {
  ok: "ok",
  "engine-too-old": "upgrade-engine",
  "app-too-old": "update-app",
};

export async function checkEngine(client: DaemonClient): Promise<EngineStatus> {
  try {
    const meta = await client.meta();
    return { state: STATE_OF[apiCompatibility(meta?.api_version)], meta };
  } catch (e) {
    const message = e instanceof Error ? e.message : String(e);
    if (e instanceof DaemonError && e.code === "agent_caller") return { state: "refused", message };
    return { state: "unreachable", message };
  }
}

const TOO_OLD = "engine too old:";
const TOO_OLD_VERSION = "engine too old: velmora ";

/** The status behind the native link's "engine too old" error, or null for any other text. */
export function tooOldStatus(text: string): EngineStatus | null {
  if (!text.startsWith(TOO_OLD)) return null;
  let version = "(version unknown)";
  if (text.startsWith(TOO_OLD_VERSION)) {
    const m = /^(\S+) /.exec(text.slice(TOO_OLD_VERSION.length));
    if (m) version = m[1];
  }
  const meta: Meta = { api_version: "", engine_version: version, pid: 0, db_path: "", tmux: false, airgap: false };
  return { state: "upgrade-engine", meta };
}

/** Runs the operation again every interval for as long as the engine reports that it is still starting. */
export async function retryWhileStarting<T>(
  operation: () => Promise<T>,
  stillWanted: () => boolean = () => true,
  interval = 250,
): Promise<T> {
  for (;;) {
    try {
      return await operation();
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      if (!text.startsWith("engine starting:") || !stillWanted()) throw e;
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}
