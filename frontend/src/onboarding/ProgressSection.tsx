import type { ReactNode } from "react";

export type ProgressStatus = "running" | "done" | "failed";

export interface ProgressSectionProps {
  label: string;
  testId?: string;
  title: ReactNode;
  status: ProgressStatus;
  lines: string[];
  failure?: { headline: string; message: ReactNode };
  onRetry?: () => void;
  other?: { label: string; onClick: () => void };
  children?: ReactNode;
}

const WORD: Record<ProgressStatus, string> = { running: "running", done: "done", failed: "stopped" };

/** The progress card of a long job: header, a bar, the last lines of output and, on failure, what went wrong. */
export function ProgressSection({ label, testId, title, status, lines, failure, onRetry, other, children }: ProgressSectionProps) {
  return (
    <section className="progress card" aria-label={label} data-testid={testId} data-status={status}>
      <div className="progress-head">
        <div className="progress-title">{title}</div>
        <span className={`progress-word tone-${status}`}>{WORD[status]}</span>
      </div>
      {status === "running" ? (
        <div className="progress-bar indeterminate" role="progressbar" aria-label={label}>
          <span />
        </div>
      ) : (
        <div className={`progress-bar full tone-${status}`} />
      )}
      {lines.length > 0 && (
        <ul className="progress-lines mono" aria-live="polite">
          {lines.slice(-6).map((line, i) => (
            <li key={i}>{line}</li>
          ))}
        </ul>
      )}
      {status === "failed" && failure && (
        <div className="progress-failure" role="alert">
          <p>
            <strong>{failure.headline}</strong> <span className="pre-line">{failure.message}</span>
          </p>
          {(onRetry || other) && (
            <div className="row gap-1">
              {onRetry && (
                <button type="button" className="btn" onClick={onRetry}>
                  Retry
                </button>
              )}
              {other && (
                <button type="button" className="btn-quiet" onClick={other.onClick}>
                  {other.label}
                </button>
              )}
            </div>
          )}
        </div>
      )}
      {children}
    </section>
  );
}
