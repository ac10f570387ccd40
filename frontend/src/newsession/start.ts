import type { JsonObject } from "../engine";

/** What the start form holds; the task, branch and name are as typed. */
export interface StartForm {
  task: string;
  branch: string;
  name: string;
  provider: string;
  autopilot: "" | "on" | "off";
}

export interface ConflictChoice {
  key: string;
  session: string;
}

/** The fields of a start: only what is set, so the engine's defaults hold for the rest. */
export function startFields(form: StartForm): JsonObject {
  const fields: JsonObject = {};
  const task = form.task.trim();
  const branch = form.branch.trim();
  const name = form.name.trim();
  if (task) fields.prompt = task;
  if (branch) fields.branch = branch;
  if (form.provider) fields.provider = form.provider;
  if (name) fields.name = name;
  if (form.autopilot) fields.autopilot = form.autopilot === "on";
  return fields;
}

export function startBody(repo: string, fields: JsonObject, choice?: ConflictChoice): JsonObject {
  const body: JsonObject = { repo, ...fields };
  if (choice) {
    body.choice = choice.key;
    body.session_id = choice.session;
  }
  return body;
}

/** The session a start produced: the one the engine opened instead, else the new one. */
export function startedId(answer: unknown): { id: string | null; notes: Note[] } {
  if (!answer || typeof answer !== "object") return { id: null, notes: [] };
  const a = answer as { opened?: { id?: unknown }; id?: unknown; notes?: unknown };
  if (a.opened && typeof a.opened.id === "string") return { id: a.opened.id, notes: [] };
  const notes = Array.isArray(a.notes)
    ? a.notes.filter((n): n is Note => !!n && typeof n === "object" && typeof (n as Note).text === "string")
    : [];
  return { id: typeof a.id === "string" ? a.id : null, notes };
}

export interface Note {
  text: string;
  tone?: string;
}

export interface Conflict {
  message: string;
  sessions: { id: string; name?: string | null; goal?: string | null; status?: string | null }[];
  default?: number;
  choices: { key: string; label: string }[];
}

export function asConflict(raw: { message: string; [field: string]: unknown }): Conflict {
  const sessions = Array.isArray(raw.sessions) ? raw.sessions.filter((s) => s && typeof s.id === "string") : [];
  const choices = Array.isArray(raw.choices)
    ? raw.choices.filter((c) => c && typeof c.key === "string" && typeof c.label === "string")
    : [];
  return { message: String(raw.message ?? ""), sessions, default: typeof raw.default === "number" ? raw.default : undefined, choices };
}

export const isRunning = (s: { status?: string | null }) => s.status !== "paused" && s.status !== "failed";
