import { useContext, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import { DaemonContext } from "../engine/context";
import { GoalPanel, useGoal } from "../goal";
import { isPausedOrFailed, sessionAgeText, workingCount, type TreeNode } from "../model";
import type { Navigate, Route } from "../routes/route";
import type { OpenUrl } from "../routes/slots";
import { useCloseSession, useSessions, useStore } from "../store";
import type { SessionRef } from "./model";
import { useSessionView, type SessionTrees, type SessionView } from "./trees";

export interface SessionContextPanelProps {
  session: SessionRef | null;
  route: Route | null;
  navigate: Navigate;
  openUrl: OpenUrl;
  style?: CSSProperties;
  /** The sidebar's session trees: the panel follows its own session's alone. */
  trees: SessionTrees;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

function treeAgents(tree: TreeNode | null) {
  const out: TreeNode["agent"][] = [];
  const walk = (n: TreeNode) => {
    out.push(n.agent);
    n.children.forEach(walk);
  };
  if (tree) walk(tree);
  return out;
}

/** The chosen session's name, state and goal, above the session list. */
export function SessionContextPanel({ session, route, navigate, openUrl, style, trees }: SessionContextPanelProps) {
  const client = useContext(DaemonContext);
  if (!session)
    return (
      <section className="sb-context" style={style} aria-label="Session">
        <p className="sb-note">
          {client ? "Pick a session below to see its goal and where it stands." : "No engine to show a session from."}
        </p>
      </section>
    );
  const props = { session, route, navigate, openUrl, style };
  return <FollowedSession {...props} trees={trees} />;
}

type ChosenProps = Omit<SessionContextPanelProps, "trees"> & { session: SessionRef };

function FollowedSession(props: ChosenProps & { trees: SessionTrees }) {
  return <ChosenSession {...props} view={useSessionView(props.trees, props.session.root)} />;
}

function ChosenSession({ session, route, navigate, openUrl, style, view }: ChosenProps & { view: SessionView }) {
  const { root, repo } = session;
  const client = useContext(DaemonContext);
  const store = useStore();
  const sessions = useSessions();
  const { tree, alive } = view;
  const closeSession = useCloseSession(navigate);
  const goal = useGoal(client, repo, root, store);
  const record = sessions.find(root);
  const repoRecord = sessions.repos?.find((r) => r.repo_root === repo);

  const [editing, setEditing] = useState(false);
  const [renameError, setRenameError] = useState<string | null>(null);
  const renaming = useRef(false);
  const cancelled = useRef(false);

  const name = record?.name ?? "";
  const goalText = record?.goal || goal?.goal || "";
  const shown = route?.screen === "session" && route.root === root;
  const paused = record ? isPausedOrFailed(record) : false;

  const commit = async (value: string) => {
    if (cancelled.current) {
      cancelled.current = false;
      return;
    }
    if (value.trim() === name) {
      setEditing(false);
      return;
    }
    if (renaming.current) return;
    renaming.current = true;
    setRenameError(null);
    try {
      await sessions.rename(root, value);
    } catch (e) {
      setRenameError(`Couldn't rename: ${messageOf(e)}`);
    }
    renaming.current = false;
    setEditing(false);
  };

  const onFieldKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      e.preventDefault();
      void commit(e.currentTarget.value);
    } else if (e.key === "Escape") {
      e.preventDefault();
      cancelled.current = true;
      setEditing(false);
    }
  };

  let meta: string;
  if (!record) meta = "…";
  else {
    const parts = [root, repoRecord?.name || repo];
    if (paused) parts.push(sessionAgeText(record));
    else {
      parts.push(record.mode ?? "");
      if (goal?.enabled) parts.push("autopilot");
      parts.push(`${workingCount(treeAgents(tree), alive)} working`);
    }
    meta = parts.join(" · ");
  }

  const title = record?.name || goalText || null;
  return (
    <section className="sb-context" style={style} aria-label="Session">
      <div className="sb-context-title">
        {editing ? (
          <input
            className="sb-rename"
            aria-label="Session name"
            defaultValue={name}
            placeholder={goalText || "Name this session"}
            autoFocus
            onFocus={(e) => e.currentTarget.select()}
            onKeyDown={onFieldKey}
            onBlur={(e) => void commit(e.currentTarget.value)}
          />
        ) : (
          <>
            <button
              type="button"
              className="sb-context-name"
              title={title ? `${title}\nOpen the session` : "Open the session"}
              aria-current={shown ? "true" : undefined}
              onClick={() => {
                if (!shown) navigate({ screen: "session", root, repo, agent: root });
              }}
            >
              <span className="sb-context-text">{title ?? <em>No goal set</em>}</span>
            </button>
            <button
              type="button"
              className="sb-edit"
              aria-label="Rename session"
              title="Rename session"
              onClick={() => {
                cancelled.current = false;
                setRenameError(null);
                setEditing(true);
              }}
            >
              <span aria-hidden="true">✎</span>
            </button>
          </>
        )}
      </div>
      {renameError && (
        <p className="sb-alert" role="alert">
          {renameError}
        </p>
      )}
      <p className="sb-context-meta">{meta}</p>
      <GoalPanel
        client={client}
        repo={repo}
        root={root}
        store={store}
        paused={paused}
        openUrl={openUrl}
        onReview={() => navigate({ screen: "session", root, repo, agent: root, sheet: { kind: "review" } })}
        onCloseSession={closeSession ? () => closeSession(root) : undefined}
      />
    </section>
  );
}
