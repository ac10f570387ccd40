import type { SessionRecord } from "../engine/client";
import { isPausedOrFailed } from "./marks";

function nowSeconds(): number {
  return Date.now() / 1000;
}

/** A duration in seconds as the page reads it: "just now", then minutes, hours and days. */
export function ageText(seconds: number): string {
  if (seconds < 60) return "just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h`;
  return `${Math.floor(seconds / 86400)}d`;
}

export function shortAge(timestamp: number | null | undefined): string | null {
  if (timestamp === null || timestamp === undefined) return null;
  const elapsed = Math.max(0, Math.round(nowSeconds() - timestamp));
  if (elapsed < 60) return `${elapsed}s`;
  return ageText(elapsed);
}

export function sessionAgeText(session: SessionRecord): string {
  const now = nowSeconds();
  if (isPausedOrFailed(session)) {
    const since = session.status_since ?? session.created_at ?? now;
    const age = ageText(now - since);
    return age === "just now" ? `${session.status} just now` : `${session.status} ${age} ago`;
  }
  const age = ageText(now - (session.created_at ?? now));
  return age === "just now" ? "started just now" : `started ${age} ago`;
}
