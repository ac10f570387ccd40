import type { ReactNode } from "react";
import "./permissions.css";

export interface PermissionCardProps {
  name: string;
  /** "window": a prompt in the agent's own window; "hook": a request the engine holds. */
  source: "window" | "hook";
  anchor?: string;
  who: ReactNode;
  what: ReactNode;
  chip?: ReactNode;
  age: string;
  why: ReactNode;
  note?: ReactNode;
  decisions?: ReactNode;
  details?: ReactNode;
}

/** The element id by which a card with this anchor can be scrolled to and focused. */
export const anchorId = (anchor: string): string => `perm-${anchor}`;

/** The one layout of every permission card: who asks what, why, and the decisions. */
export function PermissionCard(props: PermissionCardProps) {
  const { name, source, anchor, who, what, chip, age, why, note, decisions, details } = props;
  return (
    <article
      className={`perm-card perm-${source}`}
      aria-label={name}
      id={anchor === undefined ? undefined : anchorId(anchor)}
      tabIndex={anchor === undefined ? undefined : -1}
    >
      <div className="perm-head">
        <div className="perm-heading">
          <p className="perm-title">
            <span className="perm-who">{who}</span> <span className="perm-what">{what}</span>
          </p>
          {chip !== undefined && chip !== null && <span className="chip perm-chip">{chip}</span>}
        </div>
        <span className="perm-age">{age}</span>
      </div>
      <p className="note-small">
        <span className="perm-dot" aria-hidden="true">
          ●
        </span>{" "}
        {why}
      </p>
      {note}
      {decisions}
      {details !== undefined && details !== null && (
        <details className="perm-details">
          <summary>Details</summary>
          <div className="perm-details-body">{details}</div>
        </details>
      )}
    </article>
  );
}
