import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import type { AgentRecord, DaemonClient, RepoRecord, WorkspaceRecord } from "../engine/client";
import { repoRootOf } from "../model";
import { useJob, useOptionalSessions } from "../store";
import {
  defaultMoveBranch,
  handoverConsequence,
  insideFolder,
  lastSegment,
  moveConsequence,
  movedText,
  rewindConsequence,
  scratchFolder,
  turnOf,
} from "./labels";
import "./actions.css";

export interface CloseSessionAction {
  label: string;
  close: () => void;
}

export interface AgentMenuProps {
  client: DaemonClient;
  agent: AgentRecord;
  workspace: WorkspaceRecord | null | undefined;
  gone?: boolean;
  root: string;
  repo: string;
  refresh: () => unknown;
  onAgent: (id: string) => void;
  onSession: (root: string, repo: string) => void;
  closeSession?: CloseSessionAction | null;
}

type Action = "rewind" | "handover" | "transfer" | "close" | "kill";
interface Pending {
  action: Action;
  agent: AgentRecord;
  workspace: WorkspaceRecord | null | undefined;
}
interface Result {
  text: string;
  failed: boolean;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));
const OTHER_FOLDER = "\u0000other";

/** The "⋯" button and its menu; a press outside the menu, or Escape, closes it. */
export function ActionsMenu({
  open,
  setOpen,
  children,
}: {
  open: boolean;
  setOpen: (open: boolean) => void;
  children: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    box.current?.querySelector<HTMLButtonElement>("[role=menuitem]:not(:disabled)")?.focus();
    return () => document.removeEventListener("mousedown", onPress);
  }, [open, setOpen]);
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      setOpen(false);
      button.current?.focus();
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const items = [...(box.current?.querySelectorAll<HTMLButtonElement>("[role=menuitem]:not(:disabled)") ?? [])];
    if (items.length === 0) return;
    e.preventDefault();
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const next = e.key === "ArrowDown" ? (at + 1) % items.length : (at - 1 + items.length) % items.length;
    items[next].focus();
  };
  return (
    <div className="act-menu-box" ref={box} onKeyDown={open ? onKey : undefined}>
      <button
        ref={button}
        type="button"
        className="act-more"
        aria-label="More actions"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <span aria-hidden="true">⋯</span>
      </button>
      {open && (
        <div className="act-menu" role="menu" aria-label="More actions">
          {children}
        </div>
      )}
    </div>
  );
}

function useScratchFolder(client: DaemonClient, asking: boolean): string | null {
  const [folder, setFolder] = useState<string | null>(null);
  const asked = useRef(false);
  useEffect(() => {
    if (!asking || asked.current) return;
    asked.current = true;
    let current = true;
    client.meta().then(
      (meta) => {
        if (current && typeof meta?.db_path === "string") setFolder(scratchFolder(meta.db_path));
      },
      () => undefined,
    );
    return () => {
      current = false;
      asked.current = false;
    };
  }, [client, asking]);
  return folder;
}

export function AgentMenu(props: AgentMenuProps) {
  const { client, agent, workspace, gone, root, repo, refresh, onAgent, onSession, closeSession } = props;
  const sessions = useOptionalSessions();
  const job = useJob();
  const [open, setOpen] = useState(false);
  const [pending, setPending] = useState<Pending | null>(null);
  const [result, setResult] = useState<Result | null>(null);
  const [busy, setBusy] = useState(false);
  const isRoot = agent.id === root;
  const scratch = useScratchFolder(client, isRoot);
  const isScratch = scratch !== null && insideFolder(repo, scratch);
  const working = busy || job.busy;

  // A different agent on screen drops what was under way for the last one, unless a rewind just
  // selected it: its result stays.
  const keepFor = useRef<string | null>(null);
  const shown = agent.id;
  const workingRef = useRef(working);
  workingRef.current = working;
  const clearJob = job.clear;
  // An agent closed or killed from here leaves its workspace, and the screen then shows another one; the
  // outcome must still be read.
  const endedHere = useRef<string | null>(null);
  const previous = useRef(shown);
  useEffect(() => {
    const before = previous.current;
    previous.current = shown;
    // the screen may show the root for a moment before the fresh worker reaches the snapshot
    if (keepFor.current !== null) {
      if (keepFor.current === shown) keepFor.current = null;
      return;
    }
    if (endedHere.current !== null && endedHere.current === before) {
      endedHere.current = null;
      setOpen(false);
      return;
    }
    if (workingRef.current) return;
    setPending(null);
    setResult(null);
    setOpen(false);
    clearJob();
  }, [shown, clearJob]);

  const choose = (action: Action) => {
    setOpen(false);
    setResult(null);
    job.clear();
    setPending({ action, agent, workspace });
  };

  const finish = (r: Result) => {
    setPending(null);
    setResult(r);
  };

  const confirmCloseOrKill = async (p: Pending) => {
    setBusy(true);
    try {
      endedHere.current = p.agent.id;
      if (p.action === "close") {
        const answer = (await client.close(p.agent.id)) as { closed?: unknown; stopped?: unknown };
        const name = String(answer?.closed ?? p.agent.id);
        finish({ text: answer?.stopped ? `${name} stopped and closed` : `${name} closed`, failed: false });
      } else {
        const answer = (await client.kill(p.agent.id)) as { killed?: unknown };
        finish({ text: `${String(answer?.killed ?? p.agent.id)} killed`, failed: false });
      }
      void Promise.resolve(refresh()).catch(() => undefined);
    } catch (e) {
      endedHere.current = null;
      finish({ text: messageOf(e), failed: true });
    }
    setBusy(false);
  };

  const items: ReactNode[] = [];
  if (isRoot) {
    items.push(<MenuItem key="handover" label="Hand over…" disabled={working} onPick={() => choose("handover")} />);
    if (isScratch) items.push(<MenuItem key="transfer" label="Move to a repo…" disabled={working} onPick={() => choose("transfer")} />);
  } else {
    items.push(<MenuItem key="rewind" label="Rewind…" disabled={working} onPick={() => choose("rewind")} />);
  }
  items.push(<MenuItem key="close" label="Close" danger disabled={working} onPick={() => choose("close")} />);
  items.push(<MenuItem key="kill" label="Kill" danger disabled={working} onPick={() => choose("kill")} />);
  if (closeSession) {
    items.push(<div key="sep" className="act-sep" role="separator" />);
    items.push(
      <MenuItem
        key="session"
        label={closeSession.label}
        onPick={() => {
          setOpen(false);
          closeSession.close();
        }}
      />,
    );
  }

  let dialog: ReactNode = null;
  if (pending) {
    const p = pending;
    const cancel = () => {
      setPending(null);
      job.clear();
    };
    let body: ReactNode;
    if (p.action === "close" || p.action === "kill") {
      body = (
        <ConfirmFoot
          consequence={
            p.action === "close"
              ? `Close ${p.agent.id}? It is stopped if running; its branch and work stay.`
              : `Kill ${p.agent.id}? It is stopped and its record deleted.`
          }
          failure={null}
          label={p.action === "close" ? "Confirm close" : "Confirm kill"}
          disabled={busy}
          onConfirm={() => void confirmCloseOrKill(p)}
          onCancel={cancel}
        />
      );
    } else if (p.action === "rewind") {
      body = (
        <RewindForm
          client={client}
          pending={p}
          repos={sessions?.repos ?? null}
          repo={repo}
          job={job}
          onCancel={cancel}
          onDone={(fresh, turn) => {
            void Promise.resolve(refresh()).catch(() => undefined);
            keepFor.current = fresh;
            finish({ text: `Rewound to turn ${turn}: ${fresh} starts fresh`, failed: false });
            onAgent(fresh);
          }}
        />
      );
    } else if (p.action === "handover") {
      body = (
        <HandoverForm
          client={client}
          root={root}
          busy={busy}
          setBusy={setBusy}
          onCancel={cancel}
          onDone={(id, to) => {
            void Promise.resolve(refresh()).catch(() => undefined);
            finish({ text: `Handed over to ${id} on ${to}`, failed: false });
            onSession(id, repo);
          }}
        />
      );
    } else {
      body = (
        <MoveForm
          client={client}
          root={root}
          repo={repo}
          scratch={scratch ?? ""}
          repos={sessions?.repos ?? null}
          job={job}
          onCancel={cancel}
          onDone={(text) => {
            void Promise.resolve(refresh()).catch(() => undefined);
            void sessions?.reload();
            finish({ text, failed: false });
          }}
        />
      );
    }
    dialog = (
      <div className="act-dialog" role="dialog" aria-label={`Confirm ${p.action}`}>
        {body}
      </div>
    );
  } else if (result) {
    dialog = (
      <div className="act-dialog" role="dialog" aria-label="Result">
        <p className={result.failed ? "act-result failed" : "act-result"} role={result.failed ? "alert" : "status"}>
          {result.text}
        </p>
        <div className="act-buttons">
          <button type="button" className="btn-quiet" onClick={() => setResult(null)}>
            Dismiss
          </button>
        </div>
      </div>
    );
  }

  return (
    <div className="act">
      {!gone && (
        <ActionsMenu open={open} setOpen={setOpen}>
          {items}
        </ActionsMenu>
      )}
      {dialog}
    </div>
  );
}

function MenuItem({ label, onPick, disabled, danger }: { label: string; onPick: () => void; disabled?: boolean; danger?: boolean }) {
  return (
    <button type="button" role="menuitem" className={danger ? "menu-entry act-item danger" : "menu-entry act-item"} disabled={disabled} onClick={onPick}>
      {label}
    </button>
  );
}

type JobHook = ReturnType<typeof useJob>;

const jobFailure = (job: JobHook): string | null => (job.job?.status === "failed" ? (job.job.error ?? "") : null);

/** The end of every confirmation: what it will do, why the last try failed, and the buttons. */
function ConfirmFoot({
  consequence,
  failure,
  label,
  disabled,
  onConfirm,
  onCancel,
}: {
  consequence: string;
  failure: string | null;
  label: string;
  disabled: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  return (
    <>
      <p className="act-text">{consequence}</p>
      {failure !== null && (
        <p className="act-error" role="alert">
          {failure}
        </p>
      )}
      <div className="act-buttons">
        <button type="button" className="btn act-danger" disabled={disabled} onClick={onConfirm}>
          {label}
        </button>
        <button type="button" className="btn-quiet" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </>
  );
}

function RewindForm({
  client,
  pending,
  repos,
  repo,
  job,
  onCancel,
  onDone,
}: {
  client: DaemonClient;
  pending: Pending;
  repos: RepoRecord[] | null;
  repo: string;
  job: JobHook;
  onCancel: () => void;
  onDone: (fresh: string, turn: number) => void;
}) {
  const { agent, workspace } = pending;
  const [turnText, setTurnText] = useState("");
  const [profile, setProfile] = useState("");
  const [note, setNote] = useState("");
  const [profiles, setProfiles] = useState<string[]>([]);
  const repoRoot = workspace ? (repoRootOf(workspace, repos ?? [], repo) ?? repo) : repo;
  useEffect(() => {
    let current = true;
    client.profiles(repoRoot).then(
      (list) => {
        if (!current || !Array.isArray(list)) return;
        const names = list
          .map((p) => (typeof p === "object" && p !== null ? (p as { name?: unknown }).name : undefined))
          .filter((n): n is string => typeof n === "string" && n !== agent.profile);
        setProfiles(names);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [client, repoRoot, agent.profile]);
  const turn = turnOf(turnText);
  const start = () => {
    const request: { to: number; profile?: string; note?: string } = { to: turn };
    if (profile !== "") request.profile = profile;
    if (note.trim() !== "") request.note = note.trim();
    job.start(`Rewinding ${agent.id}`, () => client.rewind(agent.id, request), (result) => {
      const fresh = typeof result === "object" && result !== null ? (result as { agent?: unknown }).agent : undefined;
      onDone(typeof fresh === "string" ? fresh : agent.id, turn);
    });
  };
  return (
    <>
      <div className="act-fields">
        <label className="act-field">
          <span>Turn</span>
          <input inputMode="numeric" placeholder="3" value={turnText} onChange={(e) => setTurnText(e.target.value)} autoFocus />
        </label>
        <label className="act-field">
          <span>Profile</span>
          <select value={profile} onChange={(e) => setProfile(e.target.value)}>
            <option value="">Same ({agent.profile ?? ""})</option>
            {profiles.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        </label>
        <label className="act-field wide">
          <span>Note</span>
          <input placeholder="What to do differently (optional)" value={note} onChange={(e) => setNote(e.target.value)} />
        </label>
      </div>
      <ConfirmFoot
        consequence={rewindConsequence(agent.id, turn)}
        failure={jobFailure(job)}
        label={job.busy ? "Rewinding…" : turn > 0 ? `Rewind to turn ${turn}` : "Rewind to turn …"}
        disabled={turn < 1 || job.busy}
        onConfirm={start}
        onCancel={onCancel}
      />
    </>
  );
}

function HandoverForm({
  client,
  root,
  busy,
  setBusy,
  onCancel,
  onDone,
}: {
  client: DaemonClient;
  root: string;
  busy: boolean;
  setBusy: (busy: boolean) => void;
  onCancel: () => void;
  onDone: (id: string, to: string) => void;
}) {
  const [to, setTo] = useState("");
  const [note, setNote] = useState("");
  const [error, setError] = useState<string | null>(null);
  const confirm = async () => {
    setBusy(true);
    setError(null);
    const target = to.trim();
    try {
      const answer = await client.handover(root, { to: target, note: note.trim() || null });
      setBusy(false);
      onDone(String(answer?.id ?? ""), target);
    } catch (e) {
      setError(messageOf(e));
      setBusy(false);
    }
  };
  return (
    <>
      <div className="act-fields">
        <label className="act-field wide">
          <span>Branch or worktree path</span>
          <input value={to} onChange={(e) => setTo(e.target.value)} autoFocus />
        </label>
        <label className="act-field wide">
          <span>Handoff note: rules, branch state, loose ends (optional)</span>
          <textarea rows={3} value={note} onChange={(e) => setNote(e.target.value)} />
        </label>
      </div>
      <ConfirmFoot
        consequence={handoverConsequence(to, root)}
        failure={error || null}
        label={busy ? "Handing over…" : "Confirm handover"}
        disabled={to.trim() === "" || busy}
        onConfirm={() => void confirm()}
        onCancel={onCancel}
      />
    </>
  );
}

function MoveForm({
  client,
  root,
  repo,
  scratch,
  repos,
  job,
  onCancel,
  onDone,
}: {
  client: DaemonClient;
  root: string;
  repo: string;
  scratch: string;
  repos: RepoRecord[] | null;
  job: JobHook;
  onCancel: () => void;
  onDone: (text: string) => void;
}) {
  const choices = (repos ?? []).filter((r) => !insideFolder(r.repo_root, scratch));
  const [choice, setChoice] = useState(choices[0]?.repo_root ?? OTHER_FOLDER);
  const [path, setPath] = useState("");
  const [branch, setBranch] = useState("");
  const fallbackBranch = defaultMoveBranch(repo);
  const target = choice === OTHER_FOLDER ? path.trim() : choice;
  const nameOf = (root: string) => (repos ?? []).find((r) => r.repo_root === root)?.name || null;
  const shownRepository = target === "" ? null : (nameOf(target) ?? target);
  const start = () => {
    const request: { target_path: string; branch?: string } = { target_path: target };
    if (branch.trim() !== "") request.branch = branch.trim();
    job.start("Moving the scratch work", () => client.transfer(root, request), (result) => {
      const r = (typeof result === "object" && result !== null ? result : {}) as { commits?: unknown; repo_root?: unknown; branch?: unknown };
      const into = typeof r.repo_root === "string" ? r.repo_root : target;
      const commits = typeof r.commits === "number" ? r.commits : 0;
      onDone(movedText(commits, nameOf(into) ?? lastSegment(into), typeof r.branch === "string" ? r.branch : branch.trim() || fallbackBranch));
    });
  };
  return (
    <>
      <div className="act-fields">
        <label className="act-field wide">
          <span>Repository</span>
          <select value={choice} onChange={(e) => setChoice(e.target.value)}>
            {choices.map((r) => (
              <option key={r.repo_root} value={r.repo_root}>
                {r.name || r.repo_root}
              </option>
            ))}
            <option value={OTHER_FOLDER}>Another folder…</option>
          </select>
        </label>
        {choice === OTHER_FOLDER && (
          <label className="act-field wide">
            <span>Repository path</span>
            <input placeholder="A folder inside a git repository" value={path} onChange={(e) => setPath(e.target.value)} />
          </label>
        )}
        <label className="act-field wide">
          <span>Branch</span>
          <input placeholder={fallbackBranch} value={branch} onChange={(e) => setBranch(e.target.value)} />
        </label>
      </div>
      <ConfirmFoot
        consequence={moveConsequence(branch.trim() || fallbackBranch, shownRepository)}
        failure={jobFailure(job)}
        label={job.busy ? "Moving…" : "Move the work"}
        disabled={target === "" || job.busy}
        onConfirm={start}
        onCancel={onCancel}
      />
    </>
  );
}

export function SessionMenu({ closeSession }: { closeSession: CloseSessionAction }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="act">
      <ActionsMenu open={open} setOpen={setOpen}>
        <MenuItem
          label={closeSession.label}
          onPick={() => {
            setOpen(false);
            closeSession.close();
          }}
        />
      </ActionsMenu>
    </div>
  );
}
