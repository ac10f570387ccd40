import { useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { DaemonError, type JsonObject, type Preflight, type RepoRecord } from "../engine";
import { Logo } from "../frame/Logo";
import { ProjectPicker } from "../onboarding/ProjectPicker";
import { PreflightChecklist } from "../providers";
import type { NewSessionScreenProps } from "../routes/slots";
import { useSessions } from "../store";
import { RepoCombobox } from "./RepoCombobox";
import { asConflict, isRunning, startBody, startedId, startFields, type Conflict, type ConflictChoice, type Note, type StartForm } from "./start";
import "./newsession.css";

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function capitalise(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

const EMPTY: StartForm = { task: "", branch: "", name: "", provider: "", autopilot: "" };

/** Where a session starts: describe the task in a repository, or first add a repository. */
export function NewSessionScreen({ client, onOpen, initialRepo, pickFolder, refresh }: NewSessionScreenProps) {
  const { repos, sessions, error: loadError, reload } = useSessions();
  const [chosen, setChosen] = useState<string | null>(initialRepo ?? null);

  const anyRunning = Object.values(sessions).some((list) => list.some(isRunning));
  let lede: string;
  if (repos === null) lede = "Loading…";
  else if (repos.length === 0) lede = "No repo is set up yet.";
  else if (!anyRunning) lede = "Nothing is running. Describe what velmora should work on, or pick a recent session in the sidebar.";
  else lede = "Start another session. The ones running are in the sidebar.";

  const picked = (repo: RepoRecord) => {
    setChosen(repo.repo_root);
    void reload().catch(() => {});
  };

  if (loadError && (repos === null || repos.length === 0))
    return (
      <div className="screen newsession">
        <div className="newsession-body">
          <Logo className="newsession-logo" />
          <div className="alert" role="alert">
            <p>Couldn't load sessions: {loadError}</p>
            <button type="button" className="btn" onClick={() => void reload().catch(() => {})}>
              Retry
            </button>
          </div>
        </div>
      </div>
    );

  return (
    <div className="screen newsession">
      <div className="newsession-body">
        <Logo className="newsession-logo" />
        <p className="newsession-lede" role="status">
          {lede}
        </p>
        {repos !== null && repos.length === 0 && (
          <section className="newsession-welcome" aria-labelledby="welcome-title">
            <h1 id="welcome-title" className="page-title">
              Welcome to velmora
            </h1>
            <p className="newsession-intro">
              velmora runs coding agents for you, each on its own branch in its own worktree, with a supervisor that hands out the
              work and a place here to see it all. No repo is set up yet: pick a project to start in.
            </p>
            <ProjectPicker client={client} pickFolder={pickFolder} onPicked={picked} />
          </section>
        )}
        {repos !== null && repos.length > 0 && (
          <StartForm
            client={client}
            repos={repos}
            running={sessions}
            chosen={chosen}
            onChosen={picked}
            onOpen={onOpen}
            pickFolder={pickFolder}
            refresh={refresh}
            reload={reload}
          />
        )}
      </div>
    </div>
  );
}

interface StartFormProps extends Pick<NewSessionScreenProps, "client" | "onOpen" | "pickFolder" | "refresh"> {
  repos: RepoRecord[];
  running: Record<string, { status?: string | null }[]>;
  chosen: string | null;
  onChosen: (repo: RepoRecord) => void;
  reload: () => Promise<void>;
}

function StartForm({ client, repos, running, chosen, onChosen, onOpen, pickFolder, refresh, reload }: StartFormProps) {
  const listed = (root: string | null) => root !== null && repos.some((r) => r.repo_root === root);
  const [selected, setSelected] = useState<string | null>(() => (listed(chosen) ? chosen : (repos[0]?.repo_root ?? null)));
  const [form, setForm] = useState<StartForm>(EMPTY);
  const [providers, setProviders] = useState<string[]>([]);
  const [adding, setAdding] = useState(false);
  const [options, setOptions] = useState(false);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notes, setNotes] = useState<Note[]>([]);
  const [conflict, setConflict] = useState<{ conflict: Conflict; fields: JsonObject; session: string | null } | null>(null);
  const [checklist, setChecklist] = useState<{ preflight: Preflight; fields: JsonObject } | null>(null);
  const task = useRef<HTMLTextAreaElement>(null);

  // A chosen repository (from the route or just added) is selected once it is listed; a selection
  // that left the list falls back to the first.
  useEffect(() => {
    if (listed(chosen)) setSelected(chosen);
  }, [chosen, repos]);
  useEffect(() => {
    if (!listed(selected)) setSelected(repos[0]?.repo_root ?? null);
  }, [repos, selected]);

  useEffect(() => {
    task.current?.focus();
    let live = true;
    client.profiles().then(
      (rows) => {
        if (!live || !Array.isArray(rows)) return;
        const keys = rows
          .map((p) => (p && typeof p === "object" ? (p as { provider?: unknown }).provider : undefined))
          .filter((k): k is string => typeof k === "string" && k !== "");
        setProviders([...new Set(keys)].sort());
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client]);

  const repo = repos.find((r) => r.repo_root === selected) ?? null;
  const here = selected ? (running[selected] ?? []).filter(isRunning).length : 0;

  const start = async (fields: JsonObject, choice?: ConflictChoice) => {
    if (!selected) return;
    const root = selected;
    setStarting(true);
    setError(null);
    setNotes([]);
    let id: string | null = null;
    try {
      const answer = await client.startSession(startBody(root, fields, choice));
      setConflict(null);
      setChecklist(null);
      const started = startedId(answer);
      id = started.id;
      setNotes(started.notes);
      if (id) setForm((f) => ({ ...f, task: "", branch: "", name: "" }));
    } catch (e) {
      if (e instanceof DaemonError && e.conflict) {
        const c = asConflict(e.conflict);
        setChecklist(null);
        setConflict({ conflict: c, fields, session: c.sessions[c.default ?? -1]?.id ?? null });
      } else if (e instanceof DaemonError && e.preflight) {
        setConflict(null);
        setChecklist({ preflight: e.preflight, fields });
      } else {
        setError(messageOf(e));
      }
    }
    setStarting(false);
    await Promise.all([
      reload().catch((e: unknown) => setError(messageOf(e))),
      id ? refresh().catch(() => {}) : Promise.resolve(),
    ]);
    if (id) onOpen(id, root);
  };

  const submit = (e?: FormEvent) => {
    e?.preventDefault();
    if (starting || !selected) return;
    void start(startFields(form));
  };
  const onTaskKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      submit();
    }
  };
  const set = (key: keyof StartForm) => (e: { target: { value: string } }) => setForm((f) => ({ ...f, [key]: e.target.value }));

  return (
    <>
      <form className="newsession-form" onSubmit={submit} aria-label="Start a session">
        <textarea
          aria-label="What should velmora work on?"
          ref={task}
          className="newsession-task"
          rows={3}
          placeholder="What should velmora work on? Describe the task; the supervisor plans and hands out the work."
          value={form.task}
          onChange={set("task")}
          onKeyDown={onTaskKey}
        />
        <div className="newsession-row">
          {repos.length > 1 ? (
            <RepoCombobox repos={repos} value={selected} onChange={setSelected} />
          ) : (
            <span className="newsession-in">
              in <strong>{repo?.name}</strong>
            </span>
          )}
          <button type="button" className="btn-quiet" aria-expanded={adding} onClick={() => setAdding((a) => !a)}>
            Add a project…
          </button>
          {here > 0 && (
            <span className="note-small newsession-here">
              {here === 1 ? "one session already runs here" : `${here} sessions already run here`}
            </span>
          )}
          <span className="newsession-spacer" />
          <button type="button" className="btn-quiet" aria-expanded={options} onClick={() => setOptions((o) => !o)}>
            Options {options ? "▴" : "▾"}
          </button>
          <span className="newsession-hint mono" aria-hidden="true">
            ⌘↵
          </span>
          <button type="submit" className="btn-primary" disabled={starting || !selected}>
            Start
          </button>
        </div>
        {options && (
          <div className="newsession-options">
            <input
              className="input-underline"
              aria-label="Session name"
              placeholder="Session name (optional)"
              value={form.name}
              onChange={set("name")}
            />
            <input
              className="input-underline mono"
              aria-label="Branch"
              placeholder="Branch (its own worktree)"
              spellCheck={false}
              value={form.branch}
              onChange={set("branch")}
            />
            {providers.length > 0 && (
              <select className="input-underline" aria-label="Supervisor CLI" value={form.provider} onChange={set("provider")}>
                <option value="">default CLI</option>
                {providers.map((p) => (
                  <option key={p} value={p}>
                    {p}
                  </option>
                ))}
              </select>
            )}
            <select className="input-underline" aria-label="Autopilot" value={form.autopilot} onChange={set("autopilot")}>
              <option value="">autopilot: repo default</option>
              <option value="on">autopilot on</option>
              <option value="off">autopilot off</option>
            </select>
          </div>
        )}
      </form>
      {adding && (
        <section className="newsession-add" aria-label="Add a project">
          <ProjectPicker
            client={client}
            pickFolder={pickFolder}
            onPicked={(r) => {
              setAdding(false);
              onChosen(r);
            }}
          />
        </section>
      )}
      {error && (
        <p className="alert newsession-error" role="alert">
          {error}
        </p>
      )}
      {conflict && (
        <ConflictChooser
          conflict={conflict.conflict}
          selected={conflict.session}
          onSelect={(session) => setConflict((c) => (c ? { ...c, session } : c))}
          disabled={starting}
          onChoose={(key) => conflict.session && void start(conflict.fields, { key, session: conflict.session })}
          onCancel={() => setConflict(null)}
        />
      )}
      {checklist && (
        <PreflightChecklist
          preflight={checklist.preflight}
          onRefresh={(next) => setChecklist((c) => (c ? { ...c, preflight: next } : c))}
          onLaunch={() => void start(checklist.fields)}
          launchLabel="Start"
          repo={selected ?? undefined}
        />
      )}
      {notes.length > 0 && (
        <ul className="newsession-notes">
          {notes.map((n, i) => (
            <li key={i} className={`newsession-note tone-${n.tone === "warn" || n.tone === "ok" ? n.tone : "other"}`}>
              {n.text}
            </li>
          ))}
        </ul>
      )}
    </>
  );
}

function ConflictChooser({
  conflict,
  selected,
  onSelect,
  disabled,
  onChoose,
  onCancel,
}: {
  conflict: Conflict;
  selected: string | null;
  onSelect: (id: string) => void;
  disabled: boolean;
  onChoose: (key: string) => void;
  onCancel: () => void;
}) {
  return (
    <div className="card newsession-conflict" role="group" aria-label="Session already running">
      <p className="newsession-conflict-message">{conflict.message}</p>
      <div className="newsession-conflict-sessions">
        {conflict.sessions.map((s) => (
          <label key={s.id} className="newsession-conflict-session">
            <input type="radio" name="conflict-session" checked={selected === s.id} onChange={() => onSelect(s.id)} />
            <span className="mono">{s.id}</span>
            <span className="newsession-conflict-name">{s.name || s.goal || s.status}</span>
          </label>
        ))}
      </div>
      <div className="row gap-1">
        {conflict.choices.map((c) => (
          <button key={c.key} type="button" className="btn" disabled={disabled || !selected} onClick={() => onChoose(c.key)}>
            {capitalise(c.label)}
          </button>
        ))}
        <button type="button" className="btn-quiet" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
