import { useRef, useState } from "react";
import type { DaemonClient } from "../engine/client";
import { displayError } from "../engine/errors";
import { AskCard, type RunDecision } from "./AskCard";
import { counted, requestsPhrase, workersPhrase, type AskGroup } from "./asks";
import { anchorId } from "./PermissionCard";

export interface HeldAsksProps {
  client: DaemonClient;
  groups: AskGroup[];
  onDone: () => void;
  onOpenRule?: (rule?: string) => void;
}

/** The requests the engine holds for the user, one card per group, answered one decision at a time. */
export function HeldAsks({ client, groups, onDone, onOpenRule }: HeldAsksProps) {
  const [note, setNote] = useState<{ text: string; failed: boolean } | null>(null);
  const [running, setRunning] = useState(false);
  const busy = useRef(false);

  const run: RunDecision = (task) => {
    if (busy.current) return;
    busy.current = true;
    setRunning(true);
    void (async () => {
      try {
        setNote({ text: await task(), failed: false });
      } catch (e) {
        setNote({ text: displayError(e instanceof Error ? e.message : String(e)), failed: true });
      } finally {
        busy.current = false;
        setRunning(false);
        onDone();
      }
    })();
  };

  if (groups.length === 0 && !note) return null;
  const requests = groups.flatMap((g) => g.items);

  const reviewAll = () => {
    const first = groups[0] && document.getElementById(anchorId(groups[0].key));
    if (!first) return;
    first.scrollIntoView?.({ behavior: "smooth", block: "start" });
    first.focus({ preventScroll: true });
  };

  return (
    <section className="held-asks" aria-label="Permissions waiting">
      {groups.length > 0 && (
        <div className="notice stall-notice">
          <span className="stall-dot" aria-hidden="true">
            ●
          </span>
          <p>
            <strong>{workersPhrase(requests)} waiting</strong> · {requestsPhrase(requests)} in {counted(groups.length, "item")}
          </p>
          <button type="button" className="btn" onClick={reviewAll}>
            Review all
          </button>
        </div>
      )}
      {note && (
        <p className={note.failed ? "alert" : "note-brand perm-result"} role={note.failed ? "alert" : "status"}>
          {note.text}
        </p>
      )}
      {groups.map((group) => (
        <AskCard key={group.key} client={client} group={group} groups={groups} running={running} run={run} onOpenRule={onOpenRule} />
      ))}
    </section>
  );
}
