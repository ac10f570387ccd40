import { useEffect, useState } from "react";
import { useTerminalBridge } from "../bridge/terminal";
import type { AgentRecord, Preflight } from "../engine";
import type { Notice } from "../model";
import { slots } from "../routes/slots";
import { TerminalView, type ViewState } from "../terminal";
import { agentEnded, BROWSER_REASON, NO_WINDOW_REASON, surfaceCard, surfaceNames } from "./surface";
import "./sessions.css";

export interface Recovery {
  resume: () => Promise<void>;
  busy: boolean;
  notice: Notice | null;
  preflight: Preflight | null;
  setPreflight: (p: Preflight | null) => void;
  attempt: number;
}

export interface AgentSurfaceProps {
  repo: string;
  agent: AgentRecord | null;
  alive: unknown;
  sessionStatus?: string | null;
  credentials: { detail?: unknown } | null;
  recovery: Recovery;
}

function finished(agent: AgentRecord | null): boolean {
  return !!agent && (agent.status === "done" || (agent.status === "idle" && agent.reported === true));
}

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

export function AgentSurface(props: AgentSurfaceProps) {
  const { repo, agent, alive, sessionStatus, credentials, recovery } = props;
  const bridge = useTerminalBridge();
  const [main, setMain] = useState<ViewState | null>(null);
  const [left, setLeft] = useState<ViewState | null>(null);
  const [counter, setCounter] = useState(0);
  const [leftOpen, setLeftOpen] = useState(() => finished(agent));
  const [seenAttempt, setSeenAttempt] = useState(recovery.attempt);
  const [oldNotice] = useState(recovery.notice);
  if (seenAttempt !== recovery.attempt) {
    // a resume starts the views afresh
    setSeenAttempt(recovery.attempt);
    setMain(null);
    setLeft(null);
    setLeftOpen(finished(agent));
  }

  const window = typeof agent?.window === "string" && agent.window !== "" ? agent.window : null;
  const server = typeof agent?.tmux_server === "string" && agent.tmux_server !== "" ? agent.tmux_server : null;
  let unshowable: string | null = null;
  if (!bridge) unshowable = BROWSER_REASON;
  else if (bridge.status.kind === "unusable") unshowable = bridge.status.message;
  else if (agent && !window) unshowable = NO_WINDOW_REASON;
  else if (main?.kind === "error") unshowable = main.message;

  const [askedOnce] = useState(() => unshowable !== null);
  useEffect(() => {
    if (askedOnce) bridge?.recheck();
    // once, on the first render only
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const card = surfaceCard({ agent, alive, sessionStatus, credentials, main, unshowable });
  const names = surfaceNames(agent);
  const ready = bridge?.status.kind === "ready";
  const reconnect = () => {
    setMain(null);
    setLeft(null);
    setLeftOpen(finished(agent));
    setCounter((n) => n + 1);
  };

  const Checklist = slots.PreflightChecklist;
  const preflight =
    recovery.preflight && Checklist ? (
      <div className="surface-preflight">
        <Checklist
          preflight={recovery.preflight}
          onRefresh={(next) => recovery.setPreflight(next)}
          onLaunch={() => void recovery.resume()}
          launchLabel="Continue"
          repo={repo}
        />
      </div>
    ) : null;

  const live = agent && !card && ready && window && bridge;
  const canLeave =
    !!agent && !!card && card.kind !== "starting" && !card.locked && !!window && ready && agentEnded(agent, alive);

  // a notice from before this surface was built (the resume that rebuilt it) is old news
  const notice = recovery.notice && recovery.notice !== oldNotice && (
    <p className={recovery.notice.failed ? "surface-notice failed" : "surface-notice"} role={recovery.notice.failed ? "alert" : "status"}>
      {recovery.notice.text}
    </p>
  );

  if (live) {
    return (
      <div className="surface" data-surface="live">
        {preflight}
        <TerminalView
          key={`${agent.id}:${recovery.attempt}:${counter}`}
          at={{ server, target: window }}
          open={bridge.open}
          copy={bridge.copy}
          paste={bridge.paste}
          onView={setMain}
        />
      </div>
    );
  }

  if (preflight && (!card || card.kind !== "starting")) {
    return (
      <div className="surface" data-surface="preflight">
        {preflight}
        {notice}
      </div>
    );
  }

  if (!card) {
    return (
      <div className="surface" data-surface="pending">
        <div className="surface-card" role="status">
          <span className="spinner" aria-hidden="true" />
          <p className="surface-sentence">Getting the terminal ready…</p>
        </div>
      </div>
    );
  }

  let body;
  if (card.kind === "starting") {
    body = (
      <div className="surface-card" data-card="starting" role="status">
        <span className="spinner" aria-hidden="true" />
        <h2 className="surface-title">Starting {names.title}…</h2>
      </div>
    );
  } else if (card.kind === "disconnected") {
    body = (
      <div className="surface-card" data-card="disconnected">
        <h2 className="surface-title">Disconnected from {names.inline}</h2>
        <p className="surface-sentence">
          The app's view of its pane closed. {capital(names.inline)} itself may well still be running.
        </p>
        <div className="surface-actions">
          <button type="button" className="btn btn-primary" onClick={reconnect}>
            Reconnect
          </button>
        </div>
      </div>
    );
  } else {
    const resumeLabel = card.kind === "failed" ? "Restart" : "Continue";
    body = (
      <div className="surface-card" data-card={card.unshowable ? "unshowable" : card.locked ? "locked" : card.kind}>
        <h2 className={card.kind === "failed" ? "surface-title failed" : "surface-title"}>{card.title}</h2>
        <p className="surface-sentence">{card.sentence ?? `Nothing of ${names.inline} is on screen until it runs again.`}</p>
        {card.kind === "failed" && credentials && !card.unshowable && (
          <p className="surface-hint">Sign in from the Inbox, then restart it.</p>
        )}
        <div className="surface-actions">
          {card.unshowable && (
            <button
              type="button"
              className="btn"
              onClick={() => {
                bridge?.recheck();
                reconnect();
              }}
            >
              Check again
            </button>
          )}
          {!card.locked && !card.unshowable && (
            <button type="button" className="btn btn-primary" disabled={recovery.busy} onClick={() => void recovery.resume()}>
              {resumeLabel}
            </button>
          )}
          {canLeave && (
            <button type="button" className="btn" aria-expanded={leftOpen} onClick={() => setLeftOpen((o) => !o)}>
              {leftOpen ? "Hide what it left" : "Show what it left"}
            </button>
          )}
        </div>
      </div>
    );
  }

  return (
    <div className="surface" data-surface="card">
      <div className="surface-cardbox">
        {body}
        {notice}
      </div>
      {canLeave && leftOpen && bridge && window && agent && (
        <div className="surface-left">
          {left?.kind === "error" && <p className="surface-notice failed">Nothing of it is left to show: {left.message}</p>}
          <TerminalView
            key={`${agent.id}:left:${counter}`}
            at={{ server, target: window }}
            open={bridge.open}
            copy={bridge.copy}
            paste={bridge.paste}
            onView={setLeft}
          />
        </div>
      )}
    </div>
  );
}
