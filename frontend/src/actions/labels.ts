// Wording and small rules of the session and agent actions.

export function closeSessionLabel(working: number, unmerged: number): string {
  let label = "Close session";
  if (working > 0) label += ` · ${working} ${working === 1 ? "worker" : "workers"} running`;
  if (unmerged > 0) label += ` · ${unmerged} unmerged ${unmerged === 1 ? "branch" : "branches"}`;
  return label;
}

/** The folder of scratch sessions: beside the engine's database. */
export function scratchFolder(dbPath: string): string {
  const slash = dbPath.lastIndexOf("/");
  return `${slash < 0 ? "" : dbPath.slice(0, slash)}/scratch`;
}

/** A path is inside a folder when it is the folder or lies under it; a sibling that only shares the
 *  folder's name as a prefix is not. */
export function insideFolder(path: string, folder: string): boolean {
  return path === folder || path.startsWith(`${folder}/`);
}

export function lastSegment(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

export function defaultMoveBranch(scratchRepo: string): string {
  return `velmora/from-${lastSegment(scratchRepo)}`;
}

/** The rewind turn: only a field of digits counts; anything else is no turn (0). */
export function turnOf(text: string): number {
  const t = text.trim();
  return /^[0-9]+$/.test(t) ? Number(t) : 0;
}

export function rewindConsequence(id: string, turn: number): string {
  const n = turn > 0 ? String(turn) : "N";
  return `${id} is stopped and its worktree goes back to how it was after turn ${n}: what it did since, committed or not, is gone. A fresh worker starts there with a brief of turns 1–${n}.`;
}

export function handoverConsequence(to: string, root: string): string {
  return `A new supervisor starts on ${to.trim() || "that checkout"} with this session's goal, milestones, workers and queued tasks, and the note as its first message. ${root} is paused.`;
}

export function moveConsequence(branch: string, repository: string | null): string {
  return `This scratch session's commits, and any uncommitted work (committed first), are replayed onto a new branch ${branch} of ${repository || "that repository"}, as a workspace there. The scratch session stays, marked as moved, and its chats are paused.`;
}

export function movedText(commits: number, repository: string, branch: string): string {
  return `Moved ${commits} ${commits === 1 ? "commit" : "commits"} into ${repository} on ${branch}`;
}
