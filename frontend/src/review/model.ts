// The review sheet's rules, kept free of React so that each one can be checked on its own.

export type FileStatus = "added" | "deleted" | "renamed" | "modified";

export interface DiffFile {
  path: string;
  old_path?: string | null;
  status?: string;
  binary?: boolean;
  hunks?: { text: string }[];
}

export interface SessionDiff {
  branch: string;
  base: string;
  files: DiffFile[];
}

export interface FileSummary {
  path: string;
  oldPath: string | null;
  status: FileStatus;
  lines: string[];
  added: number;
  removed: number;
  binary: boolean;
}

export interface Hunk {
  header: string;
  start: number;
  end: number;
  newStart: number;
  newCount: number;
  newLines: string[];
}

/** The file as the engine has it now; null when it could not be read. */
export type Pin = { content: string; base: string | null } | null;

export interface Draft {
  mode: "hunk" | "full" | "new";
  text: string;
  base: string | null;
  header: string;
  newStart: number;
  newCount: number;
  snapshot: string[];
  conflict: boolean;
  saving?: boolean;
  refused?: string | null;
}

export const NEW_FILE_KEY = "/new";

export function fileStatus(status: string | undefined): FileStatus {
  switch ((status ?? "").charAt(0)) {
    case "A":
      return "added";
    case "D":
      return "deleted";
    case "R":
      return "renamed";
    default:
      return "modified";
  }
}

export const statusLetter: Record<FileStatus, string> = { added: "A", deleted: "D", renamed: "R", modified: "M" };

export function summarize(file: DiffFile): FileSummary {
  const lines = (file.hunks ?? []).flatMap((h) => String(h.text ?? "").split("\n"));
  let end = lines.length;
  while (end > 0 && lines[end - 1] === "") end--;
  lines.length = end;
  let added = 0;
  let removed = 0;
  for (const line of lines) {
    if (line.startsWith("+")) added++;
    else if (line.startsWith("-")) removed++;
  }
  return {
    path: file.path,
    oldPath: file.old_path ?? null,
    status: fileStatus(file.status),
    lines,
    added,
    removed,
    binary: file.binary === true,
  };
}

/** The new side of a hunk header: "+12" is one line at 12, "+12,4" four lines, no "+" nothing at 1. */
export function parseNewSide(header: string): { newStart: number; newCount: number } {
  const m = /\+(\d+)(?:,(\d+))?/.exec(header);
  if (!m) return { newStart: 1, newCount: 0 };
  return { newStart: Number(m[1]), newCount: m[2] === undefined ? 1 : Number(m[2]) };
}

export function parseHunks(lines: string[]): Hunk[] {
  const hunks: Hunk[] = [];
  const starts: number[] = [];
  lines.forEach((line, i) => {
    if (line.startsWith("@@")) starts.push(i);
  });
  starts.forEach((start, n) => {
    const end = n + 1 < starts.length ? starts[n + 1] : lines.length;
    const header = lines[start];
    const newLines = lines
      .slice(start + 1, end)
      .filter((l) => !l.startsWith("-") && !l.startsWith("\\"))
      .map((l) => l.slice(1));
    hunks.push({ header, start, end, ...parseNewSide(header), newLines });
  });
  return hunks;
}

/** A file's lines, with the final newline not counting as an empty last line. */
export function contentLines(content: string): string[] {
  if (content === "") return [];
  const body = content.endsWith("\n") ? content.slice(0, -1) : content;
  return body.split("\n");
}

// Where a hunk's new side begins, as a line index. An empty new side ("+N,0") sits after line N.
function newSideIndex(newStart: number, newCount: number): number {
  return newCount === 0 ? newStart : Math.max(0, newStart - 1);
}

/** Whether `lines` still stand in the file where the hunk put them; running past the end never matches. */
export function linesMatch(content: string, newStart: number, newCount: number, lines: string[]): boolean {
  const have = contentLines(content);
  const at = newSideIndex(newStart, newCount);
  if (at + lines.length > have.length) return false;
  return lines.every((l, i) => have[at + i] === l);
}

/** A pinned file is stale once some hunk's new side no longer stands where the diff said. */
export function isStale(summary: FileSummary, hunks: Hunk[], pin: Pin | undefined): boolean {
  if (!pin || summary.binary || summary.status === "deleted") return false;
  return hunks.some((h) => !linesMatch(pin.content, h.newStart, h.newCount, h.newLines));
}

/** The file with the hunk's new side replaced by `replacement`; a trailing newline of the file stays. */
export function spliceHunk(content: string, newStart: number, newCount: number, replacement: string): string {
  const lines = contentLines(content);
  const finalNewline = content.endsWith("\n");
  const incoming = replacement === "" ? [] : replacement.replace(/\n$/, "").split("\n");
  const at = Math.min(newSideIndex(newStart, newCount), lines.length);
  lines.splice(at, newCount, ...incoming);
  if (lines.length === 0) return "";
  return lines.join("\n") + (finalNewline || content === "" ? "\n" : "");
}

export type SupervisorReason = "supervisor busy" | "supervisor not running" | null;

export function supervisorReason(status: string | null | undefined): SupervisorReason {
  if (status === undefined || status === null) return "supervisor not running";
  return status === "starting" || status === "processing" || status === "waiting" ? "supervisor busy" : null;
}

export interface EditGate {
  supervisor: SupervisorReason;
  summary: FileSummary;
  /** The pin: still being read, unreadable, or there. */
  pinned: "pending" | "failed" | "ok";
  stale: boolean;
  hasDraft: boolean;
}

/** Why no edit can start on a file, first match wins; null when nothing stands in the way (an edit
 *  still waits for the pin to arrive). */
export function editBlock(g: EditGate): string | null {
  if (g.summary.status === "deleted") return "the file is deleted";
  if (g.summary.binary) return "a binary file";
  if (g.stale) return "the file changed since the diff was read";
  if (g.hasDraft) return "finish or discard the edit under way first";
  if (g.supervisor) return g.supervisor;
  if (g.pinned === "failed") return "the file can't be read";
  return null;
}

/** A draft cannot be saved while marked, or while its file's pin failed or moved to another version. */
export function inConflict(draft: Draft, pin: Pin | undefined): boolean {
  if (draft.conflict) return true;
  if (draft.mode === "new" || pin === undefined) return false;
  return pin === null || pin.base !== draft.base;
}

export function editErrorText(e: unknown): string {
  const code = (e as { code?: unknown } | null)?.code;
  const message = e instanceof Error ? e.message : String(e);
  if (code === "stale") return `Stale: ${message}`;
  if (code === "busy") return `Busy: ${message}`;
  return message;
}

/** After a load: how many automatic retries were spent, and in how many ms the next one runs (null: none). */
export function afterLoad(retries: number, clean: boolean): { retries: number; delay: number | null } {
  if (clean) return { retries: 0, delay: null };
  if (retries >= 3) return { retries, delay: null };
  const next = retries + 1;
  return { retries: next, delay: 400 * next };
}

export function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? "" : "s"}`;
}

export function splitPath(path: string): { folder: string; name: string } {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? { folder: "", name: path } : { folder: path.slice(0, cut + 1), name: path.slice(cut + 1) };
}
