import { useState } from "react";
import type { DaemonClient } from "../engine/client";
import { openUrl as openOutside } from "../frame/links";
import { useGoalRecord, useReadiness } from "./hooks";
import { checkedAgo, goalPhase, milestoneLabel, milestoneProgress, milestonesOf, PHASE_LABELS, type Milestone } from "./model";
import "./goal.css";

export interface GoalPanelProps {
  client: DaemonClient | null;
  repo: string | null | undefined;
  root: string;
  store: unknown;
  paused?: boolean;
  onReview?: () => void;
  openUrl?: (url: string) => Promise<void>;
  onCloseSession?: () => void;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** The ring's fill: passed milestones, then the one under way, then the rest. */
export function ringBackground(passed: number, total: number, done: boolean): string {
  if (done) return "var(--pass)";
  if (total <= 0) return "var(--line-strong)";
  const p = (passed / total) * 100;
  const next = (Math.min(passed + 1, total) / total) * 100;
  return `conic-gradient(var(--pass) 0 ${p}%, var(--branch) ${p}% ${next}%, var(--line-strong) ${next}% 100%)`;
}

function currentMilestone(milestones: readonly Milestone[]): Milestone | undefined {
  return milestones.find((m) => m.status === "running") ?? milestones.find((m) => m.status !== "passed");
}

export function GoalPanel(props: GoalPanelProps) {
  const { client, repo, root, store, paused, onReview, onCloseSession } = props;
  const openUrl = props.openUrl ?? openOutside;
  const { goal, error: loadError, reload } = useGoalRecord(client, repo, root, store);
  const readiness = useReadiness(client, root, store);
  const [switching, setSwitching] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);

  if (goal === undefined) {
    if (loadError !== null)
      return (
        <section className="goal-panel" aria-label="Goal">
          <p className="goal-error" role="alert">
            Could not load the goal: {loadError}
          </p>
          <button type="button" className="btn goal-retry" onClick={() => void reload()}>
            Retry
          </button>
        </section>
      );
    return (
      <section className="goal-panel" aria-label="Goal">
        <p className="goal-quiet" role="status">
          Loading goal…
        </p>
      </section>
    );
  }
  if (goal === null)
    return (
      <section className="goal-panel" aria-label="Goal">
        <p className="goal-quiet">No goal set for this session.</p>
      </section>
    );

  const milestones = milestonesOf(goal)
    .slice()
    .sort((a, b) => (a.position ?? 0) - (b.position ?? 0));
  const { phase, prUrl } = goalPhase(goal, readiness);
  const done = phase === "done";
  const progress = milestoneProgress(milestones);
  const passed = done ? progress.total : progress.passed;
  const current = done ? undefined : currentMilestone(milestones);
  const checked = milestones.reduce((latest, m) => (typeof m.checked_at === "number" && m.checked_at > latest ? m.checked_at : latest), 0);
  const enabled = goal.enabled === true;
  const shownError = actionError ?? loadError;

  const toggleAutopilot = async () => {
    if (!client) return;
    setSwitching(true);
    setActionError(null);
    try {
      await client.setGoalEnabled(root, !enabled);
      await reload();
    } catch (e) {
      setActionError(messageOf(e));
    }
    setSwitching(false);
  };

  const openPr = async (url: string) => {
    setActionError(null);
    try {
      await openUrl(url);
    } catch (e) {
      setActionError(messageOf(e));
    }
  };

  return (
    <section className="goal-panel" aria-label="Goal">
      <div className="goal-head">
        <span className="goal-ring" aria-hidden="true" style={{ background: ringBackground(passed, progress.total, done) }} />
        <p className="goal-line" data-testid="goal-line">
          {progress.total > 0 && `${passed} of ${progress.total} milestones complete · `}
          <span className={done || phase === "ready_for_pr" ? "goal-phase pass" : "goal-phase"}>{PHASE_LABELS[phase]}</span>
        </p>
        {done && onCloseSession && (
          <button
            type="button"
            className="btn-pass goal-close"
            title="Stop and hide the whole session; its branches stay"
            onClick={onCloseSession}
          >
            Close session
          </button>
        )}
      </div>
      {milestones.length > 0 ? (
        <ol className="goal-milestones">
          {milestones.map((m, i) => {
            const label = done ? "Done" : milestoneLabel(m);
            const isDone = done || label === "Done";
            const extra = m === current ? m.detail || m.check_cmd || "" : "";
            const small = [label, extra].filter((t) => t).join(" · ");
            return (
              <li
                key={m.id ?? i}
                className={isDone ? "goal-milestone done" : m === current ? "goal-milestone current" : "goal-milestone"}
                title={m.state_why || m.check_cmd || undefined}
              >
                <span className="goal-mark" aria-hidden="true">
                  {isDone ? "✓" : (m.position ?? i + 1)}
                </span>
                <span className="goal-mtext">
                  <span className="goal-mtitle">{m.title}</span>
                  {small && <small className="goal-mlabel">{small}</small>}
                </span>
              </li>
            );
          })}
        </ol>
      ) : (
        <p className="goal-quiet">{done ? "velmora finished this goal." : "No milestones yet."}</p>
      )}
      {phase === "ready_for_pr" && onReview && (
        <button
          type="button"
          className="btn-pass goal-next"
          title="velmora judges the session ready: review its changes and open the PR"
          onClick={onReview}
        >
          Review &amp; open PR <span aria-hidden="true">›</span>
        </button>
      )}
      {phase === "pr_open" && prUrl && (
        <button type="button" className="btn goal-next goal-pr" title={prUrl} onClick={() => void openPr(prUrl)}>
          <span className="goal-pr-address">{prUrl.replace(/^https?:\/\//, "")}</span> Open the PR ↗
        </button>
      )}
      <p className="goal-foot">
        <span title={goal.detail || undefined}>Checked {checked > 0 ? checkedAgo(checked) : "never"}</span>
        {!paused && (
          <button
            type="button"
            role="switch"
            aria-checked={enabled}
            className={enabled ? "goal-autopilot on" : "goal-autopilot"}
            disabled={switching || !client}
            title={
              enabled
                ? "Autopilot is on: velmora drives the session. Click to turn it off."
                : "Autopilot is off. Click to let velmora drive the session."
            }
            onClick={() => void toggleAutopilot()}
          >
            · autopilot {enabled ? "on" : "off"}
          </button>
        )}
      </p>
      {shownError && (
        <p className="goal-error" role="alert">
          {shownError}
        </p>
      )}
      {goal.note && <p className="goal-note">{goal.note}</p>}
    </section>
  );
}
