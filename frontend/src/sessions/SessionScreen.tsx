import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { AgentRecord, InboxRecord, WorkspaceRecord } from "../engine";
import {
  agentDisplayName,
  buildAgentTree,
  errorNotice,
  isPausedOrFailed,
  itemsForAgents,
  markStyleClass,
  providerLabel,
  sameShapeChanges,
  sessionScope,
  shortAge,
  statusMark,
  treeAgentIds,
  useResume,
  workingCount,
  type AgentMark,
  type HiddenParents,
  type Notice,
  type TreeNode,
} from "../model";
import { slots, type SessionScreenProps } from "../routes/slots";
import { useAppState, useSessions, type AppState, type SessionsValue } from "../store";
import { AgentSurface } from "./AgentSurface";
import { closeSessionLabel, pausedNotice } from "./bar";
import "./sessions.css";

function useSessionsIfAny(): SessionsValue | null {
  try {
    return useSessions();
  } catch {
    return null;
  }
}

function findNode(node: TreeNode | null, id: string): TreeNode | null {
  if (!node) return null;
  if (node.agent.id === id) return node;
  for (const child of node.children) {
    const found = findNode(child, id);
    if (found) return found;
  }
  return null;
}

const NO_HIDDEN: HiddenParents = {};

/**
 * A reader of the workspaces that hold the session's agents (and the one its record names), in the store's
 * order: the same array while none of those changed, so that an event about another session's agents does
 * not redraw this screen, nor a snapshot that reads as the last. While the workspaces keep their shape the
 * session keeps its agents, and only the same places are read again.
 */
function sessionWorkspaces(root: string, workspaceId: string | null, hidden: HiddenParents): (s: AppState) => WorkspaceRecord[] {
  let read: readonly WorkspaceRecord[] | null = null;
  let places: number[] = [];
  let picked: WorkspaceRecord[] = [];
  return ({ workspaces }) => {
    if (workspaces === read) return picked;
    if (read === null || sameShapeChanges(read, workspaces) === null) {
      const ids = new Set(sessionScope(workspaces, root, workspaceId, hidden).agents.map((a) => a.id));
      places = [];
      workspaces.forEach((w, i) => {
        if (w.id === workspaceId || (w.agents ?? []).some((a) => ids.has(a.id))) places.push(i);
      });
    }
    read = workspaces;
    const next = places.map((i) => workspaces[i]);
    // a fresh snapshot brings new records that may read the same
    const changed = next.length !== picked.length || next.some((w, i) => w !== picked[i]);
    if (changed && JSON.stringify(next) !== JSON.stringify(picked)) picked = next;
    return picked;
  };
}

const DIALOG = '[role="dialog"], [role="alertdialog"], dialog[open]';

/** The terminal takes the keyboard as soon as it exists, unless a dialog is open somewhere. */
function useTerminalFocus(box: React.RefObject<HTMLDivElement | null>, active: boolean, deps: unknown[]) {
  useEffect(() => {
    const el = box.current;
    if (!active || !el) return;
    const take = (): boolean => {
      const input = el.querySelector<HTMLElement>(".xterm-helper-textarea");
      if (!input) return false;
      if (!document.querySelector(DIALOG)) input.focus({ preventScroll: true });
      return true;
    };
    if (take()) return;
    const watch = new MutationObserver(() => {
      if (take()) watch.disconnect();
    });
    watch.observe(el, { childList: true, subtree: true });
    return () => watch.disconnect();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, ...deps]);
}

export function SessionScreen(props: SessionScreenProps) {
  const { client, root, repo, refresh, agent: wanted, sheet, onSelect, onOpen, onCloseSession } = props;
  const inbox = useAppState((s) => s.inbox);
  const alive = useAppState((s) => s.alive);
  const synced = useAppState((s) => s.synced);
  const sessions = useSessionsIfAny();
  const record = sessions?.find(root) ?? null;
  const hidden = sessions?.hidden ?? NO_HIDDEN;
  const recordWorkspace = typeof record?.workspace_id === "string" ? record.workspace_id : null;
  const selectWorkspaces = useMemo(() => sessionWorkspaces(root, recordWorkspace, hidden), [root, recordWorkspace, hidden]);
  const workspaces = useAppState(selectWorkspaces);

  const tree = buildAgentTree(workspaces, root, hidden);
  const shownId = findNode(tree, wanted) ? wanted : root;
  const node = findNode(tree, shownId);
  const paused = record ? isPausedOrFailed(record) : !tree && synced;
  // before the sessions list has loaded, a tree alone says nothing of a pause
  const running = record ? !isPausedOrFailed(record) : !!tree && (!sessions || sessions.repos !== null);
  const sessionStatus = record?.status ?? (paused ? "paused" : null);

  const reload = useCallback(async () => {
    try {
      await sessions?.reload();
    } catch {
      // the sessions list shows its own failure
    }
    try {
      await refresh();
    } catch {
      // the store shows its own failure
    }
  }, [sessions, refresh]);
  const recovery = useResume(client, root, reload);

  const [seenRunning, setSeenRunning] = useState(false);
  useEffect(() => {
    if (running) setSeenRunning(true);
  }, [running]);

  const credentials =
    (itemsForAgents(inbox as (InboxRecord & { agent_id?: string | null })[], treeAgentIds(tree)).find(
      (i) => i.agent_id === shownId && i.kind === "credentials",
    ) as { detail?: unknown } | undefined) ?? null;

  let closeSession: { label: string; close: () => void } | undefined;
  if (onCloseSession) {
    const workspaceId = (typeof record?.workspace_id === "string" ? record.workspace_id : null) ?? tree?.workspace.id ?? null;
    const scope = sessionScope(workspaces, root, workspaceId, hidden);
    const others = scope.agents.filter((a) => a.id !== root);
    const unmerged = scope.workspaces.filter((w) => (w.ahead ?? 0) > 0 || (w.dirty ?? 0) > 0).length;
    closeSession = { label: closeSessionLabel(workingCount(others, alive), unmerged), close: () => onCloseSession(root) };
  }

  const box = useRef<HTMLDivElement>(null);
  useTerminalFocus(box, !sheet, [root, repo, shownId]);

  let body;
  if (!tree && !paused && !synced) body = <p className="empty-note" role="status">Loading…</p>;
  // with no record and no agents the store's word is all there is: the session is unknown, not paused
  else if (!tree && !record && synced) body = <p className="empty-note">No session {root}.</p>;
  else
    body = (
      <AgentSurface
        key={`${node?.agent.id ?? ""}:${paused}`}
        repo={repo}
        agent={node?.agent ?? null}
        alive={node ? alive[node.agent.id] : undefined}
        sessionStatus={sessionStatus}
        credentials={credentials}
        recovery={recovery}
      />
    );

  const Review = slots.ReviewSheet;
  return (
    <div className="session-screen" ref={box} data-session={root}>
      <SessionBar
        client={client}
        root={root}
        repo={repo}
        node={node}
        workspaces={workspaces}
        alive={node ? alive[node.agent.id] : undefined}
        record={record}
        paused={paused}
        reload={reload}
        refresh={refresh}
        recovery={recovery}
        onAgent={(id) => onSelect(id)}
        onOpen={onOpen}
        closeSession={closeSession}
      />
      {paused && seenRunning && (
        <div className="session-paused" role="status">
          <span>This session was paused</span>
          <button
            type="button"
            className="btn"
            disabled={recovery.busy}
            onClick={() => {
              onSelect(root);
              void recovery.resume();
            }}
          >
            Reopen
          </button>
        </div>
      )}
      <div className="session-body">{body}</div>
      {sheet?.kind === "review" && Review && <Review client={client} root={root} repo={repo} onClose={() => onSelect(shownId, null)} />}
    </div>
  );
}

interface SessionBarProps {
  client: SessionScreenProps["client"];
  root: string;
  repo: string;
  node: TreeNode | null;
  workspaces: WorkspaceRecord[];
  alive: unknown;
  record: { status?: string; name?: string | null } | null;
  paused: boolean;
  reload: () => Promise<void>;
  refresh: SessionScreenProps["refresh"];
  recovery: ReturnType<typeof useResume>;
  onAgent: (id: string) => void;
  onOpen: SessionScreenProps["onOpen"];
  closeSession?: { label: string; close: () => void };
}

function SessionBar(props: SessionBarProps) {
  const { client, root, repo, node, workspaces, record, paused, reload, refresh, recovery, onAgent, onOpen, closeSession } = props;
  const [notice, setNotice] = useState<Notice | null>(null);
  const [pausing, setPausing] = useState(false);
  // the menu keeps its dialog or result when its agent leaves the workspace
  const [lastNode, setLastNode] = useState<TreeNode | null>(node);
  if (node && node !== lastNode) setLastNode(node);
  const menuNode = node ?? lastNode;

  const mark: AgentMark = node
    ? statusMark(node.agent, node.workspace, props.alive)
    : { glyph: "‖", label: record?.status ?? "paused", style: "dim", needs: false };
  const agent: AgentRecord | null = node?.agent ?? null;
  const who = !node || node.agent.id === root ? record?.name || "supervisor" : agentDisplayName(workspaces, node.agent.id);
  const title = `${node ? providerLabel(node.agent.provider ?? "") || "Agent" : "Session"} · ${who}`;
  const age = agent && mark.style !== "dim" ? shortAge(agent.status_since) : null;

  const pause = async () => {
    setPausing(true);
    setNotice(null);
    try {
      const answer = await client.pauseSession(root);
      setNotice({ text: pausedNotice(answer?.paused) });
    } catch (e) {
      setNotice(errorNotice(e));
    }
    setPausing(false);
    await reload();
  };

  const Menu = slots.AgentMenu;
  const SessionMenu = slots.SessionMenu;
  const shownNotice = notice;
  return (
    <>
      <header className="session-bar">
        <div className="session-bar-who">
          <span className="session-mark" style={{ color: markStyleClass(mark.style) }} aria-hidden="true">
            {mark.glyph}
          </span>
          <h1 className="session-title" title={title}>
            {title}
          </h1>
          {agent && (
            <span className="session-facts">
              <span className="session-agent-id mono" title={node?.workspace.branch ?? undefined}>
                {agent.id}
              </span>
              <span style={{ color: markStyleClass(mark.style) }} aria-hidden="true">
                {mark.glyph}
              </span>
              <span className={mark.style === "alert" ? "session-state attention" : "session-state"}>{mark.label}</span>
              {age && <span className="session-age">· {age}</span>}
            </span>
          )}
        </div>
        <div className="session-bar-actions">
          {paused ? (
            <button type="button" className="btn btn-primary" disabled={recovery.busy} onClick={() => void recovery.resume()}>
              Continue
            </button>
          ) : (
            <button type="button" className="btn" disabled={pausing} onClick={() => void pause()}>
              Pause
            </button>
          )}
          {Menu && menuNode && (
            <Menu
              client={client}
              agent={menuNode.agent}
              workspace={menuNode.workspace}
              gone={!node}
              root={root}
              repo={repo}
              refresh={refresh}
              onAgent={onAgent}
              onSession={(r: string, rp: string) => onOpen(r, rp)}
              closeSession={closeSession}
            />
          )}
          {SessionMenu && !node && closeSession && <SessionMenu closeSession={closeSession} />}
        </div>
      </header>
      {shownNotice && (
        <p className={shownNotice.failed ? "session-notice failed" : "session-notice"} role={shownNotice.failed ? "alert" : "status"}>
          {shownNotice.text}
        </p>
      )}
    </>
  );
}
