// The usage report of the providers' allowances, and the texts the meters and the sidebar show. Times
// are seconds since the epoch, as the engine sends them.
import { providerName, providerToolName } from "./catalogue";

export interface UsageWindow {
  name: string;
  short: string;
  used: number;
  minutes: number;
  resets_at: number | null;
}

export interface ProviderUsage {
  provider: string;
  known: boolean;
  limited: boolean;
  limited_until: number | null;
  updated_at: number | null;
  windows: UsageWindow[];
}

export interface NearReading {
  provider: string;
  reason: string;
  used: number | null;
  resets_at: number | null;
}

export interface Usage {
  providers: ProviderUsage[];
  near: NearReading[];
}

export type UsageLevel = "ok" | "warn" | "stop";
export type UsageState = "none" | "limit" | "warn" | "stop" | "soon" | "ok";

export function nowSeconds(): number {
  return Date.now() / 1000;
}

const DAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];
const SOON_SECONDS = 3600;
const WEEK_MINUTES = 10080;

export function clockTime(t: number): string {
  const d = new Date(t * 1000);
  const h = d.getHours();
  const hour = h % 12 === 0 ? 12 : h % 12;
  return `${hour}:${String(d.getMinutes()).padStart(2, "0")}${h < 12 ? "am" : "pm"}`;
}

export function dayAndTime(t: number, now: number): string {
  const a = new Date(t * 1000);
  const b = new Date(now * 1000);
  const sameDay = a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  return sameDay ? clockTime(t) : `${DAYS[a.getDay()]} ${clockTime(t)}`;
}

export function isSoon(t: number | null, now: number): boolean {
  return t !== null && t - now < SOON_SECONDS;
}

export function resetsIn(t: number, now: number): string {
  if (isSoon(t, now)) return `in ${Math.max(1, Math.round((t - now) / 60))} min`;
  return dayAndTime(t, now);
}

export function agoText(t: number, now: number): string {
  const m = Math.round((now - t) / 60);
  if (m < 1) return "just now";
  if (m < 60) return `${m} min ago`;
  return `${Math.round(m / 60)}h ago`;
}

function isCap(w: UsageWindow): boolean {
  return w.name === w.short;
}

export function rollingWindows(p: ProviderUsage): UsageWindow[] {
  return p.windows.filter((w) => !isCap(w));
}

export function capWindows(p: ProviderUsage): UsageWindow[] {
  return p.windows.filter(isCap);
}

export function busiestWindow(p: ProviderUsage): UsageWindow | null {
  let best: UsageWindow | null = null;
  for (const w of rollingWindows(p)) if (best === null || w.used > best.used) best = w;
  return best;
}

export function usageLevel(percent: number): UsageLevel {
  if (percent >= 90) return "stop";
  if (percent >= 80) return "warn";
  return "ok";
}

export function usageState(p: ProviderUsage, now: number): UsageState {
  if (!p.known) return "none";
  if (p.limited) return "limit";
  const busiest = busiestWindow(p);
  if (!busiest) return "none";
  const level = usageLevel(busiest.used);
  if (level !== "ok") return level;
  return rollingWindows(p).some((w) => isSoon(w.resets_at, now)) ? "soon" : "ok";
}

export function windowLabel(w: UsageWindow): string {
  if (isCap(w)) return `${w.name} cap${w.minutes === WEEK_MINUTES ? ", this week" : ""}`;
  return `${w.name} window`;
}

export function resetLabel(w: UsageWindow, now: number): string {
  if (w.resets_at === null) return "Reset time unknown";
  const soon = isSoon(w.resets_at, now) ? ` (${clockTime(w.resets_at)})` : "";
  return `Resets ${resetsIn(w.resets_at, now)}${soon}`;
}

export function unreportedText(key: string): string {
  switch (key) {
    case "antigravity":
      return "No limit reported. Antigravity says nothing about its allowance until it refuses work; velmora then rests it for 5 hours and shows that here.";
    case "opencode":
      return "Not reported. OpenCode publishes no usage limits, and its free models have none to count.";
    case "native":
      return "Not reported. A local model runs on your own machine, with no subscription allowance to count.";
    default:
      return `Nothing reported yet. ${providerToolName(key)} reports while a session of it runs.`;
  }
}

export function autopilotNotice(p: ProviderUsage): string | null {
  const busiest = busiestWindow(p);
  if (!busiest) return null;
  const name = providerName(p.provider);
  const claude = p.provider === "claude";
  if (busiest.used >= 90)
    return `Past 90%: autopilot has stopped starting new ${name} work${
      claude ? " and paused the Claude workers that were running; they resume when the window resets" : ""
    }.`;
  if (busiest.used >= 80)
    return `Past 80%. Autopilot stops starting new ${name} work at 90%${
      claude ? " and pauses running Claude workers until the window resets" : ""
    }.`;
  return null;
}

export function nearReading(near: readonly NearReading[], now: number): { provider: string; text: string; more: number } | null {
  const first = near[0];
  if (!first) return null;
  const name = providerName(first.provider);
  let text =
    first.reason === "limited" ? `${name} limit` : first.used === null ? name : `${name} ${Math.round(first.used)}%`;
  if (first.resets_at !== null) text += ` · ${resetsIn(first.resets_at, now)}`;
  return { provider: first.provider, text, more: near.length - 1 };
}
