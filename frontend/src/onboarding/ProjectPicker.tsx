import { useEffect, useRef, useState, type FormEvent } from "react";
import { displayError, type DaemonClient, type RepoRecord } from "../engine";
import type { PickFolder } from "../frame/links";
import { useJob } from "../store";
import { ProgressSection } from "./ProgressSection";

export interface ProjectPickerProps {
  client: DaemonClient;
  pickFolder?: PickFolder;
  onPicked: (repo: RepoRecord) => void;
}

export const CLONE_PLACEHOLDER = "https://github.com/your-org/your-repo.git";
const DEFAULT_PARENT = "~/Projects";

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** The folder a clone made, named by its last real segment (git may report the path with a slash). */
export function clonedRepo(result: unknown): RepoRecord | null {
  if (!result || typeof result !== "object") return null;
  const { path, name } = result as { path?: unknown; name?: unknown };
  if (typeof path !== "string" || path === "") return null;
  const trimmed = path.replace(/\/+$/, "");
  const last = trimmed.slice(trimmed.lastIndexOf("/") + 1);
  return { repo_root: path, name: typeof name === "string" && name !== "" ? name : last || path };
}

/** Adds a project: a folder already on this computer, or a repository cloned into a folder. */
export function ProjectPicker({ client, pickFolder, onPicked }: ProjectPickerProps) {
  const [opening, setOpening] = useState(false);
  const [openError, setOpenError] = useState<string | null>(null);
  const [url, setUrl] = useState("");
  const [parent, setParent] = useState(DEFAULT_PARENT);
  const last = useRef<{ url: string; parent: string } | null>(null);
  const { job, busy, start, clear } = useJob();
  // The job's done event can arrive before the answer that names it, and a re-render may see "done"
  // again: each cloned path reaches the caller once.
  const picked = useRef(new Set<string>());
  const latestPicked = useRef(onPicked);
  latestPicked.current = onPicked;

  useEffect(() => {
    if (job?.status !== "done") return;
    const repo = clonedRepo(job.result);
    if (!repo || picked.current.has(repo.repo_root)) return;
    picked.current.add(repo.repo_root);
    latestPicked.current(repo);
  }, [job]);

  const openFolder = async () => {
    if (!pickFolder) return;
    let folder: string | null;
    try {
      folder = await pickFolder("Open a folder");
    } catch {
      return;
    }
    if (!folder) return;
    setOpening(true);
    setOpenError(null);
    try {
      const repo = await client.openRepo(folder);
      setOpening(false);
      onPicked(repo);
    } catch (e) {
      setOpening(false);
      setOpenError(displayError(messageOf(e)));
    }
  };

  const clone = (request: { url: string; parent: string }) => {
    last.current = request;
    start(`Clone ${request.url}`, () => client.cloneRepo(request.url, request.parent));
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const address = url.trim();
    if (!address || busy) return;
    clone({ url: address, parent });
  };

  const changeParent = async () => {
    if (!pickFolder) return;
    try {
      const folder = await pickFolder("Clone into");
      if (folder) setParent(folder);
    } catch {
      // a failed picker leaves the folder as it was
    }
  };

  const cloning = last.current?.url ?? url.trim();
  return (
    <div className="project-picker">
      <section className="card picker-card" aria-labelledby="picker-open-title">
        <h2 id="picker-open-title" className="picker-title">
          Open a folder
        </h2>
        <p className="note-small">A project already on this computer: velmora works in it where it is.</p>
        {!pickFolder && <p className="note-small">The folder picker is the app's; this window has none.</p>}
        <div className="row gap-1">
          <button type="button" className="btn" disabled={!pickFolder || opening || busy} onClick={() => void openFolder()}>
            Open a folder…
          </button>
          {opening && <span className="spinner" aria-hidden="true" />}
        </div>
        {openError && (
          <p className="alert" role="alert">
            {openError}
          </p>
        )}
      </section>
      <form className="card picker-card" aria-labelledby="picker-clone-title" onSubmit={submit}>
        <h2 id="picker-clone-title" className="picker-title">
          Clone a repository
        </h2>
        <input
          className="input-underline mono picker-url"
          aria-label="Repository URL"
          placeholder={CLONE_PLACEHOLDER}
          value={url}
          disabled={busy}
          spellCheck={false}
          autoComplete="off"
          onChange={(e) => setUrl(e.target.value)}
        />
        <div className="picker-into">
          <span className="label-small">Into</span>
          <span className="mono picker-parent" title={parent}>
            {parent}
          </span>
          {pickFolder && (
            <button type="button" className="btn-quiet" disabled={busy} onClick={() => void changeParent()}>
              Change…
            </button>
          )}
          <button type="submit" className="btn-primary picker-clone" disabled={url.trim() === "" || busy}>
            Clone
          </button>
        </div>
      </form>
      {job && (
        <ProgressSection
          label={`Cloning ${cloning}`}
          testId="clone-progress"
          title={
            <>
              <strong>Cloning</strong> <span className="mono">{cloning}</span>
            </>
          }
          status={job.status === "starting" || job.status === "running" ? "running" : job.status}
          lines={job.progress}
          failure={{ headline: "Clone failed.", message: displayError(job.error ?? "") }}
          onRetry={() => last.current && clone(last.current)}
          other={{ label: "Dismiss", onClick: clear }}
        />
      )}
    </div>
  );
}
