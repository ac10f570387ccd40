// Text taken out of a terminal buffer: a selection limited to the columns a cropped view shows, and
// a pane's screen as lines. Both read only the buffer API, so a hidden terminal serves as well as a
// shown one.

export interface LineLike {
  readonly isWrapped: boolean;
  readonly length: number;
  translateToString(trimRight?: boolean, startColumn?: number, endColumn?: number): string;
}

export interface BufferLike {
  readonly length: number;
  getLine(y: number): LineLike | undefined;
}

/** A selection as xterm.js gives it: 0-based buffer rows, start column inclusive, end column exclusive. */
export interface SelectionRange {
  start: { x: number; y: number };
  end: { x: number; y: number };
}

/**
 * The selected text over the shown columns [shownStart, shownEnd) only, so that the hidden sidebar
 * of a cropped pane never reaches the clipboard.
 */
export function croppedSelection(
  buffer: BufferLike,
  cols: number,
  range: SelectionRange,
  shownStart: number,
  shownEnd: number,
): string {
  let out = "";
  for (let y = range.start.y; y <= range.end.y; y++) {
    const line = buffer.getLine(y);
    const from = Math.max(shownStart, y === range.start.y ? range.start.x : 0);
    const to = Math.min(shownEnd, y === range.end.y ? range.end.x : cols);
    const next = y < range.end.y ? buffer.getLine(y + 1) : undefined;
    const continued = next?.isWrapped === true;
    const text = line && to > from ? line.translateToString(false, from, to) : "";
    out += continued ? text : trimBlanks(text);
    if (y < range.end.y && !continued) out += "\n";
  }
  return out;
}

// Written blanks count as content to xterm.js, so its own right trim keeps them.
function trimBlanks(text: string): string {
  return text.replace(/ +$/, "");
}

/** The screen as lines: soft-wrapped rows, and rows after a full last column, join the row before. */
export function screenText(buffer: BufferLike): string {
  const lines: string[] = [];
  let joinNext = false;
  for (let y = 0; y < buffer.length; y++) {
    const line = buffer.getLine(y);
    if (!line) continue;
    const text = trimBlanks(line.translateToString(true));
    if (lines.length > 0 && (line.isWrapped || joinNext)) lines[lines.length - 1] += text;
    else lines.push(text);
    const last = line.length > 0 ? line.translateToString(false, line.length - 1, line.length) : "";
    joinNext = last !== "" && last !== " ";
  }
  return lines.join("\n").replace(/\n+$/, "");
}

/** A longer text seen before wins over its own beginning, so a redraw cannot shorten a found link. */
export function keepExtended(previous: string, next: string): string {
  return previous !== "" && previous !== next && previous.startsWith(next) ? previous : next;
}

export const PANE_DEAD = /\bPane is dead\b/;
