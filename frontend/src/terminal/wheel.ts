// Mouse-wheel reports for programs that asked for mouse input. A fast wheel fires far more events
// than the pane can use, so lines are gathered and sent at most once a frame, a screenful at most.

export const WHEEL_QUIET_MS = 250;

/** Turns wheel events into whole lines, telling a notched wheel from a trackpad's small deltas. */
export class WheelAccumulator {
  readonly notch: number;
  private rest = 0;
  private last = Number.NEGATIVE_INFINITY;
  private trackpad = false;

  constructor(windows: boolean) {
    this.notch = windows ? 100 : 40;
  }

  /** deltaMode as WheelEvent gives it: 0 pixels, 1 lines, 2 pages. */
  lines(delta: number, deltaMode: number, rows: number, cellHeight: number, now: number): number {
    if (now - this.last > WHEEL_QUIET_MS) {
      this.rest = 0;
      this.trackpad = false;
    }
    this.last = now;
    if (delta === 0) return 0;
    const sign = Math.sign(delta);
    if (this.rest !== 0 && Math.sign(this.rest) !== sign) this.rest = 0;
    const size = Math.abs(delta);
    if (deltaMode === 2) return sign * Math.max(1, Math.round(size * rows));
    if (deltaMode === 1) return sign * Math.max(1, Math.round(size));
    if (!this.trackpad && size % this.notch === 0) return (sign * size) / this.notch;
    this.trackpad = true;
    this.rest += delta / (cellHeight > 0 ? cellHeight : 16);
    const whole = Math.trunc(this.rest);
    this.rest -= whole;
    return whole === 0 ? 0 : whole;
  }
}

export interface WheelPlace {
  col: number;
  row: number;
  shift: boolean;
  alt: boolean;
  ctrl: boolean;
}

export function wheelReports(lines: number, at: WheelPlace, rows: number): string {
  const n = Math.min(Math.abs(lines), rows);
  if (n === 0) return "";
  const code = (lines < 0 ? 64 : 65) + (at.shift ? 4 : 0) + (at.alt ? 8 : 0) + (at.ctrl ? 16 : 0);
  return `\x1b[<${code};${at.col};${at.row}M`.repeat(n);
}

export type FrameScheduler = (run: () => void) => () => void;

export const nextFrame: FrameScheduler = (run) => {
  if (typeof requestAnimationFrame === "function") {
    const id = requestAnimationFrame(run);
    return () => cancelAnimationFrame(id);
  }
  const id = setTimeout(run, 16);
  return () => clearTimeout(id);
};

/** Pending lines, flushed at once after a quiet spell and then once a frame while more arrive. */
export class WheelBatcher {
  private pending = 0;
  private at: WheelPlace = { col: 1, row: 1, shift: false, alt: false, ctrl: false };
  private cancel: (() => void) | null = null;

  constructor(
    private readonly send: (data: string) => void,
    private readonly rows: () => number,
    private readonly schedule: FrameScheduler = nextFrame,
  ) {}

  add(lines: number, at: WheelPlace): void {
    if (lines !== 0 && this.pending !== 0 && Math.sign(lines) !== Math.sign(this.pending)) this.pending = lines;
    else this.pending += lines;
    this.at = at;
    if (this.cancel) return;
    this.flush();
    this.cancel = this.schedule(this.tick);
  }

  dispose(): void {
    this.cancel?.();
    this.cancel = null;
    this.pending = 0;
  }

  private readonly tick = () => {
    if (this.pending === 0) {
      this.cancel = null;
      return;
    }
    this.flush();
    this.cancel = this.schedule(this.tick);
  };

  private flush() {
    const data = wheelReports(this.pending, this.at, this.rows());
    this.pending = 0;
    if (data) this.send(data);
  }
}

/** The 1-based cell under the pointer, from the screen element's box. */
export function wheelCell(
  box: { left: number; top: number; width: number; height: number } | null,
  x: number,
  y: number,
  cols: number,
  rows: number,
): { col: number; row: number; cellHeight: number } {
  if (!box || box.width <= 0 || box.height <= 0 || cols <= 0 || rows <= 0) return { col: 1, row: 1, cellHeight: 0 };
  const clamp = (v: number, hi: number) => Math.min(Math.max(v, 1), hi);
  const cellHeight = box.height / rows;
  return {
    col: clamp(Math.floor((x - box.left) / (box.width / cols)) + 1, cols),
    row: clamp(Math.floor((y - box.top) / cellHeight) + 1, rows),
    cellHeight,
  };
}
