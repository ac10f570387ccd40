// What the settings screen's providers section shows of a provider row and of an API key row.

import { isInstalled, isOff, type InstalledProvider } from "../../providers";

export type RowState = "signed_in" | "signed_out" | "unknown" | "off" | "not_installed";
export type Tone = "pass" | "warn" | "neutral";

export function rowState(row: InstalledProvider): RowState {
  if (isInstalled(row)) {
    if (row.signed_in === true) return "signed_in";
    if (row.signed_in === false) return "signed_out";
    return "unknown";
  }
  return isOff(row) ? "off" : "not_installed";
}

export const STATE_TEXT: Record<RowState, { badge: string; tone: Tone; help: string }> = {
  signed_in: { badge: "Signed in", tone: "pass", help: "Your account is connected." },
  signed_out: {
    badge: "Not signed in",
    tone: "warn",
    help: "Sign in with your account to use this provider. Continue in your browser.",
  },
  unknown: {
    badge: "Sign-in not checked",
    tone: "neutral",
    help: "We couldn't confirm your sign-in. Sign in to connect your account.",
  },
  not_installed: { badge: "Not installed", tone: "neutral", help: "Install this provider, then sign in with your account." },
  off: { badge: "Removed from velmora", tone: "neutral", help: "Connect to use this provider in velmora again." },
};

/** The one button of a row with nothing installed: an "off" row whose tool is still there comes back
 *  with "Connect"; anything else needs the maker's installer. */
export function installWord(row: InstalledProvider): "Connect" | "Install" {
  return isOff(row) && typeof row.path === "string" && row.path !== "" ? "Connect" : "Install";
}

/** Only these two providers' tools can sign out on request. */
export function canSignOut(row: InstalledProvider): boolean {
  return (row.provider === "claude" || row.provider === "codex") && rowState(row) === "signed_in";
}

export interface KeyRow {
  name: string;
  set: boolean;
  last4: string | null;
}

/** The settings answer's key rows, read defensively: anything without a name is not a key. */
export function readKeys(keys: readonly unknown[] | null): KeyRow[] | null {
  if (keys === null) return null;
  const rows: KeyRow[] = [];
  for (const k of keys) {
    if (typeof k !== "object" || k === null) continue;
    const { name, set, last4 } = k as Record<string, unknown>;
    if (typeof name !== "string" || name === "") continue;
    rows.push({ name, set: set === true, last4: typeof last4 === "string" ? last4 : null });
  }
  return rows;
}

const KEY_LABELS: Record<string, string> = {
  ANTHROPIC_API_KEY: "Anthropic API key",
  OPENAI_API_KEY: "OpenAI API key",
  GEMINI_API_KEY: "Gemini API key",
  GOOGLE_API_KEY: "Google API key",
};

export function keyLabel(name: string): string {
  return Object.prototype.hasOwnProperty.call(KEY_LABELS, name) ? KEY_LABELS[name] : "Custom API key";
}

const KEY_NAME = /^[A-Z][A-Z0-9_]{2,}$/;

export function isValidKeyName(typed: string): boolean {
  return KEY_NAME.test(typed.trim());
}
