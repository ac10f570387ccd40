import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { displayError, type DaemonClient, type DaemonError } from "../engine";
import { useTerminalBridge } from "../bridge/terminal";
import { SideSheet } from "../sessions/SideSheet";
import { useAppState, useJob } from "../store";
import type { Readiness } from "../goal/model";
import {
  afterLoad,
  editBlock,
  editErrorText,
  inConflict,
  isStale,
  linesMatch,
  NEW_FILE_KEY,
  parseHunks,
  plural,
  spliceHunk,
  splitPath,
  statusLetter,
  summarize,
  supervisorReason,
  type DiffFile,
  type Draft,
  type FileSummary,
  type Hunk,
  type Pin,
} from "./model";
import "./review.css";

export interface ReviewSheetProps {
  client: DaemonClient;
  root: string;
  repo: string;
  readiness: Readiness & { reload?: () => Promise<void> };
  onClose: () => void;
  openUrl: (url: string) => Promise<void>;
}

interface LoadedDiff {
  branch: string;
  base: string;
  files: FileSummary[];
}

const message = (e: unknown) => displayError(e instanceof Error ? e.message : String(e));

function useSupervisorStatus(root: string): string | null {
  const workspaces = useAppState((s) => s.workspaces);
  return useMemo(() => {
    for (const ws of workspaces) for (const a of ws.agents ?? []) if (a.id === root) return a.status ?? "";
    return null;
  }, [workspaces, root]);
}

/** Puts text on the clipboard: the window shell's copy in the app, the browser's elsewhere. */
function useCopy(): (text: string) => Promise<void> {
  const bridge = useTerminalBridge();
  return useCallback(
    async (text: string) => {
      if (bridge) await bridge.copy(text);
      else await navigator.clipboard.writeText(text);
    },
    [bridge],
  );
}

export function ReviewSheet(props: ReviewSheetProps) {
  const { client, root, repo, readiness, onClose, openUrl } = props;
  const supervisor = supervisorReason(useSupervisorStatus(root));
  const editable = supervisor === null;

  const [diff, setDiff] = useState<LoadedDiff | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [notReady, setNotReady] = useState<string[] | null>(null);
  const [pins, setPins] = useState<Record<string, Pin>>({});
  const [drafts, setDrafts] = useState<Record<string, Draft>>({});
  const [selected, setSelected] = useState<string | null>(null);
  const [newOpen, setNewOpen] = useState(false);
  const [actionError, setActionError] = useState<string | null>(null);
  const [step, setStep] = useState<"diff" | "pr">("diff");
  const [autoPr, setAutoPr] = useState(false);

  const loadGen = useRef(0);
  const asked = useRef(new Set<string>());
  const staleSeen = useRef(new Set<string>());
  const retries = useRef(0);
  const lastFailed = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const readyNow = useRef(readiness.state);
  readyNow.current = readiness.state;

  const load = useCallback(async () => {
    const g = ++loadGen.current;
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    asked.current = new Set();
    setPins({});
    let clean = false;
    try {
      const a = (await client.sessionDiff(root)) as { branch?: string; base?: string; files?: DiffFile[] };
      if (g !== loadGen.current) return;
      setDiff({ branch: String(a.branch ?? ""), base: String(a.base ?? ""), files: (a.files ?? []).map(summarize) });
      setLoadError(null);
      setNotReady(null);
      clean = true;
    } catch (e) {
      if (g !== loadGen.current) return;
      const err = e as DaemonError;
      if (err?.code === "not_ready") {
        setNotReady(err.reasons && err.reasons.length ? err.reasons : [err.message]);
        setLoadError(null);
      } else setLoadError(message(e));
    }
    lastFailed.current = !clean;
    const next = afterLoad(retries.current, clean);
    if (clean) retries.current = 0;
    else if (readyNow.current === "ready" && next.delay !== null) {
      retries.current = next.retries;
      timer.current = setTimeout(() => void load(), next.delay);
    }
  }, [client, root]);

  useEffect(() => {
    void load();
    return () => {
      loadGen.current++;
      if (timer.current) clearTimeout(timer.current);
    };
  }, [load]);

  // The engine judging the session ready again is worth a fresh look at once.
  const previous = useRef(readiness.state);
  useEffect(() => {
    const was = previous.current;
    previous.current = readiness.state;
    if (readiness.state !== "ready" || was === "ready") return;
    if (was === "not_ready" || lastFailed.current) {
      retries.current = 0;
      void load();
    }
  }, [readiness.state, load]);

  useEffect(() => {
    let live = true;
    client.config(repo).then(
      (a) => live && setAutoPr((a as { repo?: { auto_pr?: unknown } } | null)?.repo?.auto_pr === true),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [client, repo]);

  const files = diff?.files ?? [];
  const orphans = Object.keys(drafts).filter((k) => k !== NEW_FILE_KEY && !files.some((f) => f.path === k));
  const current: FileSummary | null =
    files.find((f) => f.path === selected) ??
    (selected && orphans.includes(selected) ? { path: selected, oldPath: null, status: "modified", lines: [], added: 0, removed: 0, binary: false } : null) ??
    files[0] ??
    null;
  const orphanShown = current !== null && orphans.includes(current.path);

  // Pin the file being looked at, so that edits can be checked against what the engine has now.
  useEffect(() => {
    if (!current || orphanShown || current.binary || current.status === "deleted") return;
    const path = current.path;
    if (asked.current.has(path)) return;
    asked.current.add(path);
    const g = loadGen.current;
    client.sessionFile(root, path).then(
      (a) => g === loadGen.current && setPins((p) => ({ ...p, [path]: { content: String(a.content ?? ""), base: a.base ?? null } })),
      () => g === loadGen.current && setPins((p) => ({ ...p, [path]: null })),
    );
  }, [client, root, current, orphanShown]);

  const hunks = useMemo(() => (current ? parseHunks(current.lines) : []), [current]);
  const pin = current ? pins[current.path] : undefined;
  const stale = current !== null && !orphanShown && isStale(current, hunks, pin);

  useEffect(() => {
    if (!stale || !pin || pin.base === null) return;
    if (staleSeen.current.has(pin.base)) return;
    staleSeen.current.add(pin.base);
    void load();
  }, [stale, pin, load]);

  const rechecking = readiness.state !== "ready" || (diff !== null && notReady !== null);
  const prUrl = typeof readiness.pr?.url === "string" ? readiness.pr.url : null;
  const engineOpened = autoPr && prUrl !== null;

  const setDraft = (key: string, change: Partial<Draft> | null) =>
    setDrafts((d) => {
      if (change === null) {
        const { [key]: _, ...rest } = d;
        return rest;
      }
      return d[key] ? { ...d, [key]: { ...d[key], ...change } } : d;
    });

  const startHunk = (file: FileSummary, h: Hunk) => {
    if (!pin) return;
    setDrafts((d) => ({
      ...d,
      [file.path]: { mode: "hunk", text: h.newLines.join("\n"), base: pin.base, header: h.header, newStart: h.newStart, newCount: h.newCount, snapshot: h.newLines, conflict: false },
    }));
  };
  const startFull = (file: FileSummary) => {
    if (!pin) return;
    setDrafts((d) => ({
      ...d,
      [file.path]: { mode: "full", text: pin.content, base: pin.base, header: file.path, newStart: 1, newCount: 0, snapshot: [], conflict: false },
    }));
  };

  const save = async (path: string) => {
    const d = drafts[path];
    if (!d || d.saving || inConflict(d, pins[path])) return;
    setDraft(path, { saving: true, refused: null });
    try {
      if (d.mode === "hunk") {
        let now: { content: string; base: string | null };
        try {
          now = await client.sessionFile(root, path);
        } catch {
          setDraft(path, { saving: false, conflict: true });
          return;
        }
        if (now.base !== d.base || !linesMatch(now.content, d.newStart, d.newCount, d.snapshot)) {
          setDraft(path, { saving: false, conflict: true });
          return;
        }
        await client.putSessionFile(root, { path, content: spliceHunk(now.content, d.newStart, d.newCount, d.text), base: d.base });
      } else {
        await client.putSessionFile(root, { path, content: d.text, base: d.base });
      }
      setDraft(path, null);
      void load();
    } catch (e) {
      if ((e as DaemonError)?.code === "stale") setDraft(path, { saving: false, conflict: true });
      else setDraft(path, { saving: false, refused: editErrorText(e) });
    }
  };

  const saveNew = async () => {
    const d = drafts[NEW_FILE_KEY];
    if (!d || d.saving) return;
    const path = d.header.trim();
    if (!path) {
      setDraft(NEW_FILE_KEY, { refused: "Name the file first." });
      return;
    }
    const text = d.text;
    setDraft(NEW_FILE_KEY, { saving: true, refused: null });
    try {
      await client.putSessionFile(root, { path, content: text });
      setDrafts((all) => {
        const now = all[NEW_FILE_KEY];
        if (!now) return all;
        if (now.header.trim() === path && now.text === text) {
          const { [NEW_FILE_KEY]: _, ...rest } = all;
          return rest;
        }
        return { ...all, [NEW_FILE_KEY]: { ...now, saving: false } };
      });
      setNewOpen(false);
      setSelected(path);
      void load();
    } catch (e) {
      setDraft(NEW_FILE_KEY, { saving: false, refused: editErrorText(e) });
    }
  };

  const remove = async (file: FileSummary) => {
    const p = pins[file.path];
    if (!p) return;
    setActionError(null);
    try {
      await client.deleteSessionFile(root, { path: file.path, base: p.base });
      void load();
    } catch (e) {
      setActionError(editErrorText(e));
    }
  };

  const openNew = () => {
    setDrafts((d) =>
      d[NEW_FILE_KEY] ? d : { ...d, [NEW_FILE_KEY]: { mode: "new", text: "", base: null, header: "", newStart: 1, newCount: 0, snapshot: [], conflict: false, saving: false, refused: null } },
    );
    setNewOpen(true);
  };

  const pill = editable ? (
    <span className="review-pill" title="Click a hunk, Full file, + New file or a file's ✕: every edit becomes a commit on the session branch.">
      ✎ fully editable · supervisor idle
    </span>
  ) : (
    <span className="review-pill off" title={`Editing is off: ${supervisor}.`}>
      ✎ editing off · {supervisor}
    </span>
  );

  const added = files.reduce((n, f) => n + f.added, 0);
  const removed = files.reduce((n, f) => n + f.removed, 0);
  const subtitle = (
    <>
      {diff && (
        <>
          {plural(files.length, "file")} · <span className="review-add">+{added}</span> <span className="review-del">−{removed}</span>{" "}
        </>
      )}
      {rechecking ? "· velmora is re-checking the session" : "· velmora judges it ready: every milestone passed, nothing running or waiting"} {pill}
    </>
  );

  const firstReason = notReady?.[0] ?? readiness.reasons[0] ?? null;

  const footer =
    step === "pr" ? undefined : (
      <div className="review-foot">
        <span className="review-legend">e edit hunk · o full file · esc close</span>
        {engineOpened ? (
          <button type="button" className="btn-primary" onClick={() => void openUrl(prUrl!).catch((e) => setActionError(message(e)))}>
            Open the PR ↗
          </button>
        ) : (
          <button type="button" className="btn-primary" disabled={!diff || prUrl !== null} onClick={() => setStep("pr")}>
            Open PR…
          </button>
        )}
      </div>
    );

  let body: ReactNode;
  if (step === "pr") {
    body = <PrStep client={client} root={root} diff={diff} readiness={readiness} openUrl={openUrl} onBack={() => setStep("diff")} onClose={onClose} />;
  } else if (loadError && !diff) {
    body = (
      <div className="alert" role="alert">
        <span>{loadError}</span>
        <button type="button" className="btn" onClick={() => void load()}>
          Retry
        </button>
      </div>
    );
  } else if (notReady && !diff) {
    body = (
      <div className="review-notready">
        <p>The engine doesn't judge this session ready for a PR after all:</p>
        <ul>
          {notReady.map((r, i) => (
            <li key={i}>{r}</li>
          ))}
        </ul>
      </div>
    );
  } else if (!diff) {
    body = <p className="review-faint" role="status">Loading the session's changes…</p>;
  } else {
    const newDraft = drafts[NEW_FILE_KEY];
    body = (
      <>
        {loadError && (
          <div className="alert" role="alert">
            <span>{loadError}</span>
            <button type="button" className="btn" onClick={() => void load()}>
              Retry
            </button>
          </div>
        )}
        <p className="review-count">
          {plural(files.length, "file")} changed against <span className="mono">{diff.base}</span>
        </p>
        {actionError && (
          <p className="review-error" role="alert">
            {actionError}
          </p>
        )}
        <div className="review-panes">
          <nav className="review-files" aria-label="Changed files">
            <button type="button" className="btn-quiet review-new" disabled={!editable && !newDraft} onClick={openNew}>
              + New file…
            </button>
            <ul>
              {newDraft && (
                <li>
                  <button type="button" className={newOpen ? "review-file selected" : "review-file"} onClick={() => setNewOpen(true)}>
                    <span className="review-letter added">A</span>
                    <span className="review-name">{newDraft.header.trim() || "new file"}</span>
                    <span className="review-faint">unsaved</span>
                  </button>
                </li>
              )}
              {files.map((f) => (
                <FileRow
                  key={f.path}
                  file={f}
                  selected={!newOpen && current?.path === f.path}
                  onSelect={() => {
                    setNewOpen(false);
                    setSelected(f.path);
                  }}
                  canDelete={editable && !!pins[f.path]}
                  onDelete={f.status === "deleted" ? null : () => void remove(f)}
                />
              ))}
              {orphans.map((path) => {
                const { folder, name } = splitPath(path);
                return (
                  <li key={path}>
                    <button
                      type="button"
                      className={!newOpen && current?.path === path ? "review-file selected" : "review-file"}
                      onClick={() => {
                        setNewOpen(false);
                        setSelected(path);
                      }}
                    >
                      <span className="review-letter">·</span>
                      <span className="review-name" title={path}>
                        <span className="review-faint">{folder}</span>
                        {name}
                      </span>
                      <span className="review-faint">not in the diff anymore</span>
                    </button>
                  </li>
                );
              })}
            </ul>
          </nav>
          <section className="review-view">
            {newOpen && newDraft ? (
              <NewFileEditor
                draft={newDraft}
                onChange={(c) => setDraft(NEW_FILE_KEY, c)}
                onSave={() => void saveNew()}
                onDiscard={() => {
                  if (newDraft.saving) return;
                  setDraft(NEW_FILE_KEY, null);
                  setNewOpen(false);
                }}
              />
            ) : current ? (
              <FileView
                key={current.path}
                file={current}
                orphan={orphanShown}
                hunks={hunks}
                pin={pin}
                stale={stale}
                draft={drafts[current.path]}
                supervisor={supervisor}
                onStartHunk={(h) => startHunk(current, h)}
                onStartFull={() => startFull(current)}
                onChange={(text) => setDraft(current.path, { text })}
                onSave={() => void save(current.path)}
                onDiscard={() => setDraft(current.path, null)}
                onReload={() => void load()}
              />
            ) : (
              <p className="review-faint">No changes against {diff.base}.</p>
            )}
          </section>
        </div>
      </>
    );
  }

  return (
    <SideSheet
      label="Review & open PR"
      wide
      title={
        <>
          Review & open PR
          {diff && (
            <span className="review-branches">
              {" "}
              {diff.branch} → {diff.base}
            </span>
          )}
        </>
      }
      subtitle={subtitle}
      footer={footer}
      onClose={onClose}
    >
      {rechecking && (
        <p className="review-recheck" role="status">
          velmora is re-checking the session{firstReason ? `: ${firstReason}` : ""}. Nothing here is lost.
        </p>
      )}
      {engineOpened && (
        <div className="review-opened" role="status">
          <span>✓ velmora opened the PR.</span>{" "}
          <a
            href={prUrl!}
            onClick={(e) => {
              e.preventDefault();
              void openUrl(prUrl!).catch((err) => setActionError(message(err)));
            }}
          >
            {prUrl}
          </a>{" "}
          <span>Keep editing here: every edit goes onto the PR's branch.</span>
        </div>
      )}
      {body}
    </SideSheet>
  );
}

function FileRow(props: { file: FileSummary; selected: boolean; onSelect: () => void; canDelete: boolean; onDelete: (() => void) | null }) {
  const { file, selected, onSelect, canDelete, onDelete } = props;
  const { folder, name } = splitPath(file.path);
  return (
    <li className="review-file-row">
      <button type="button" className={selected ? "review-file selected" : "review-file"} aria-current={selected || undefined} onClick={onSelect}>
        <span className={`review-letter ${file.status}`}>{statusLetter[file.status]}</span>
        <span className="review-name" title={file.oldPath ? `${file.oldPath} → ${file.path}` : file.path}>
          <span className="review-faint">{folder}</span>
          {name}
        </span>
        <span className="review-counts">
          <span className="review-add">+{file.added}</span> <span className="review-del">-{file.removed}</span>
        </span>
      </button>
      {onDelete && (
        <button
          type="button"
          className="btn-quiet review-delete"
          aria-label={`Delete ${file.path} from the branch`}
          title={`Delete ${file.path} from the branch`}
          disabled={!canDelete}
          onClick={onDelete}
        >
          ✕
        </button>
      )}
    </li>
  );
}

interface FileViewProps {
  file: FileSummary;
  orphan: boolean;
  hunks: Hunk[];
  pin: Pin | undefined;
  stale: boolean;
  draft: Draft | undefined;
  supervisor: string | null;
  onStartHunk: (h: Hunk) => void;
  onStartFull: () => void;
  onChange: (text: string) => void;
  onSave: () => void;
  onDiscard: () => void;
  onReload: () => void;
}

function lineClass(line: string): string {
  if (line.startsWith("@@")) return "branch";
  if (line.startsWith("+")) return "pass";
  if (line.startsWith("-")) return "attention";
  return "";
}

function FileView(props: FileViewProps) {
  const { file, orphan, hunks, pin, stale, draft, supervisor, onStartHunk, onStartFull, onChange, onSave, onDiscard, onReload } = props;
  const [focused, setFocused] = useState(0);
  const block = editBlock({ supervisor: supervisor as never, summary: file, pinned: pin === undefined ? "pending" : pin === null ? "failed" : "ok", stale, hasDraft: !!draft });
  const canStart = !orphan && block === null && !!pin;
  const reason = block ? `Editing is off: ${block}` : null;
  const conflict = draft ? inConflict(draft, pin) : false;
  const full = draft?.mode === "full";
  const movedDraft = draft?.mode === "hunk" && !hunks.some((h) => h.header === draft.header) ? draft : null;

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget || hunks.length === 0 || e.metaKey || e.ctrlKey || e.altKey) return;
    if (e.key === "j") setFocused((i) => Math.min(hunks.length - 1, i + 1));
    else if (e.key === "k") setFocused((i) => Math.max(0, i - 1));
    else if (e.key === "e" && canStart) onStartHunk(hunks[Math.min(focused, hunks.length - 1)]);
    else if (e.key === "o" && canStart) onStartFull();
    else return;
    e.preventDefault();
  };

  const editor = (what: string) =>
    draft && (
      <Editor
        draft={draft}
        conflict={conflict}
        what={what}
        label={full ? `Edit ${file.path}` : `Edit the new side of ${draft.header}`}
        onChange={onChange}
        onSave={onSave}
        onDiscard={onDiscard}
        onReload={onReload}
      />
    );

  return (
    <div className="review-file-view" tabIndex={0} onKeyDown={onKey} aria-label={`Diff of ${file.path}`}>
      <header className="review-file-head">
        <span className="review-path mono">{file.status === "renamed" && file.oldPath ? `${file.oldPath} → ${file.path}` : file.path}</span>
        {orphan ? (
          <span className="review-faint">not in the diff anymore · your edit is kept until you save or discard it</span>
        ) : (
          <>
            {!full && <span className="review-faint">{plural(hunks.length, "hunk")}</span>}
            <label className="review-switch" title={full ? "The whole file is being edited: save or discard it" : canStart ? "Edit the whole file in a box" : (reason ?? undefined)}>
              <input type="checkbox" role="switch" checked={full} disabled={!full && !canStart} onChange={() => (full ? onDiscard() : onStartFull())} />
              Full file
            </label>
          </>
        )}
      </header>
      {full ? (
        editor(`The whole of ${file.path}; your edit becomes a commit on the session branch.`)
      ) : orphan ? (
        editor("Your edit becomes a commit on the session branch.")
      ) : file.binary ? (
        <p className="review-faint">Binary file.</p>
      ) : stale && !draft ? (
        <div className="alert" role="alert">
          <span>
            {file.path} changed since the diff was read; the hunks shown no longer describe it, so nothing can be edited from them.
          </span>
          <button type="button" className="btn" onClick={onReload}>
            Reload the diff
          </button>
        </div>
      ) : hunks.length === 0 ? (
        <pre className="review-lines">
          {file.lines.map((l, i) => (
            <div key={i} className={lineClass(l)}>
              {l || " "}
            </div>
          ))}
        </pre>
      ) : (
        <>
          {hunks.map((h, i) => {
            const editing = draft?.mode === "hunk" && draft.header === h.header;
            return (
              <div key={`${i}:${h.header}`} className={i === focused ? "review-hunk focused" : "review-hunk"}>
                <button
                  type="button"
                  className="review-hunk-head mono"
                  title={editing ? "Being edited: ⌘S saves, Discard drops it" : canStart ? "Edit this hunk's new side" : (reason ?? undefined)}
                  onClick={() => {
                    setFocused(i);
                    if (canStart) onStartHunk(h);
                  }}
                >
                  <span className="review-hunk-header">{h.header}</span>
                  <span className="review-hint">{editing ? "editing the new side · ⌘S save · esc discard" : "click or e to edit"}</span>
                </button>
                {editing ? (
                  editor("Your edit becomes a commit on the session branch.")
                ) : (
                  <pre className="review-lines">
                    {file.lines.slice(h.start + 1, h.end).map((l, n) => (
                      <div key={n} className={lineClass(l)}>
                        {l || " "}
                      </div>
                    ))}
                  </pre>
                )}
              </div>
            );
          })}
          {movedDraft && (
            <div className="review-hunk moved">
              <p className="review-hunk-head mono">Your edit of {movedDraft.header}</p>
              <p className="review-faint">your edit · the hunk has moved or is gone; these were its lines</p>
              <pre className="review-lines">
                {movedDraft.snapshot.map((l, n) => (
                  <div key={n}>{l || " "}</div>
                ))}
              </pre>
              {editor("Your edit becomes a commit on the session branch.")}
            </div>
          )}
        </>
      )}
    </div>
  );
}

interface EditorProps {
  draft: Draft;
  conflict: boolean;
  what: string;
  label: string;
  onChange: (text: string) => void;
  onSave: () => void;
  onDiscard: () => void;
  onReload?: () => void;
  saving?: string;
}

function Editor(props: EditorProps) {
  const { draft, conflict, what, label, onChange, onSave, onDiscard, onReload } = props;
  const copy = useCopy();
  const [copied, setCopied] = useState<{ ok: boolean; text: string } | null>(null);
  const rows = Math.min(40, Math.max(3, draft.text.split("\n").length));
  return (
    <div className="review-editor">
      <textarea
        className="review-textarea mono"
        aria-label={label}
        value={draft.text}
        rows={rows}
        spellCheck={false}
        autoFocus
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === "s") {
            e.preventDefault();
            e.stopPropagation();
            onSave();
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            if (!draft.saving) onDiscard();
          }
        }}
      />
      <div className="review-editor-bar">
        {conflict ? (
          <>
            <span className="review-conflict" role="alert">
              Changed since you started editing
            </span>
            <button
              type="button"
              className="btn"
              onClick={() =>
                void copy(draft.text).then(
                  () => setCopied({ ok: true, text: "Copied your edit." }),
                  (e) => setCopied({ ok: false, text: `Couldn't copy: ${message(e)}` }),
                )
              }
            >
              Copy my edit
            </button>
            <button type="button" className="btn" onClick={onDiscard}>
              Discard
            </button>
            {onReload && (
              <button type="button" className="btn" onClick={onReload}>
                Reload
              </button>
            )}
            {copied && (
              <span className={copied.ok ? "review-faint" : "review-error"} role={copied.ok ? "status" : "alert"}>
                {copied.text}
              </span>
            )}
          </>
        ) : (
          <>
            <span className="review-faint">{draft.saving && draft.mode === "new" ? "Writing the file…" : what}</span>
            {draft.refused && (
              <span className="review-error" role="alert">
                {draft.refused}
              </span>
            )}
            <span className="review-bar-gap" />
            <button type="button" className="btn-primary" disabled={!!draft.saving} onClick={onSave}>
              Save ⌘S
            </button>
            <button type="button" className="btn" disabled={!!draft.saving} onClick={onDiscard}>
              Discard esc
            </button>
          </>
        )}
      </div>
    </div>
  );
}

function NewFileEditor(props: { draft: Draft; onChange: (c: Partial<Draft>) => void; onSave: () => void; onDiscard: () => void }) {
  const { draft, onChange, onSave, onDiscard } = props;
  const path = useRef<HTMLInputElement>(null);
  useEffect(() => path.current?.focus(), []);
  return (
    <div className="review-new-file">
      <label className="review-field">
        <span>New file</span>
        <input
          ref={path}
          className="input-underline mono"
          aria-label="New file path"
          placeholder="path/in/the/repo.ext"
          value={draft.header}
          spellCheck={false}
          onChange={(e) => onChange({ header: e.target.value, refused: null })}
          onKeyDown={(e) => {
            if ((e.metaKey || e.ctrlKey) && e.key.toLowerCase() === "s") {
              e.preventDefault();
              onSave();
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              onDiscard();
            }
          }}
        />
      </label>
      <Editor
        draft={draft}
        conflict={false}
        what="A new file on the session branch."
        label="New file content"
        onChange={(text) => onChange({ text })}
        onSave={onSave}
        onDiscard={onDiscard}
      />
    </div>
  );
}

function PrStep(props: {
  client: DaemonClient;
  root: string;
  diff: LoadedDiff | null;
  readiness: Readiness;
  openUrl: (url: string) => Promise<void>;
  onBack: () => void;
  onClose: () => void;
}) {
  const { client, root, diff, readiness, openUrl, onBack, onClose } = props;
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [asDraft, setAsDraft] = useState(false);
  const [fetched, setFetched] = useState(false);
  const [draftError, setDraftError] = useState<string | null>(null);
  const [openError, setOpenError] = useState<string | null>(null);
  const { job, busy, start } = useJob();
  const gen = useRef(0);

  const fetchDraft = useCallback(async () => {
    const g = ++gen.current;
    setDraftError(null);
    try {
      const a = await client.prDraft(root);
      if (g !== gen.current) return;
      setTitle(String(a.title ?? ""));
      setBody(String(a.body ?? ""));
      setFetched(true);
    } catch (e) {
      if (g === gen.current) setDraftError(message(e));
    }
  }, [client, root]);

  useEffect(() => {
    void fetchDraft();
    return () => {
      gen.current++;
    };
  }, [fetchDraft]);

  useEffect(() => {
    if (readiness.state === "ready" && draftError !== null && !fetched) void fetchDraft();
    // only the turn to ready asks again
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [readiness.state]);

  const url = job?.status === "done" && typeof (job.result as { url?: unknown } | undefined)?.url === "string" ? (job.result as { url: string }).url : null;
  const canOpen = fetched && !busy && url === null && title.trim() !== "";
  const open = () => {
    if (!canOpen) return;
    start("Opening the PR", () => client.openSessionPr(root, { title, body, draft: asDraft }));
  };
  const locked = busy || url !== null;

  return (
    <div
      className="review-pr"
      onKeyDown={(e) => {
        if ((e.metaKey || e.ctrlKey) && e.key === "Enter") {
          e.preventDefault();
          open();
        }
      }}
    >
      <p>
        One pull request for the whole session
        {diff && (
          <>
            , from <span className="mono">{diff.branch}</span> onto <span className="mono">{diff.base}</span>
          </>
        )}
        . The title and description come from the goal and its milestones; change anything.
      </p>
      {draftError && (
        <p className="review-error" role="alert">
          Couldn't draft it: {draftError}
          {readiness.state !== "ready" ? " (asked for again once velmora judges the session ready)" : ""}
        </p>
      )}
      <label className="review-field">
        <span>Title</span>
        <input className="input-underline" aria-label="PR title" value={title} readOnly={locked} onChange={(e) => setTitle(e.target.value)} />
      </label>
      <label className="review-field">
        <span>Description</span>
        <textarea className="review-textarea" aria-label="PR description" rows={10} value={body} readOnly={locked} onChange={(e) => setBody(e.target.value)} />
      </label>
      <label className="review-check">
        <input type="checkbox" checked={asDraft} disabled={locked} onChange={(e) => setAsDraft(e.target.checked)} /> open as a draft
      </label>
      {job?.status === "failed" && (
        <p className="review-error" role="alert">
          {displayError(job.error ?? "the job failed")}
        </p>
      )}
      {openError && (
        <p className="review-error" role="alert">
          {openError}
        </p>
      )}
      {url ? (
        <div className="review-done" role="status">
          <span>✓ Opened.</span>{" "}
          <a
            href={url}
            onClick={(e) => {
              e.preventDefault();
              void openUrl(url).catch((err) => setOpenError(message(err)));
            }}
          >
            {url}
          </a>
          <div className="review-actions">
            <button type="button" className="btn-primary" onClick={() => void openUrl(url).catch((err) => setOpenError(message(err)))}>
              Open it ↗
            </button>
            <button type="button" className="btn" onClick={onClose}>
              Close
            </button>
          </div>
        </div>
      ) : (
        <div className="review-actions">
          <button type="button" className="btn" disabled={busy} onClick={onBack}>
            ‹ Back
          </button>
          <button type="button" className="btn-primary" disabled={!canOpen} onClick={open}>
            {busy ? "Opening…" : "Open PR ⌘↵"}
          </button>
          {diff && <span className="review-faint">pushes {diff.branch} and opens the PR on its host</span>}
        </div>
      )}
    </div>
  );
}
