// What an inbox item is, what identifies it across reloads, and how each kind reads on its card. The
// desktop notifications name items with the same key and title, so both come from here.

import type { InboxRecord } from "../engine/client";
import { agentProviderName } from "../providers/catalogue";

export interface PermissionChoice {
  choice: string;
  label: string;
  rule?: string | null;
}

export interface ItemPermission {
  request_id?: string | null;
  digest?: string | null;
  target?: string | null;
  tool?: string | null;
  wording?: string | null;
  via?: string | null;
  terminal?: string | null;
  choices?: PermissionChoice[] | null;
}

export interface InboxItem extends InboxRecord {
  kind: string;
  agent_id?: string | null;
  workspace_id?: string | null;
  notice_id?: string | null;
  fix?: string | null;
  reason?: string | null;
  detail?: string | null;
  action?: { path?: string | null; [field: string]: unknown } | null;
  permission?: ItemPermission | null;
}

export type InboxItemLike = Pick<InboxItem, "kind" | "agent_id" | "workspace_id" | "notice_id" | "fix" | "reason">;

export type Accent = "sap" | "branch" | "fail" | "notice";

interface KindInfo {
  title: string;
  tag: string;
  accent: Accent;
}

const KINDS: Record<string, KindInfo> = {
  waiting: { title: "Waiting for you", tag: "waiting", accent: "sap" },
  permission: { title: "Permission", tag: "permission", accent: "sap" },
  question: { title: "Question", tag: "question", accent: "branch" },
  plan: { title: "Plan to approve", tag: "plan", accent: "branch" },
  review: { title: "Branch to review", tag: "review", accent: "branch" },
  merge_failed: { title: "Merge failed", tag: "merge", accent: "sap" },
  proposed_checks: { title: "Proposed checks", tag: "checks", accent: "branch" },
  credentials: { title: "Credentials", tag: "login", accent: "fail" },
  login: { title: "Cloud login", tag: "login", accent: "fail" },
  org_notice: { title: "Org notice", tag: "notice", accent: "notice" },
  setup: { title: "Setup", tag: "setup", accent: "fail" },
};

function kindInfo(kind: string): KindInfo {
  return Object.hasOwn(KINDS, kind) ? KINDS[kind] : { title: kind, tag: kind, accent: "sap" };
}

export function inboxKindTitle(item: { kind: string }): string {
  return kindInfo(item.kind).title;
}
export const inboxKindTag = (item: { kind: string }): string => kindInfo(item.kind).tag;
export const inboxKindAccent = (item: { kind: string }): Accent => kindInfo(item.kind).accent;

/** The id an answer is posted under: the notice's id for an organisation notice, else the agent's. */
export function inboxItemId(item: InboxItemLike): string {
  return (item.kind === "org_notice" ? item.notice_id : item.agent_id) ?? "";
}

export function inboxItemKey(item: InboxItemLike): string {
  const id = item.kind === "setup" ? (item.fix ?? "") : inboxItemId(item);
  return `${item.kind}:${id}:${item.workspace_id ?? ""}`;
}

export interface KnownFix {
  button: string;
  help: string;
}

export const knownFixes: Readonly<Record<string, KnownFix>> = {
  codex_hook_trust: {
    button: "Fix",
    help: "Fix makes Codex trust velmora's permission hook again, so Codex workers' permission requests reach the Inbox instead of stopping their terminals.",
  },
};

export function knownFix(item: Pick<InboxItem, "kind" | "fix">): KnownFix | null {
  return item.kind === "setup" && item.fix && Object.hasOwn(knownFixes, item.fix) ? knownFixes[item.fix] : null;
}

export const PROVIDER_KEYS = ["claude", "codex", "antigravity", "opencode"] as const;

const known = (key: string | null | undefined): key is string => !!key && (PROVIDER_KEYS as readonly string[]).includes(key);
const LOGIN_PATH = /^(?:\/v1)?\/providers\/([^/]+)\/login$/;

/** The provider a sign-in item is about: its login path, else the first word of its detail, else its
 *  agent's provider (when `agentProvider` is given), else Claude. */
export function itemProvider(item: Pick<InboxItem, "action" | "detail">, agentProvider?: string | null): string {
  const path = item.action?.path;
  const m = typeof path === "string" ? LOGIN_PATH.exec(path) : null;
  if (m && known(m[1])) return m[1];
  const first = (item.detail ?? "").trim().split(/\s+/)[0]?.toLowerCase();
  const word = first === "agy" ? "antigravity" : first;
  if (known(word)) return word;
  if (known(agentProvider)) return agentProvider;
  return "claude";
}

const nonEmptyLines = (text: string | null | undefined): string[] => (text ?? "").split("\n").filter((l) => l.trim() !== "");

export function itemHeadline(item: InboxItem): string {
  const reason = item.reason ?? "";
  switch (item.kind) {
    case "waiting":
      return "Waiting on your input in its terminal";
    case "permission": {
      const p = item.permission;
      if (p?.target) return p.tool ? `Asks to run ${p.tool}: ${p.target}` : `Asks to run ${p.target}`;
      return (item.detail ?? "").trim() || "Asks your permission";
    }
    case "question":
      return "Has a question for you";
    case "plan":
      return "Plan ready for your approval";
    case "review":
      return reason === "to review" ? "Branch ready to review" : `Branch ${reason}`;
    case "proposed_checks": {
      const n = nonEmptyLines(item.detail).length;
      return n === 1 ? "Proposes a check command for the repo (below)" : `Proposes ${n} check commands for the repo (below)`;
    }
    case "credentials":
      return `${agentProviderName(itemProvider(item))} needs a sign-in`;
    case "login":
      return "velmora's cloud sign-in expired";
    default:
      return reason;
  }
}

export interface PromptText {
  lead: string | null;
  code: string | null;
  whole: string;
  firstLine: string;
}

const BOX = /^[╭╰│─]/;

/** How a permission prompt reads: what asks (lead), the command or target (code), and the whole text. */
export function promptText(item: InboxItem, answerable: boolean): PromptText {
  const p = item.permission ?? {};
  if (p.target) {
    const whole = p.tool ? `${p.tool}: ${p.target}` : p.target;
    return { lead: p.tool || null, code: p.target, whole, firstLine: whole };
  }
  const text = (p.wording ?? "").trim() || (item.detail ?? "").trim();
  const lines = text.split("\n").map((l) => l.trim());
  const firstLine = lines.find((l) => l !== "" && !BOX.test(l)) ?? itemHeadline(item);
  let lead: string | null = null;
  let code: string | null = null;
  if (!answerable) {
    const command = lines.find((l) => l.startsWith("$ "));
    if (command !== undefined) {
      lead = firstLine;
      code = command.slice(2);
    }
  }
  return { lead, code, whole: text || firstLine, firstLine };
}

export function isAnswerable(item: InboxItem): boolean {
  const p = item.permission;
  return !!p && !p.terminal && Array.isArray(p.choices) && p.choices.length > 0;
}

/** Whether an item still reads as it did when the user acted on it. */
export function sameAsShown(now: InboxItem, shown: InboxItem): boolean {
  return (
    (now.detail ?? null) === (shown.detail ?? null) &&
    (now.reason ?? null) === (shown.reason ?? null) &&
    (now.permission?.request_id ?? null) === (shown.permission?.request_id ?? null) &&
    (now.permission?.digest ?? null) === (shown.permission?.digest ?? null)
  );
}
