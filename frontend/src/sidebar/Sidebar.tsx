import { memo, useCallback, useContext, useEffect, useMemo, useRef, useState, type CSSProperties, type KeyboardEvent, type PointerEvent, type RefObject } from "react";
import { DaemonContext } from "../engine/context";
import type { DaemonClient } from "../engine/client";
import { Logo } from "../frame/Logo";
import type { SessionRecord } from "../engine/client";
import { ageText, inboxCount, statusMark, useResume, type TreeNode } from "../model";
import { nextAsk, readLastSession, type Navigate, type Route } from "../routes/route";
import { slots, type OpenUrl, type Refresh } from "../routes/slots";
import { useAppState, useSessions, useStore, type AppState } from "../store";
import {
  contextSession,
  cursorForRoute,
  dotTone,
  listMove,
  moveCursor,
  numberedSession,
  rowKey,
  sessionLists,
  statusWord,
  treeSettled,
  windowShortcut,
  type ListedSession,
  type Tone,
} from "./model";
import { useSessionGoals, type GoalState } from "./goals";
import { SessionContextPanel } from "./SessionContextPanel";
import { SidebarStatus } from "./SidebarStatus";
import { sameNodeShown, SessionTrees, treeIds, useSessionView } from "./trees";
import { clampSplit, readPausedOpen, readSplit, SPLIT_MIN, splitMax, storePausedOpen, storeSplit } from "./storage";
import "./sidebar.css";

export interface SidebarProps {
  route: Route | null;
  navigate: Navigate;
  refresh?: Refresh;
  openUrl: OpenUrl;
}

const noRefresh: Refresh = () => Promise.resolve();
const selectInboxCount = (s: AppState) => inboxCount(s);


/** Everything a row needs that is the same for every row, so that rows re-render only when theirs changes. */
interface RowContext {
  client: DaemonClient | null;
  store: unknown;
  trees: SessionTrees;
  navigate: Navigate;
  setCursor: (key: string) => void;
  close: (root: string, repo: string, button: HTMLButtonElement | null) => void;
  refreshAll: () => Promise<void>;
  listRef: RefObject<HTMLDivElement | null>;
}

function Dot({ tone }: { tone: Tone }) {
  return <span className="sb-dot" data-tone={tone} aria-hidden="true" />;
}

function useWindowHeight(): number {
  const [height, setHeight] = useState(() => window.innerHeight || 900);
  useEffect(() => {
    const onResize = () => setHeight(window.innerHeight || 900);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return height;
}

/** The left column. Its properties stay the same while the layout redraws for other reasons, so it redraws
 *  only for what it reads itself. */
export const Sidebar = memo(function Sidebar({ route, navigate, refresh = noRefresh, openUrl }: SidebarProps) {
  const client = useContext(DaemonContext);
  const store = useStore();
  const sessions = useSessions();
  const count = useAppState(selectInboxCount);
  const listRef = useRef<HTMLDivElement>(null);

  const { running, paused } = useMemo(() => sessionLists(sessions.repos, sessions.sessions), [sessions.repos, sessions.sessions]);
  // Each row follows its own session's tree; the list itself redraws only when the sessions change.
  const [trees] = useState(() => new SessionTrees(store, sessions.hidden));
  useEffect(() => trees.attach(), [trees]);
  useEffect(() => trees.setHidden(sessions.hidden), [trees, sessions.hidden]);
  const listed = useMemo(
    () => [...running, ...paused].map((e) => ({ root: e.session.id, repo: e.repo })),
    [running, paused],
  );
  const goals = useSessionGoals(client, listed, store);
  const last = useMemo(() => readLastSession(), [route]);
  const context = contextSession(route, running, paused, last);

  // ⌘ or Ctrl with N or a digit, from anywhere in the window.
  const runningRef = useRef(running);
  runningRef.current = running;
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      const shortcut = windowShortcut(e);
      if (!shortcut) return;
      if (shortcut.kind === "new") {
        e.preventDefault();
        navigate({ screen: "new" });
        return;
      }
      const chosen = numberedSession(runningRef.current, shortcut.digit);
      if (!chosen) return;
      e.preventDefault();
      navigate({ screen: "session", root: chosen.session.id, repo: chosen.repo, agent: chosen.session.id });
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [navigate]);

  // The split between the context panel and the list.
  const windowHeight = useWindowHeight();
  const [split, setSplit] = useState(() => readSplit());
  const shownSplit = clampSplit(split, windowHeight);
  const changeSplit = useCallback((height: number) => {
    const next = clampSplit(height);
    setSplit(next);
    storeSplit(next);
  }, []);
  const drag = useRef<{ y: number; height: number } | null>(null);
  const onSplitDown = (e: PointerEvent<HTMLDivElement>) => {
    drag.current = { y: e.clientY, height: shownSplit };
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onSplitMove = (e: PointerEvent<HTMLDivElement>) => {
    if (drag.current) changeSplit(drag.current.height + e.clientY - drag.current.y);
  };
  const onSplitUp = () => {
    drag.current = null;
  };
  const onSplitKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "ArrowUp" || e.key === "ArrowDown") {
      e.preventDefault();
      changeSplit(shownSplit + (e.key === "ArrowUp" ? -24 : 24));
    }
  };

  // Paused groups the user opened, by repository root.
  const [pausedOpen, setPausedOpen] = useState<ReadonlySet<string>>(() => new Set(readPausedOpen()));
  const toggleGroup = (repo: string) => {
    const next = new Set(pausedOpen);
    if (next.has(repo)) next.delete(repo);
    else next.add(repo);
    setPausedOpen(next);
    storePausedOpen([...next]);
  };

  // Folded sessions: opening a session's screen unfolds it.
  const [folded, setFolded] = useState<ReadonlySet<string>>(new Set());
  const shownRoot = route?.screen === "session" ? route.root : null;
  useEffect(() => {
    if (shownRoot) setFolded((f) => (f.has(shownRoot) ? new Set([...f].filter((id) => id !== shownRoot)) : f));
  }, [shownRoot]);
  const toggleFold = useCallback(
    (root: string) => setFolded((f) => (f.has(root) ? new Set([...f].filter((id) => id !== root)) : new Set([...f, root]))),
    [],
  );

  // The keyboard cursor follows the session on screen.
  const [cursor, setCursor] = useState<string | null>(null);
  const routeCursor = cursorForRoute(route);
  useEffect(() => {
    if (routeCursor) setCursor(routeCursor);
  }, [routeCursor]);

  const routeRef = useRef(route);
  routeRef.current = route;
  const sessionsRef = useRef(sessions);
  sessionsRef.current = sessions;
  const close = useCallback(
    (root: string, _repo: string, button: HTMLButtonElement | null) => {
      if (button && document.activeElement === button) listRef.current?.focus();
      const s = sessionsRef.current;
      const r = routeRef.current;
      if (r?.screen === "session" && r.root === root) navigate(s.after(root));
      void s.close(root);
    },
    [navigate],
  );
  const refreshAll = useCallback(async () => {
    await Promise.all([sessionsRef.current.reload(), refresh().catch(() => undefined)]);
  }, [refresh]);

  const rowContext = useMemo<RowContext>(
    () => ({ client, store, trees, navigate, setCursor, close, refreshAll, listRef }),
    [client, store, trees, navigate, close, refreshAll],
  );

  const onListKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget) return;
    const move = listMove(e.key);
    if (!move) return;
    const buttons = [...e.currentTarget.querySelectorAll<HTMLButtonElement>("button[data-row]")];
    if (buttons.length === 0) return;
    e.preventDefault();
    const keys = buttons.map((b) => b.dataset.row ?? "");
    if (move === "open") {
      const at = cursor === null ? -1 : keys.indexOf(cursor);
      const row = buttons[at < 0 ? 0 : at];
      const { root = "", repo = "", agent } = row.dataset;
      setCursor(keys[at < 0 ? 0 : at]);
      navigate({ screen: "session", root, repo, agent: agent || root });
      return;
    }
    const next = moveCursor(keys, cursor, move);
    if (next) {
      setCursor(next);
      buttons[keys.indexOf(next)]?.scrollIntoView?.({ block: "nearest" });
    }
  };

  const numbers = new Map(running.slice(0, 9).map((e, i) => [e.session.id, i + 1]));
  const repoName = new Map((sessions.repos ?? []).map((r) => [r.repo_root, r.name || r.repo_root]));
  const shownRepos = (sessions.repos ?? []).filter(
    (r) => running.some((e) => e.repo === r.repo_root) || paused.some((e) => e.repo === r.repo_root),
  );
  const isCurrent = (screen: Route["screen"]) => (route?.screen === screen ? "page" : undefined);

  let listBody;
  if (sessions.repos === null && sessions.error === null) listBody = <p className="sb-note" role="status">Loading…</p>;
  else if (sessions.repos === null) listBody = null;
  else if (sessions.repos.length === 0) listBody = <p className="sb-note">No repo yet. Run velmora once in a git repository.</p>;
  else
    listBody = (
      <>
        {shownRepos.map((repo) => {
          const mine = running.filter((e) => e.repo === repo.repo_root);
          const rest = paused.filter((e) => e.repo === repo.repo_root);
          const open = pausedOpen.has(repo.repo_root);
          const shownPaused = open ? rest : rest.filter((e) => context && e.session.id === context.root && e.repo === context.repo);
          return (
            <section key={repo.repo_root} className="sb-repo" aria-label={repoName.get(repo.repo_root)}>
              <h2 className="sb-repo-name" title={repo.repo_root}>
                {repoName.get(repo.repo_root)}
              </h2>
              {mine.map((entry) => (
                <SessionRow
                  key={entry.session.id}
                  entry={entry}
                  number={numbers.get(entry.session.id)}
                  folded={folded.has(entry.session.id)}
                  onFold={toggleFold}
                  cursor={cursor}
                  shownAgent={route?.screen === "session" && route.root === entry.session.id ? (route.agent ?? route.root) : null}
                  goal={goals.get(entry.session.id) ?? "unknown"}
                  ctx={rowContext}
                />
              ))}
              {rest.length > 0 && (
                <button
                  type="button"
                  className="sb-group"
                  aria-expanded={open}
                  onClick={() => toggleGroup(repo.repo_root)}
                >
                  <span aria-hidden="true">{open ? "▾" : "▸"}</span> Paused · {rest.length}
                </button>
              )}
              {shownPaused.map((entry) => (
                <PausedRow
                  key={entry.session.id}
                  entry={entry}
                  cursor={cursor}
                  current={route?.screen === "session" && route.root === entry.session.id}
                  goal={goals.get(entry.session.id) ?? "unknown"}
                  ctx={rowContext}
                />
              ))}
            </section>
          );
        })}
        {running.length === 0 && <p className="sb-note">Nothing running. Start a session, or continue a recent one.</p>}
      </>
    );

  return (
    <aside className="sidebar" aria-label="Sidebar">
      <div className="sb-head">
        <Logo />
      </div>
      <div className="sb-top">
        <button
          type="button"
          className="sb-new"
          title="New session (⌘N)"
          aria-current={isCurrent("new")}
          onClick={() => navigate({ screen: "new" })}
        >
          <span aria-hidden="true">+</span> New session
        </button>
        <button type="button" className="sb-link sb-inbox" aria-current={isCurrent("inbox")} onClick={() => navigate({ screen: "inbox" })}>
          <span className={count > 0 ? "sb-inbox-word busy" : "sb-inbox-word"}>Inbox</span>
          {count > 0 ? (
            <span className="sb-badge" aria-label={`${count} needing you`}>
              {count}
            </span>
          ) : (
            <span className="sb-empty-word">empty</span>
          )}
        </button>
      </div>
      <SessionContextPanel
        key={context ? `${context.repo}\n${context.root}` : ""}
        session={context}
        route={route}
        navigate={navigate}
        openUrl={openUrl}
        style={{ height: shownSplit }}
        trees={trees}
      />
      <div
        className="sb-split"
        role="separator"
        aria-orientation="horizontal"
        aria-label="Resize the session's context"
        aria-valuenow={shownSplit}
        aria-valuemin={SPLIT_MIN}
        aria-valuemax={splitMax(windowHeight)}
        tabIndex={0}
        onPointerDown={onSplitDown}
        onPointerMove={onSplitMove}
        onPointerUp={onSplitUp}
        onPointerCancel={onSplitUp}
        onKeyDown={onSplitKey}
      />
      <div ref={listRef} className="sb-list" role="group" tabIndex={0} aria-label="Sessions" onKeyDown={onListKey}>
        {sessions.closeError && (
          <p className="sb-alert" role="alert">
            {sessions.closeError}
          </p>
        )}
        {sessions.error && (
          <p className="sb-alert" role="alert">
            Couldn't load the sessions: {sessions.error}
          </p>
        )}
        {listBody}
      </div>
      <nav className="sb-pages" aria-label="Pages">
        {(
          [
            ["knowledge", "Knowledge"],
            ["agents", "Agents"],
            ["settings", "Settings"],
            ["account", "Account"],
          ] as const
        ).map(([screen, label]) => (
          <button key={screen} type="button" className="sb-link" aria-current={isCurrent(screen)} onClick={() => navigate({ screen })}>
            {label}
          </button>
        ))}
      </nav>
      <SidebarStatus
        onProviders={() => navigate({ screen: "settings", section: "providers", ask: nextAsk() })}
        onUsage={() => navigate({ screen: "account", section: "usage", ask: nextAsk() })}
      />
    </aside>
  );
});

interface SessionRowProps {
  entry: ListedSession;
  number: number | undefined;
  folded: boolean;
  onFold: (root: string) => void;
  cursor: string | null;
  shownAgent: string | null;
  goal: GoalState;
  ctx: RowContext;
}

function SessionRowView({ entry, number, folded, onFold, cursor, shownAgent, goal, ctx }: SessionRowProps) {
  const { session, repo } = entry;
  const { tree, alive } = useSessionView(ctx.trees, session.id);
  const ids = treeIds(tree);
  let working = 0;
  const walk = (node: TreeNode) => {
    if (statusMark(node.agent, node.workspace, alive[node.agent.id]).style === "busy") working += 1;
    node.children.forEach(walk);
  };
  if (tree) walk(tree);
  const done = goal === "done" || (goal === "none" && treeSettled(tree, alive));
  const key = rowKey("session", session.id);
  const title = `${session.id} · ${session.status ?? ""}${number !== undefined ? ` · ⌘${number}` : ""}`;
  const agentsWord = ids.size === 1 ? "agent" : "agents";
  // While the row is out of view the window lays it out as a box of about this height (see sidebar.css).
  const shownRows = { "--sb-agent-rows": folded || !tree ? 0 : ids.size } as CSSProperties;
  return (
    <div className="sb-session" style={shownRows}>
      <div className="sb-line">
        <button
          type="button"
          className={cursor === key ? "sb-row sb-session-row is-cursor" : "sb-row sb-session-row"}
          data-row={key}
          data-root={session.id}
          data-repo={repo}
          aria-current={shownAgent !== null ? "true" : undefined}
          title={title}
          onClick={() => {
            ctx.setCursor(key);
            ctx.navigate({ screen: "session", root: session.id, repo, agent: session.id });
          }}
        >
          <Dot tone={working > 0 ? "work" : "idle"} />
          <span className="sb-texts">
            <span className="sb-name">{session.name || session.goal || <em>No goal set</em>}</span>
            {/* in a narrow column the line breaks between its parts, not inside them */}
            <span className="sb-sub">
              <span>{session.id} ·</span> <span>{session.mode ?? ""} ·</span>{" "}
              <span>
                {ids.size} {agentsWord}
              </span>
              {working > 0 && (
                <>
                  {" "}
                  <span>· {working} working</span>
                </>
              )}
            </span>
          </span>
        </button>
        <CloseButton root={session.id} repo={repo} done={done} ctx={ctx} />
        {ids.size > 0 && (
          <button
            type="button"
            className="sb-fold"
            aria-label={folded ? `Show ${session.id}'s agents` : `Hide ${session.id}'s agents`}
            aria-expanded={!folded}
            onClick={() => onFold(session.id)}
          >
            <span aria-hidden="true">{folded ? "▸" : "▾"}</span>
          </button>
        )}
      </div>
      {!folded &&
        (tree ? (
          agentRows(tree).map(({ node, depth }) => (
            <AgentRow
              key={node.agent.id}
              node={node}
              depth={depth}
              root={session.id}
              repo={repo}
              life={alive[node.agent.id]}
              isCursor={cursor === rowKey("agent", node.agent.id)}
              current={shownAgent === node.agent.id}
              ctx={ctx}
            />
          ))
        ) : (
          <p className="sb-none">no agents yet</p>
        ))}
    </div>
  );
}

const SessionRow = memo(SessionRowView, (a, b) => {
  if (a.number !== b.number || a.folded !== b.folded || a.onFold !== b.onFold) return false;
  if (a.shownAgent !== b.shownAgent || a.goal !== b.goal || a.ctx !== b.ctx || !sameListed(a.entry, b.entry)) return false;
  // the cursor matters to a row only while it stands on one of the row's own rows
  const ids = treeIds(b.ctx.trees.view(b.entry.session.id).tree);
  const own = (cursor: string | null) =>
    cursor !== null && (cursor === rowKey("session", a.entry.session.id) || (cursor.startsWith("agent:") && ids.has(cursor.slice(6))));
  return (own(a.cursor) ? a.cursor : null) === (own(b.cursor) ? b.cursor : null);
});

const SESSION_FIELDS: (keyof SessionRecord)[] = ["id", "status", "status_since", "created_at", "name", "goal", "mode"];

/** Sessions come afresh with every load; a row only cares whether what it shows changed. */
function sameListed(a: ListedSession, b: ListedSession): boolean {
  return a.repo === b.repo && SESSION_FIELDS.every((f) => a.session[f] === b.session[f]);
}

interface AgentRowProps {
  node: TreeNode;
  depth: number;
  root: string;
  repo: string;
  life: unknown;
  isCursor: boolean;
  current: boolean;
  ctx: RowContext;
}

/** The rows of a tree in order, each with its depth (1 for the root). */
function agentRows(tree: TreeNode): { node: TreeNode; depth: number }[] {
  const rows: { node: TreeNode; depth: number }[] = [];
  const visit = (node: TreeNode, depth: number) => {
    rows.push({ node, depth });
    for (const child of node.children) visit(child, depth + 1);
  };
  visit(tree, 1);
  return rows;
}

// One row of the tree; a change of another agent of the session leaves it as it was.
const AgentRow = memo(
  function AgentRow({ node, depth, root, repo, life, isCursor, current, ctx }: AgentRowProps) {
    const { agent, workspace } = node;
    const mark = statusMark(agent, workspace, life);
    const key = rowKey("agent", agent.id);
    const branch = workspace.branch ?? "";
    return (
      <button
        type="button"
        className={isCursor ? "sb-row sb-agent-row is-cursor" : "sb-row sb-agent-row"}
        style={{ paddingLeft: 10 + (depth - 1) * 12 }}
        data-row={key}
        data-root={root}
        data-repo={repo}
        data-agent={agent.id}
        aria-current={current ? "true" : undefined}
        title={`${agent.id} · ${mark.glyph} ${mark.label} · ${branch}`}
        onClick={() => {
          ctx.setCursor(key);
          ctx.navigate({ screen: "session", root, repo, agent: agent.id });
        }}
      >
        <Dot tone={dotTone(mark, agent.status)} />
        <span className="sb-agent-text">
          {depth > 2 && <span aria-hidden="true">↳ </span>}
          {agent.id} · {depth === 1 ? "supervisor" : branch}
        </span>
        <span className="sb-word" data-style={mark.style}>
          {statusWord(mark, agent.status)}
        </span>
      </button>
    );
  },
  (a, b) =>
    sameNodeShown(a.node, b.node) &&
    a.depth === b.depth &&
    a.root === b.root &&
    a.repo === b.repo &&
    a.life === b.life &&
    a.isCursor === b.isCursor &&
    a.current === b.current &&
    a.ctx === b.ctx,
);

function CloseButton({ root, repo, done, ctx }: { root: string; repo: string; done: boolean; ctx: RowContext }) {
  const ref = useRef<HTMLButtonElement>(null);
  return (
    <button
      ref={ref}
      type="button"
      className={done ? "sb-close done" : "sb-close"}
      aria-label={done ? `Done: close session ${root}` : `Close session ${root}`}
      title="Close the session: it stops and leaves the list; its branches stay"
      onClick={() => ctx.close(root, repo, ref.current)}
    >
      {done ? "Done · Close" : <span aria-hidden="true">✕</span>}
    </button>
  );
}

interface PausedRowProps {
  entry: ListedSession;
  cursor: string | null;
  current: boolean;
  goal: GoalState;
  ctx: RowContext;
}

type Resume = ReturnType<typeof useResume>;

const PausedRow = memo(
  function PausedRow(props: PausedRowProps) {
    return props.ctx.client ? <ResumablePausedRow {...props} client={props.ctx.client} /> : <PausedRowBody {...props} resume={null} />;
  },
  (a, b) => {
    const key = rowKey("session", a.entry.session.id);
    return (
      sameListed(a.entry, b.entry) &&
      a.current === b.current &&
      a.goal === b.goal &&
      a.ctx === b.ctx &&
      (a.cursor === key) === (b.cursor === key)
    );
  },
);

function ResumablePausedRow(props: PausedRowProps & { client: DaemonClient }) {
  const { client, entry, ctx } = props;
  const root = entry.session.id;
  const repo = entry.repo;
  const onResumed = useCallback(() => ctx.navigate({ screen: "session", root, repo, agent: root }), [ctx, root, repo]);
  const resume = useResume(client, root, ctx.refreshAll, onResumed);
  return <PausedRowBody {...props} resume={resume} />;
}

function PausedRowBody({ entry, cursor, current, goal, ctx, resume }: PausedRowProps & { resume: Resume | null }) {
  const { session, repo } = entry;
  const done = goal === "done";
  const key = rowKey("session", session.id);
  const since = session.status_since ?? session.created_at;
  const age = typeof since === "number" ? ageText(Date.now() / 1000 - since) : "just now";
  let className = "sb-row sb-paused-row";
  if (cursor === key) className += " is-cursor";
  const Checklist = slots.PreflightChecklist;
  return (
    <div className={current ? "sb-paused current" : "sb-paused"}>
      <div className="sb-line">
        <button
          type="button"
          className={className}
          data-row={key}
          data-root={session.id}
          data-repo={repo}
          aria-current={current ? "true" : undefined}
          title={`${session.id} · ${session.status ?? ""}`}
          onClick={() => {
            ctx.setCursor(key);
            ctx.navigate({ screen: "session", root: session.id, repo, agent: session.id });
          }}
        >
          <Dot tone={session.status === "failed" ? "fail" : "paused"} />
          <span className="sb-texts">
            <span className="sb-name">{session.name || session.goal || <em>No goal set</em>}</span>
            <span className="sb-sub">
              {session.id} · {session.status}
              {age !== "just now" && ` ${age}`}
            </span>
          </span>
        </button>
        {resume && (
          <button
            type="button"
            className="sb-resume"
            title="Continue the session and open its chat"
            disabled={resume.busy}
            onClick={() => void resume.resume()}
          >
            Resume
          </button>
        )}
        <CloseButton root={session.id} repo={repo} done={done} ctx={ctx} />
      </div>
      {resume?.preflight && Checklist ? (
        <div className="sb-preflight">
          <Checklist
            preflight={resume.preflight}
            onRefresh={resume.setPreflight}
            onLaunch={() => void resume.resume()}
            launchLabel="Resume"
            repo={repo}
          />
        </div>
      ) : (
        resume?.notice?.failed && (
          <p className="sb-alert sb-resume-notice" role="alert">
            {resume.notice.text}
          </p>
        )
      )}
    </div>
  );
}

