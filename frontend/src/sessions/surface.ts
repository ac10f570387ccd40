import type { AgentRecord } from "../engine";
import { providerLabel } from "../model";
import type { ViewState } from "../terminal";

export const SURFACE_ENDED = ["paused", "done", "failed", "exited"];

export const BROWSER_REASON = "Sessions show in the velmora app, through its own tmux: a browser tab can't show this pane.";
export const NO_WINDOW_REASON = "The engine names no tmux window for it.";

export type CardKind = "failed" | "ended" | "starting" | "disconnected";

export interface SurfaceCard {
  kind: CardKind;
  title?: string;
  sentence?: string;
  locked?: boolean;
  unshowable?: boolean;
}

export interface SurfaceFacts {
  agent: AgentRecord | null;
  alive: unknown;
  sessionStatus: string | null | undefined;
  credentials: { detail?: unknown } | null;
  main: ViewState | null;
  unshowable: string | null;
}

/** Who the cards talk about: the agent's provider, or the session when no agent is shown. */
export function surfaceNames(agent: AgentRecord | null): { title: string; inline: string } {
  if (!agent) return { title: "The session", inline: "the session" };
  const label = agent.provider ? providerLabel(agent.provider) : "";
  return label ? { title: label, inline: label } : { title: "The agent", inline: "the agent" };
}

export function agentEnded(agent: AgentRecord, alive: unknown): boolean {
  return SURFACE_ENDED.includes(agent.status ?? "") || alive === false;
}

/** Why nothing live is on the surface, or null when the agent's terminal is. */
export function surfaceCard(f: SurfaceFacts): SurfaceCard | null {
  const P = surfaceNames(f.agent).title;
  const agent = f.agent;
  if (!agent) {
    if (f.sessionStatus === "failed") return { kind: "failed", title: `${P} failed`, sentence: "Its supervisor stopped with an error." };
    return { kind: "ended", title: f.sessionStatus === "paused" ? `${P} is paused` : `${P} isn't running` };
  }
  if (agent.locked) {
    return {
      kind: "ended",
      locked: true,
      title: `Locked by ${agent.locked}`,
      sentence: "Another identity holds this session; its conversation isn't shown here.",
    };
  }
  if (agent.status === "failed") {
    const detail = f.credentials && typeof f.credentials.detail === "string" && f.credentials.detail !== "" ? f.credentials.detail : null;
    return {
      kind: "failed",
      title: `${P} stopped`,
      sentence: detail ? `Its credentials need attention: ${detail}` : "Its credentials need attention.",
    };
  }
  if (agent.status === "starting" && (f.main === null || f.main.kind === "connecting")) return { kind: "starting" };
  if (agentEnded(agent, f.alive)) {
    if (agent.status === "paused") return { kind: "ended", title: `${P} is paused` };
    if (agent.status === "done") return { kind: "ended", title: `${P} finished`, sentence: "It reported its result." };
    return { kind: "ended", title: `${P} ended` };
  }
  if (f.unshowable !== null) return { kind: "failed", unshowable: true, title: `${P} can't be shown`, sentence: f.unshowable };
  if (f.main?.kind === "closed") return { kind: "disconnected" };
  return null;
}
