// The sidebar's two remembered settings. Storage can fail or hold anything: both read as their default then.

export const SPLIT_KEY = "velmora.sidebar.split";
export const PAUSED_OPEN_KEY = "velmora.sidebar.pausedOpen";
export const SPLIT_DEFAULT = 330;
export const SPLIT_MIN = 120;

function windowHeight(): number {
  return typeof window !== "undefined" && window.innerHeight > 0 ? window.innerHeight : 900;
}

/** The context panel's height bound: at least the minimum, at most the window less room for the list. */
export function clampSplit(height: number, inner: number = windowHeight()): number {
  const max = Math.max(SPLIT_MIN, inner - 280);
  return Math.min(max, Math.max(SPLIT_MIN, height));
}

export function splitMax(inner: number = windowHeight()): number {
  return Math.max(SPLIT_MIN, inner - 280);
}

/** The stored height, clamped to this window: a height stored in a taller window must not push the
 *  session list out of a smaller one. */
export function readSplit(inner: number = windowHeight()): number {
  let text: string | null = null;
  try {
    text = window.localStorage.getItem(SPLIT_KEY);
  } catch {
    text = null;
  }
  const value = text === null || text.trim() === "" ? NaN : Number(text);
  const height = Number.isFinite(value) && value >= SPLIT_MIN ? value : SPLIT_DEFAULT;
  return clampSplit(height, inner);
}

export function storeSplit(height: number): void {
  try {
    window.localStorage.setItem(SPLIT_KEY, String(Math.round(height)));
  } catch {
    // an unsaved height only costs the user a drag after the next start
  }
}

export function readPausedOpen(): string[] {
  try {
    const text = window.localStorage.getItem(PAUSED_OPEN_KEY);
    if (text === null) return [];
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : [];
  } catch {
    return [];
  }
}

export function storePausedOpen(roots: readonly string[]): void {
  try {
    window.localStorage.setItem(PAUSED_OPEN_KEY, JSON.stringify(roots));
  } catch {
    // an unsaved group only folds again after the next start
  }
}
