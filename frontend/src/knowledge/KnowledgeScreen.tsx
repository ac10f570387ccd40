import { useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { JobAnswer } from "../engine";
import { PageHeader } from "../frame/PageHeader";
import { RepoPicker, useRepoPicker } from "../frame/RepoPicker";
import type { KnowledgeScreenProps } from "../routes/slots";
import { coalesce, StoreContext, useAppState, type AppState } from "../store";
import { AddFolderForm, RecordDecisionForm } from "./forms";
import {
  agoText,
  emptyRecordForm,
  endedJobs,
  eventsAfter,
  isStale,
  jobFailedText,
  matchesDecision,
  messageOf,
  readDecisions,
  readHits,
  readSources,
  recordBody,
  recordedNotice,
  sourceName,
  type Decision,
  type KbHit,
  type KbSource,
  type PendingJob,
  type RecordForm,
} from "./model";
import "./knowledge.css";

type SearchState = { kind: "idle" } | { kind: "searching" } | { kind: "found"; hits: KbHit[] } | { kind: "failed"; error: string };

const SEARCH_DELAY_MS = 250;
const lastEventIdOf = (s: AppState) => s.lastEventId;

/** What the agents know about one repository: its decisions and the folders of documents they can look up. */
export function KnowledgeScreen({ client, pickFolder }: KnowledgeScreenProps) {
  const store = useContext(StoreContext);
  if (!store) throw new Error("KnowledgeScreen needs a <StoreContext.Provider>");
  const lastEventId = useAppState(lastEventIdOf);
  const { repo, setRepo, repos } = useRepoPicker();

  const [decisions, setDecisions] = useState<Decision[] | null>(null);
  const [sources, setSources] = useState<KbSource[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [search, setSearch] = useState<SearchState>({ kind: "idle" });
  const [recordOpen, setRecordOpen] = useState(false);
  const [addOpen, setAddOpen] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [sourceError, setSourceError] = useState<string | null>(null);
  const [pending, setPending] = useState<PendingJob[]>([]);
  const [reindexing, setReindexing] = useState<Record<string, string>>({});

  const busyRef = useRef(false);
  const pendingRef = useRef<PendingJob[]>([]);
  // Bumped on a change of repository, so that answers to what was asked for the old one change nothing.
  const generation = useRef(0);
  const latestLoad = useRef(0);
  const latestSearch = useRef(0);

  const updatePending = useCallback((next: (jobs: PendingJob[]) => PendingJob[]) => {
    pendingRef.current = next(pendingRef.current);
    setPending(pendingRef.current);
  }, []);

  // One coalescer per repository: every new engine event asks for a load, and a burst of events costs
  // the one load running and at most one more.
  const loads = useMemo(
    () =>
      coalesce(async () => {
        if (!repo) return;
        const n = ++latestLoad.current;
        try {
          const [d, s] = await Promise.all([client.decisions(repo), client.kbSources(repo)]);
          if (n !== latestLoad.current) return;
          setDecisions(readDecisions(d));
          setSources(readSources(s));
          setLoadError(null);
        } catch (e) {
          if (n === latestLoad.current) setLoadError(messageOf(e));
        }
      }),
    [client, repo],
  );

  useEffect(() => {
    generation.current++;
    latestLoad.current++;
    setDecisions(null);
    setSources(null);
    setLoadError(null);
    setNotice(null);
    setRecordOpen(false);
    setAddOpen(false);
    setSourceError(null);
    updatePending(() => []);
    setReindexing({});
  }, [repo, updatePending]);

  useEffect(() => {
    void loads.run();
  }, [loads, lastEventId]);

  useEffect(() => {
    const n = ++latestSearch.current;
    const q = text.trim();
    if (!repo || q === "") {
      setSearch({ kind: "idle" });
      return;
    }
    setSearch({ kind: "searching" });
    const timer = setTimeout(() => {
      client.kbSearch(repo, q).then(
        (hits) => n === latestSearch.current && setSearch({ kind: "found", hits: readHits(hits) }),
        (e: unknown) => n === latestSearch.current && setSearch({ kind: "failed", error: messageOf(e) }),
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [client, repo, text]);

  const finishJobs = useCallback(
    (ends: { job: string; failure: string | null }[]) => {
      if (ends.length === 0) return;
      const labels = new Map(pendingRef.current.map((p) => [p.job, p.label]));
      const gone = new Set(ends.map((e) => e.job));
      updatePending((jobs) => jobs.filter((p) => !gone.has(p.job)));
      setReindexing((marks) => Object.fromEntries(Object.entries(marks).filter(([, job]) => !gone.has(job))));
      const failed = ends.filter((e) => e.failure !== null).pop();
      if (failed) setSourceError(jobFailedText(labels.get(failed.job) ?? "", failed.failure!));
    },
    [updatePending],
  );

  // The pending jobs follow the store from the moment the screen shows; the mark moves with every
  // change so that each event is looked at once.
  useEffect(() => {
    let mark = store.getState().lastEventId;
    const check = () => {
      const s = store.getState();
      const fresh = eventsAfter(s.recent, s.lastEventId, mark);
      mark = s.lastEventId;
      if (fresh.length === 0 || pendingRef.current.length === 0) return;
      finishJobs(endedJobs(fresh, pendingRef.current.map((p) => p.job)));
    };
    return store.subscribe(check);
  }, [store, finishJobs]);

  /** Runs one source action; resolves to whether the engine took it for the repository still shown. */
  const sourceAction = async (label: string, send: () => Promise<JobAnswer | undefined>, reindex?: string): Promise<boolean> => {
    if (!repo || busyRef.current) return false;
    busyRef.current = true;
    setBusy(true);
    setSourceError(null);
    const g = generation.current;
    // Taken before the request goes out: the job may end before its answer arrives.
    const mark = store.getState().lastEventId;
    try {
      const answer = await send();
      // the screen shows another repository now: nothing of this answer belongs there
      if (g !== generation.current) return false;
      const job = answer && typeof answer.job === "string" ? answer.job : null;
      if (job !== null) {
        const s = store.getState();
        const [end] = endedJobs(eventsAfter(s.recent, s.lastEventId, mark), [job]);
        if (end) {
          if (end.failure !== null) setSourceError(jobFailedText(label, end.failure));
        } else {
          updatePending((jobs) => [...jobs, { job, label }]);
          if (reindex !== undefined) setReindexing((marks) => ({ ...marks, [reindex]: job }));
        }
      }
      void loads.run();
      return true;
    } catch (e) {
      if (g === generation.current) setSourceError(`${label}: ${messageOf(e)}`);
      return false;
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const addFolder = async (path: string, isPrivate: boolean) => {
    if (!repo) return;
    if (await sourceAction(`Adding ${path}`, () => client.addKbSource(repo, path, isPrivate))) setAddOpen(false);
  };
  const reindex = (source: KbSource) => {
    if (!repo) return;
    void sourceAction(`Re-indexing ${sourceName(source)}`, () => client.syncKbSource(repo, source.id), source.id);
  };
  const remove = (source: KbSource) => {
    if (!repo) return;
    void sourceAction(`Removing ${sourceName(source)}`, () => client.removeKbSource(repo, source.id));
  };

  /** Records the form; a failure is thrown back to the form, which shows it. */
  const record = async (form: RecordForm, supersedes?: string) => {
    if (!repo) return;
    const g = generation.current;
    const answer = await client.recordDecision(recordBody(repo, form, supersedes));
    if (g !== generation.current) return;
    setRecordOpen(false);
    setNotice(recordedNotice(answer?.told));
    void loads.run();
  };

  const openRecord = () => {
    setNotice(null);
    setRecordOpen(true);
  };

  const query = text.trim();
  const empty =
    decisions !== null &&
    sources !== null &&
    decisions.length === 0 &&
    sources.length === 0 &&
    !recordOpen &&
    !addOpen &&
    text === "" &&
    pending.length === 0;

  let body: ReactNode = null;
  if (repos !== null && repos.length === 0) {
    body = <p className="empty-note">No repo yet: start a session in one and it shows here.</p>;
  } else if (repo !== null && empty) {
    body = <Introduction onRecord={openRecord} onAdd={() => setAddOpen(true)} />;
  } else if (repo !== null) {
    const shown = decisions?.filter((d) => matchesDecision(d, query)) ?? [];
    body = (
      <>
        <input
          type="search"
          className="kn-search"
          aria-label="Search knowledge"
          placeholder="Search everything: decisions and documents…"
          value={text}
          onChange={(e) => setText(e.target.value)}
        />
        {search.kind !== "idle" && <Hits search={search} noSources={sources !== null && sources.length === 0} />}
        <section className="kn-section" aria-labelledby="kn-decisions">
          <div className="kn-section-head">
            <h2 className="section-title" id="kn-decisions">
              Decisions
            </h2>
            <span className="kn-count">{decisionCount(decisions, shown.length, query)}</span>
            {!recordOpen && (
              <button type="button" className="btn kn-head-action" onClick={openRecord}>
                Record a decision
              </button>
            )}
          </div>
          <p className="note-small">
            Rules every agent in this repo follows, with why. A decision on the paths a task touches goes into that task's brief. A new
            one on a topic already decided replaces the old one only when you say so.
          </p>
          {recordOpen && <RecordDecisionForm initial={emptyRecordForm} onRecord={record} onCancel={() => setRecordOpen(false)} />}
          {notice !== null && (
            <p className="kn-notice" role="status">
              {notice}
            </p>
          )}
          {decisions !== null && decisions.length === 0 && !recordOpen && (
            <p className="empty-note">No decisions yet. Record the first one here, or any session can with its record_decision tool.</p>
          )}
          {decisions !== null && decisions.length > 0 && shown.length === 0 && <p className="empty-note">No decision matches.</p>}
          {shown.length > 0 && (
            <ul className="kn-decisions">
              {shown.map((d) => (
                <DecisionCard key={d.id} decision={d} />
              ))}
            </ul>
          )}
        </section>
        <section className="kn-section" aria-labelledby="kn-documents">
          <div className="kn-section-head">
            <h2 className="section-title" id="kn-documents">
              Documents
            </h2>
            <span className="kn-count">{sources === null ? "loading…" : sources.length === 1 ? "1 folder" : `${sources.length} folders`}</span>
            {!addOpen && (
              <button type="button" className="btn kn-head-action" disabled={busy} onClick={() => setAddOpen(true)}>
                Add folder
              </button>
            )}
          </div>
          <p className="note-small">
            Folders of Markdown or text agents can look up. The parts that fit a task go into its brief; the search box above finds them
            the same way.
          </p>
          {addOpen && <AddFolderForm busy={busy} pickFolder={pickFolder} onAdd={addFolder} onCancel={() => setAddOpen(false)} />}
          {pending.map((p) => (
            <p key={p.job} className="status-line kn-job" role="status">
              <span className="spinner" aria-hidden="true" />
              {p.label}…
            </p>
          ))}
          {sourceError !== null && (
            <p className="alert" role="alert">
              {sourceError}
            </p>
          )}
          {sources !== null && sources.length === 0 && !addOpen && sourceError === null && (
            <p className="empty-note">No documents yet. Add a folder of Markdown or text that agents can look up.</p>
          )}
          {sources !== null && sources.length > 0 && (
            <ul className="kn-sources">
              {sources.map((s) => (
                <SourceRow
                  key={s.id}
                  source={s}
                  indexing={s.id in reindexing}
                  busy={busy}
                  onReindex={() => reindex(s)}
                  onRemove={() => remove(s)}
                />
              ))}
            </ul>
          )}
        </section>
      </>
    );
  }

  return (
    <section className="kn-screen" aria-label="Knowledge">
      <PageHeader
        title="Knowledge"
        lede="What your agents know and remember about this repo: decisions they follow, and documents they can look up."
      >
        <RepoPicker repo={repo} setRepo={setRepo} repos={repos} />
      </PageHeader>
      {loadError !== null && (
        <div className="alert" role="alert">
          <span>Could not load knowledge: {loadError}</span>
          <button type="button" className="btn" onClick={() => void loads.run()}>
            Retry
          </button>
        </div>
      )}
      {body}
    </section>
  );
}

function decisionCount(decisions: Decision[] | null, shown: number, query: string): string {
  if (decisions === null) return "loading…";
  if (query !== "") return `${shown} of ${decisions.length} match`;
  return decisions.length === 1 ? "1 in force" : `${decisions.length} in force`;
}

function hitsStatus(search: Exclude<SearchState, { kind: "idle" }>): string {
  if (search.kind === "searching") return "searching…";
  if (search.kind === "failed") return "the search failed";
  const n = search.hits.length;
  if (n === 0) return "nothing matches";
  return n === 1 ? "the best passage, as agents get them" : `the best ${n} passages, as agents get them`;
}

function Hits({ search, noSources }: { search: Exclude<SearchState, { kind: "idle" }>; noSources: boolean }) {
  const now = Date.now() / 1000;
  return (
    <section className="kn-section" aria-labelledby="kn-hits">
      <div className="kn-section-head">
        <h2 className="section-title" id="kn-hits">
          In the documents
        </h2>
        <span className="kn-count" role="status">
          {hitsStatus(search)}
        </span>
      </div>
      {search.kind === "failed" && (
        <p className="alert" role="alert">
          Could not search the documents: {search.error}
        </p>
      )}
      {search.kind === "found" && search.hits.length === 0 && (
        <p className="empty-note">
          No indexed document mentions these words.{" "}
          {noSources ? "There are no documents to search yet." : "A folder with new files needs re-indexing to pick them up."}
        </p>
      )}
      {search.kind === "found" && search.hits.length > 0 && (
        <ul className="kn-hits">
          {search.hits.map((hit, i) => (
            <li key={`${hit.chunk_id}-${i}`} className="card kn-hit">
              <div className="kn-hit-head">
                <span className="kn-hit-title">
                  {hit.title || hit.external_id}
                  {hit.heading_path && <span className="kn-dim"> › {hit.heading_path}</span>}
                </span>
                {hit.updated && <span className="kn-dim">· updated {hit.updated}</span>}
                {isStale(hit, now) && <span className="pill kn-warn">not updated in 180 days</span>}
              </div>
              <p className="kn-hit-text">{hit.text}</p>
              {hit.url && (
                <p className="mono kn-url" title={hit.url}>
                  {hit.url}
                </p>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function DecisionCard({ decision }: { decision: Decision }) {
  return (
    <li className="card kn-decision">
      <div className="kn-decision-head">
        <strong className="kn-topic">{decision.topic}</strong>
        <span className={decision.status === "accepted" ? "pill tone-done" : "pill kn-dim"}>
          {decision.status === "accepted" ? "In force" : decision.status}
        </span>
        {decision.created_at !== null && (
          <span className="kn-age" title={decision.id}>
            {agoText(decision.created_at)}
          </span>
        )}
      </div>
      <p className="kn-body">{decision.body}</p>
      {decision.rationale && (
        <p className="note-small">
          <span className="kn-dim">Why: </span>
          {decision.rationale}
        </p>
      )}
      <div className="kn-applies">
        <span className="label-small">Applies to</span>
        {decision.scope.length === 0 ? (
          <span className="note-small">the whole repo</span>
        ) : (
          decision.scope.map((p, i) => (
            <span key={`${p}-${i}`} className="pill mono kn-path">
              {p}
            </span>
          ))
        )}
      </div>
    </li>
  );
}

function indexedText(source: KbSource, indexing: boolean): string {
  if (indexing) return "Indexing…";
  const docs = source.docs ?? 0;
  const parts = [docs === 0 ? "Not indexed yet" : docs === 1 ? "1 document indexed" : `${docs} documents indexed`];
  if (source.added_at !== undefined) parts.push(`· added ${agoText(source.added_at)}`);
  if (source.credential_name !== undefined) parts.push(`· uses key ${source.credential_name}`);
  if (source.retention_days !== undefined) parts.push(`· kept ${source.retention_days} days`);
  return parts.join(" ");
}

function SourceRow(props: { source: KbSource; indexing: boolean; busy: boolean; onReindex: () => void; onRemove: () => void }) {
  const { source, indexing, busy } = props;
  const name = sourceName(source);
  const visibility = source.visibility === "private" ? "just for me" : source.visibility;
  return (
    <li className="card kn-source">
      <div className="kn-source-main">
        <div className="kn-source-head">
          <strong className="kn-source-name">{name}</strong>
          <span className="label-small">{source.kind === "folder" ? "Folder" : source.kind}</span>
          {visibility && <span className="pill kn-dim">{visibility}</span>}
          {source.quarantined && (
            <span
              className="pill kn-warn"
              title="Some of its text looked like instructions to an agent, or a secret. Agents never see those parts."
            >
              some text held back
            </span>
          )}
        </div>
        {source.scope !== null && (
          <p className="mono kn-scope" title={source.id}>
            {source.scope}
          </p>
        )}
        <p className="note-small">{indexedText(source, indexing)}</p>
      </div>
      <div className="kn-source-actions">
        <button type="button" className="btn" aria-label={`Re-index ${name}`} disabled={busy || indexing} onClick={props.onReindex}>
          Re-index
        </button>
        <button type="button" className="btn kn-danger" aria-label={`Remove ${name}`} disabled={busy || indexing} onClick={props.onRemove}>
          Remove
        </button>
      </div>
    </li>
  );
}

function Introduction({ onRecord, onAdd }: { onRecord: () => void; onAdd: () => void }) {
  return (
    <section className="card kn-intro" aria-labelledby="kn-intro">
      <h2 className="section-title" id="kn-intro">
        Nothing here yet
      </h2>
      <p>Knowledge is what your agents know and remember about this repo. It builds up three ways:</p>
      <ol className="kn-ways">
        <li>
          <strong>You record a decision.</strong> A rule every agent follows from now on, with why. Workers get the ones that cover their
          files in their brief.
        </li>
        <li>
          <strong>A session records one.</strong> A supervisor that settles something durable keeps it here for every later session.
        </li>
        <li>
          <strong>You add a folder of documents.</strong> Markdown or text (design notes, runbooks) that agents can look up and get the
          relevant parts of.
        </li>
      </ol>
      <div className="row gap-1">
        <button type="button" className="btn-primary" onClick={onRecord}>
          Record a decision
        </button>
        <button type="button" className="btn" onClick={onAdd}>
          Add folder
        </button>
      </div>
    </section>
  );
}
