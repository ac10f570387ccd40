import { useId, useState, type FormEvent } from "react";
import type { PickFolder } from "../frame/links";
import { conflictId, messageOf, type RecordForm } from "./model";

export function RecordDecisionForm(props: {
  initial: RecordForm;
  onRecord: (form: RecordForm, supersedes?: string) => Promise<void>;
  onCancel: () => void;
}) {
  const id = useId();
  const [form, setForm] = useState<RecordForm>(props.initial);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [replace, setReplace] = useState<string | null>(null);
  const ready = form.topic.trim() !== "" && form.decision.trim() !== "";
  const set = (key: keyof RecordForm) => (e: { target: { value: string } }) => setForm((f) => ({ ...f, [key]: e.target.value }));

  const record = async (supersedes?: string) => {
    if (saving || !ready) return;
    setSaving(true);
    setError(null);
    setReplace(null);
    try {
      await props.onRecord(form, supersedes);
    } catch (e) {
      setError(messageOf(e));
      setReplace(conflictId(e));
    } finally {
      setSaving(false);
    }
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    void record();
  };

  return (
    <form className="card kn-form" aria-label="Record a decision" onSubmit={submit}>
      <div>
        <h3 className="section-title">Record a decision</h3>
        <p className="note-small">
          A rule for every agent in this repo, from now on. Every session is told; new tasks on these paths carry it in their brief.
        </p>
      </div>
      <div className="kn-field">
        <label htmlFor={`${id}-topic`}>Topic</label>
        <input
          id={`${id}-topic`}
          className="input-underline"
          required
          autoFocus
          placeholder="storage"
          aria-describedby={`${id}-topic-help`}
          value={form.topic}
          onChange={set("topic")}
        />
        <p className="kn-help" id={`${id}-topic-help`}>
          One or two words naming what this is about. One decision per topic and set of paths.
        </p>
      </div>
      <div className="kn-field">
        <label htmlFor={`${id}-decision`}>What was decided</label>
        <textarea
          id={`${id}-decision`}
          className="kn-textarea"
          required
          rows={2}
          aria-label="Decision"
          placeholder="Use SQLite for the cache."
          aria-describedby={`${id}-decision-help`}
          value={form.decision}
          onChange={set("decision")}
        />
        <p className="kn-help" id={`${id}-decision-help`}>
          One line an agent can follow.
        </p>
      </div>
      <div className="kn-field">
        <label htmlFor={`${id}-why`}>Why</label>
        <input
          id={`${id}-why`}
          className="input-underline"
          placeholder="Optional, but worth a line: it stops the next person undoing it."
          value={form.rationale}
          onChange={set("rationale")}
        />
      </div>
      <div className="kn-field">
        <label htmlFor={`${id}-paths`}>Applies to</label>
        <input
          id={`${id}-paths`}
          className="input-underline mono"
          aria-label="Paths"
          placeholder="src/cache/**, src/db/**"
          aria-describedby={`${id}-paths-help`}
          value={form.paths}
          onChange={set("paths")}
        />
        <p className="kn-help" id={`${id}-paths-help`}>
          Paths or globs, comma-separated. Leave empty for the whole repo.
        </p>
      </div>
      {error !== null && (
        <div className="alert" role="alert">
          <span>{error}</span>
          {replace !== null && (
            <button type="button" className="btn" disabled={saving} onClick={() => void record(replace)}>
              Replace {replace}
            </button>
          )}
        </div>
      )}
      <div className="row gap-1 kn-form-actions">
        <button type="button" className="btn" disabled={saving} onClick={props.onCancel}>
          Cancel
        </button>
        <button type="submit" className="btn-primary" disabled={saving || !ready}>
          {saving ? "Recording…" : "Record"}
        </button>
      </div>
    </form>
  );
}

export function AddFolderForm(props: {
  busy: boolean;
  pickFolder?: PickFolder;
  onAdd: (path: string, isPrivate: boolean) => Promise<void>;
  onCancel: () => void;
}) {
  const { busy, pickFolder } = props;
  const id = useId();
  const [path, setPath] = useState("");
  const [isPrivate, setPrivate] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const [pickError, setPickError] = useState<string | null>(null);
  const trimmed = path.trim();

  const choose = async () => {
    if (!pickFolder || choosing) return;
    setChoosing(true);
    setPickError(null);
    try {
      const chosen = await pickFolder("Add a folder of documents");
      if (chosen !== null) setPath(chosen);
    } catch (e) {
      setPickError(messageOf(e));
    } finally {
      setChoosing(false);
    }
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy || trimmed === "") return;
    void props.onAdd(trimmed, isPrivate);
  };

  return (
    <form className="card kn-form" aria-label="Add a folder" onSubmit={submit}>
      <div>
        <h3 className="section-title">Add a folder</h3>
        <p className="note-small">Markdown or text files in it (and its subfolders) are indexed; agents get the parts that fit their task.</p>
      </div>
      <div className="row gap-1 kn-folder-row">
        {pickFolder && (
          <button type="button" className="btn" disabled={choosing} onClick={() => void choose()}>
            {choosing ? "Choosing…" : "Choose folder…"}
          </button>
        )}
        <input
          id={`${id}-path`}
          className="input-underline mono kn-path-input"
          aria-label="Folder path"
          autoFocus={!pickFolder}
          placeholder={pickFolder ? "or type a path: ~/Notes/design" : "~/Notes/design"}
          value={path}
          onChange={(e) => setPath(e.target.value)}
        />
      </div>
      <label className="kn-check">
        <input type="checkbox" checked={isPrivate} onChange={(e) => setPrivate(e.target.checked)} />
        Just for me
      </label>
      {pickError !== null && (
        <p className="alert" role="alert">
          {pickError}
        </p>
      )}
      <div className="row gap-1 kn-form-actions">
        <button type="button" className="btn" onClick={props.onCancel}>
          Cancel
        </button>
        <button type="submit" className="btn-primary" disabled={busy || trimmed === ""}>
          Add
        </button>
      </div>
    </form>
  );
}
