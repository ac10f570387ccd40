export type PresetKey = "autonomous" | "permissive" | "standard" | "secure";

export interface Preset {
  key: PresetKey;
  name: string;
  who: string;
  runs: string;
  asks: string;
  blocked: string;
  bars: number;
  often: string;
  note: string;
}

export const PRESETS: readonly Preset[] = [
  {
    key: "autonomous",
    name: "Autonomous",
    who: "Agents work start to finish without stopping. Best for most people: you review the result, not every step.",
    runs: "Anything no rule covers: reading, writing and editing files, running commands, fetching, pushing to work branches",
    asks: "Pushing into your default branch (remembered answers can last), pushing into release/* (every time)",
    blocked: "Force pushes, deleting the root or home folder, reading credential files (~/.ssh, ~/.aws, .env)",
    bars: 1,
    often: "rarely",
    note: "With Autonomous, velmora also groups similar requests (for example every push into your default branch) so one answer covers them all.",
  },
  {
    key: "permissive",
    name: "Permissive",
    who: "Files in the worktree and everyday tools run freely; other requests ask, and you can remember the answer.",
    runs: "Reading tracked files, reading, writing and editing files in the worktree, everyday dev tools (npm, uv, pytest, docker, gh...), checks, read-only commands",
    asks: "Other commands, files outside the worktree, pushes, web and connected tools; pushing into release/* every time",
    blocked: "Force pushes, deleting the root or home folder, reading credential files",
    bars: 2,
    often: "sometimes",
    note: "Permissive asks for other commands, files outside the worktree and pushes. Remembered answers stop repeat questions.",
  },
  {
    key: "standard",
    name: "Standard",
    who: "Agents read and run everyday tools freely but ask before writing or editing files directly. Good while you're getting to know velmora.",
    runs: "Reading tracked files, everyday dev tools (npm, uv, pytest, docker, gh...; these can change files), checks",
    asks: "Direct file writes and edits, other commands, pushes, web and tool access; pushing into release/* every time",
    blocked: "Force pushes, deleting the root or home folder, reading credential files",
    bars: 3,
    often: "often",
    note: "Standard pauses agents often. If they stall, switch to Autonomous in Settings → Permissions, or allow the noisiest rules there.",
  },
  {
    key: "secure",
    name: "Secure",
    who: "For sensitive code: almost everything asks, approvals last at most 15 minutes, and anything no rule covers is denied.",
    runs: "Reading tracked files",
    asks: "Every write, edit, command, fetch and push (remembered for at most 15 minutes); pushing into release/* every time",
    blocked: "Force pushes, deleting the root or home folder, credential files, anything no rule covers",
    bars: 4,
    often: "constantly",
    note: "Secure pauses agents on almost every step and denies anything no rule covers. Expect to approve requests often.",
  },
];

/** The card an arrow key moves to, wrapping around at either end. */
export function presetAfter(index: number, key: string): number | null {
  const n = PRESETS.length;
  if (key === "ArrowRight" || key === "ArrowDown") return (index + 1) % n;
  if (key === "ArrowLeft" || key === "ArrowUp") return (index - 1 + n) % n;
  return null;
}

const COUNTS = ["", "one", "two", "three"];

/** A count as the ready footer writes it: words up to three, digits from four on. */
export function countWord(n: number): string {
  return n < COUNTS.length && n > 0 ? COUNTS[n] : String(n);
}
