// What the knowledge screen reads from the engine and the rules it applies in the page: source names,
// hit staleness, the decision filter, the record request and its conflict, and the end of source jobs.
import { DaemonError, displayError, type JsonObject } from "../engine";
import { ageText } from "../model/ages";
import type { EngineEvent } from "../store";

export interface Decision {
  id: string;
  topic: string;
  body: string;
  rationale?: string;
  status: string;
  created_at: number | null;
  scope: string[];
}

export interface KbSource {
  id: string;
  kind: string;
  scope: string | null;
  visibility?: string;
  quarantined: boolean;
  docs?: number;
  added_at?: number;
  credential_name?: string;
  retention_days?: number;
}

export interface KbHit {
  chunk_id: string;
  title: string;
  external_id: string;
  heading_path: string;
  updated?: string;
  updated_at?: number;
  text: string;
  url?: string;
}

type Raw = Record<string, unknown>;

const isRaw = (v: unknown): v is Raw => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);

// The engine's lists are read field by field: one odd row must not take the screen down with it.
function rows<T>(answer: unknown, read: (r: Raw) => T): T[] {
  return Array.isArray(answer) ? answer.filter(isRaw).map(read) : [];
}

export const readDecisions = (answer: unknown): Decision[] =>
  rows(answer, (r) => ({
    id: String(r.id ?? ""),
    topic: str(r.topic) ?? "",
    body: str(r.body) ?? "",
    rationale: str(r.rationale),
    status: str(r.status) ?? "",
    created_at: num(r.created_at) ?? null,
    scope: strings(r.scope),
  }));

export const readSources = (answer: unknown): KbSource[] =>
  rows(answer, (r) => ({
    id: String(r.id ?? ""),
    kind: str(r.kind) ?? "",
    scope: str(r.scope) ?? null,
    visibility: str(r.visibility),
    quarantined: r.quarantined === true,
    docs: num(r.docs),
    added_at: num(r.added_at),
    credential_name: str(r.credential_name),
    retention_days: num(r.retention_days),
  }));

export const readHits = (answer: unknown): KbHit[] =>
  rows(answer, (r) => ({
    chunk_id: String(r.chunk_id ?? ""),
    title: str(r.title) ?? "",
    external_id: str(r.external_id) ?? "",
    heading_path: str(r.heading_path) ?? "",
    updated: str(r.updated),
    updated_at: num(r.updated_at),
    text: str(r.text) ?? "",
    url: str(r.url),
  }));

/** A folder is named by its last segment, so "~/Notes/design/" reads "design". */
export function sourceName(source: Pick<KbSource, "kind" | "scope">): string {
  if (source.kind === "folder" && source.scope) {
    const trimmed = source.scope.replace(/\/+$/, "");
    const last = trimmed.slice(trimmed.lastIndexOf("/") + 1);
    return last === "" ? source.scope : last;
  }
  return source.scope || source.kind;
}

export const nowSeconds = () => Date.now() / 1000;

/** "just now", or "3d ago": how long ago a time was. */
export function agoText(at: number, now = nowSeconds()): string {
  const age = ageText(now - at);
  return age === "just now" ? age : `${age} ago`;
}

const STALE_AFTER = 180 * 86400;

export function isStale(hit: Pick<KbHit, "updated_at">, now = nowSeconds()): boolean {
  return hit.updated_at !== undefined && now - hit.updated_at > STALE_AFTER;
}

export function matchesDecision(decision: Decision, text: string): boolean {
  const needle = text.trim().toLowerCase();
  if (needle === "") return true;
  return [decision.topic, decision.body, decision.rationale ?? ""].some((field) => field.toLowerCase().includes(needle));
}

export interface RecordForm {
  topic: string;
  decision: string;
  rationale: string;
  paths: string;
}

export const emptyRecordForm: RecordForm = { topic: "", decision: "", rationale: "", paths: "" };

export function recordBody(repo: string, form: RecordForm, supersedes?: string): JsonObject {
  const body: JsonObject = { repo, topic: form.topic.trim(), decision: form.decision.trim() };
  const rationale = form.rationale.trim();
  if (rationale !== "") body.rationale = rationale;
  body.paths = form.paths
    .split(/[,\n\r]/)
    .map((p) => p.trim())
    .filter((p) => p !== "");
  if (supersedes !== undefined) body.supersedes = supersedes;
  return body;
}

/** The decision a conflict names as the one in force, when the engine names exactly one id the page can replace. */
export function conflictId(error: unknown): string | null {
  if (!(error instanceof DaemonError) || error.code !== "conflict") return null;
  const m = /\(([0-9a-f]{8})\)/.exec(error.message);
  return m ? m[1] : null;
}

export function recordedNotice(told: unknown): string {
  const names = strings(told);
  return names.length === 0 ? "Recorded." : `Recorded and told ${names.join(", ")}.`;
}

export const messageOf = (e: unknown): string => displayError(e instanceof Error ? e.message : String(e));

// ---- source jobs ----------------------------------------------------------------------------------

export interface PendingJob {
  job: string;
  label: string;
}

export interface JobEnd {
  job: string;
  /** The error to show, or null when the job ended well. */
  failure: string | null;
}

function failureText(payload: Raw): string {
  const error = payload.error;
  const message = isRaw(error) ? str(error.message) : undefined;
  return message !== undefined && message.trim() !== "" ? displayError(message) : "the engine gave no reason";
}

/** The jobs among `jobs` that these events end, in the order the events came. */
export function endedJobs(events: readonly EngineEvent[], jobs: readonly string[]): JobEnd[] {
  const ends: JobEnd[] = [];
  for (const event of events) {
    if (event.kind !== "job.done" && event.kind !== "job.failed") continue;
    const payload = isRaw(event.payload) ? event.payload : {};
    const job = payload.job;
    if (typeof job !== "string" || !jobs.includes(job) || ends.some((e) => e.job === job)) continue;
    ends.push({ job, failure: event.kind === "job.failed" ? failureText(payload) : null });
  }
  return ends;
}

/** The events the follower has not looked at yet; after the store forgot its ids every event is new. */
export function eventsAfter(recent: readonly EngineEvent[], lastEventId: number, mark: number): EngineEvent[] {
  const from = lastEventId < mark ? 0 : mark;
  return recent.filter((e) => e.id > from);
}

export const jobFailedText = (label: string, failure: string) => `${label} didn't finish: ${failure}`;
