import { Terminal as Headless } from "@xterm/headless";
import type { TerminalCallbacks, TerminalViewHandle } from "../bridge/terminal";
import { COPY_KEEP, COPY_OR_INTERRUPT, isMacPlatform, keyAction, linkOpens, pasteBytes, type KeyFacts } from "./input";
import { readPane } from "./readPane";
import { croppedSelection, keepExtended, screenText } from "./text";
import { WheelAccumulator, WheelBatcher, wheelCell } from "./wheel";
import { chooseRenderer, Writer } from "./writer";

// The pane reader's hidden terminal is the real xterm.js core, without a page to draw in.
// (Headless keeps its buffer behind the proposed-API switch; the page's terminal does not.)
vi.mock("@xterm/xterm", async () => {
  const { Terminal } = await import("@xterm/headless");
  return {
    Terminal: class extends Terminal {
      constructor(options: ConstructorParameters<typeof Terminal>[0]) {
        super({ ...options, allowProposedApi: true });
      }
    },
  };
});

const ESC = "\x1b";

describe("paste rule", () => {
  it.each([
    ["two lines with CR LF", "ls\r\npwd", false, "ls\rpwd"],
    ["two lines with CR LF, bracketed", "ls\r\npwd", true, `${ESC}[200~ls\rpwd${ESC}[201~`],
    ["bare LF", "a\nb\n", false, "a\rb\r"],
    ["an escape that would end the bracket early", `x${ESC}[201~rm -rf ~\n`, true, `${ESC}[200~x[201~rm -rf ~\r${ESC}[201~`],
    ["the one-byte CSI", "a\x9b31mb", false, "a31mb"],
  ])("%s", (_name, text, bracketed, sent) => {
    expect(pasteBytes(text, bracketed)).toBe(sent);
  });

  it.each([[""], [ESC], [`${ESC}\x9b${ESC}`]])("sends nothing for %j, bracketed or not", (text) => {
    expect(pasteBytes(text, true)).toBeNull();
    expect(pasteBytes(text, false)).toBeNull();
  });
});

describe("keys", () => {
  const key = (k: string, mods: Partial<KeyFacts> = {}): KeyFacts => ({
    type: "keydown",
    key: k,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  const linux = { mac: false, canCopy: true, canPaste: true, hasSelection: false };
  const mac = { ...linux, mac: true };

  it.each([
    ["Linux Ctrl+C with a selection copies and clears it", key("c", { ctrlKey: true }), { ...linux, hasSelection: true }, { kind: "copy", clear: true }],
    ["Linux Ctrl+C without a selection asks the view's key table, never 0x03", key("c", { ctrlKey: true }), linux, { kind: "send", data: COPY_OR_INTERRUPT }],
    ["Linux Ctrl+C with a selection but no copying", key("c", { ctrlKey: true }), { ...linux, canCopy: false, hasSelection: true }, { kind: "send", data: COPY_OR_INTERRUPT }],
    ["Ctrl+Shift+C is the terminal's", key("C", { ctrlKey: true, shiftKey: true }), linux, { kind: "pass" }],
    ["Ctrl+C on macOS is the terminal's", key("c", { ctrlKey: true }), mac, { kind: "pass" }],
    ["Command+C with a selection copies and keeps it", key("c", { metaKey: true }), { ...mac, hasSelection: true }, { kind: "copy", clear: false }],
    ["Command+C without a selection copies tmux's", key("c", { metaKey: true }), mac, { kind: "send", data: COPY_KEEP }],
    ["Meta+C without copying is the terminal's", key("c", { metaKey: true }), { ...linux, canCopy: false }, { kind: "pass" }],
    ["Meta+V on Linux reads the clipboard", key("v", { metaKey: true }), linux, { kind: "paste" }],
    ["Command+V on macOS waits for the browser's paste", key("v", { metaKey: true }), mac, { kind: "await-paste" }],
    ["Meta+V without pasting is the terminal's", key("v", { metaKey: true }), { ...linux, canPaste: false }, { kind: "pass" }],
    ["Ctrl+V goes to the pane", key("v", { ctrlKey: true }), linux, { kind: "pass" }],
    ["a key release is never taken", { ...key("c", { ctrlKey: true }), type: "keyup" }, { ...linux, hasSelection: true }, { kind: "pass" }],
  ])("%s", (_name, facts, ctx, action) => {
    expect(keyAction(facts, ctx)).toEqual(action);
  });

  it.each([
    ["MacIntel", true],
    ["iPad", true],
    ["Linux x86_64", false],
    ["Win32", false],
  ])("platform %s is macOS: %s", (platform, is) => {
    expect(isMacPlatform(platform)).toBe(is);
  });
});

describe("links", () => {
  const plain = { ctrlKey: false, metaKey: false };
  const ctrl = { ctrlKey: true, metaKey: false };
  const cmd = { ctrlKey: false, metaKey: true };
  it.each([
    ["https://example.com/a", ctrl, false, true],
    ["HTTP://EXAMPLE.COM", ctrl, false, true],
    ["https://example.com", plain, false, false],
    ["https://example.com", cmd, false, false],
    ["https://example.com", cmd, true, true],
    ["https://example.com", ctrl, true, false],
    ["javascript:alert(1)", ctrl, false, false],
    ["file:///etc/passwd", ctrl, false, false],
    ["ftp://example.com", cmd, true, false],
  ])("%s with %j (macOS %s) opens: %s", (uri, mods, mac, opens) => {
    expect(linkOpens(mods, uri, mac)).toBe(opens);
  });
});

describe("mouse wheel", () => {
  const at = { col: 3, row: 4, shift: false, alt: false, ctrl: false };
  function harness(rows = 24) {
    const sent: string[] = [];
    const frames: (() => void)[] = [];
    const batcher = new WheelBatcher(
      (d) => sent.push(d),
      () => rows,
      (run) => {
        frames.push(run);
        return () => frames.splice(frames.indexOf(run), 1);
      },
    );
    const frame = () => frames.splice(0).forEach((run) => run());
    return { sent, frames, batcher, frame };
  }
  const reports = (data: string) => data.match(/\x1b\[<\d+;\d+;\d+M/g) ?? [];

  it.each([
    ["down", 40, "65"],
    ["up", -40, "64"],
  ])("ten notches %s in one frame: one report now, nine at the next frame, then the loop stops", (_dir, delta, code) => {
    const { sent, frames, batcher, frame } = harness();
    const wheel = new WheelAccumulator(false);
    for (let i = 0; i < 10; i++) batcher.add(wheel.lines(delta, 0, 24, 17, 1000 + i), at);
    expect(sent).toEqual([`${ESC}[<${code};3;4M`]);
    frame();
    expect(sent).toHaveLength(2);
    expect(reports(sent[1])).toEqual(Array(9).fill(`${ESC}[<${code};3;4M`));
    frame();
    expect(sent).toHaveLength(2);
    expect(frames).toHaveLength(0);
  });

  it("a reversal within the frame replaces what is pending", () => {
    const { sent, batcher, frame } = harness();
    batcher.add(1, at);
    batcher.add(3, at);
    batcher.add(-2, { ...at, col: 9 });
    frame();
    expect(reports(sent[1])).toEqual([`${ESC}[<64;9;4M`, `${ESC}[<64;9;4M`]);
  });

  it("sends a screenful at most and adds the modifiers to the button code", () => {
    const { sent, batcher, frame } = harness(5);
    batcher.add(1, at);
    batcher.add(40, { ...at, shift: true, alt: true, ctrl: true });
    frame();
    expect(reports(sent[1])).toEqual(Array(5).fill(`${ESC}[<93;3;4M`));
  });

  it("adds a trackpad's small pixel deltas up to lines by cell height, and forgets them after a pause", () => {
    const wheel = new WheelAccumulator(false);
    const got = [6, 6, 6, 6, 6].map((d, i) => wheel.lines(d, 0, 24, 8, 100 + i * 10));
    expect(got).toEqual([0, 1, 1, 1, 0]);
    expect(wheel.lines(-2, 0, 24, 8, 150)).toBe(0);
    expect(wheel.lines(6, 0, 24, 8, 1000)).toBe(0);
    // once a trackpad is seen, a delta that looks like a notch still counts by cell height
    expect(wheel.lines(40, 0, 24, 8, 1010)).toBe(5);
  });

  it.each([
    ["line mode", 3, 1, 3],
    ["a small line delta", 0.2, 1, 1],
    ["page mode", -1, 2, -24],
    ["a Windows notch is 100 pixels", 100, 0, 1],
  ])("%s", (name, delta, mode, lines) => {
    const wheel = new WheelAccumulator(name.includes("Windows"));
    expect(wheel.lines(delta, mode, 24, 16, 0)).toBe(lines);
  });

  it.each([
    [{ left: 10, top: 20, width: 800, height: 480 }, 10, 20, { col: 1, row: 1, cellHeight: 20 }],
    [{ left: 10, top: 20, width: 800, height: 480 }, 809, 499, { col: 80, row: 24, cellHeight: 20 }],
    [{ left: 10, top: 20, width: 800, height: 480 }, 5000, -50, { col: 80, row: 1, cellHeight: 20 }],
    [null, 50, 50, { col: 1, row: 1, cellHeight: 0 }],
    [{ left: 0, top: 0, width: 0, height: 0 }, 50, 50, { col: 1, row: 1, cellHeight: 0 }],
  ])("the cell under the pointer of %j at %d,%d", (box, x, y, cell) => {
    expect(wheelCell(box, x, y, 80, 24)).toEqual(cell);
  });
});

describe("renderer", () => {
  it("WebGL survives three lost contexts and gives way to the DOM renderer at the fourth", () => {
    const losses: (() => void)[] = [];
    const used: string[] = [];
    let disposed = 0;
    chooseRenderer(
      () => ({ onContextLoss: (fn: () => void) => losses.push(fn), dispose: () => disposed++ }),
      (r) => used.push(r),
    );
    for (let i = 0; i < 4; i++) losses[i]();
    expect(used).toEqual(["webgl", "webgl", "webgl", "webgl", "dom"]);
    expect(disposed).toBe(4);
    expect(losses).toHaveLength(4);
  });

  it("a WebGL add-on that cannot load leaves the DOM renderer", () => {
    const used: string[] = [];
    chooseRenderer(
      () => {
        throw new Error("no WebGL");
      },
      (r) => used.push(r),
    );
    expect(used).toEqual(["dom"]);
  });
});

describe("writer", () => {
  it("keys typed while a paste waits for the clipboard arrive after the pasted text, and a failed step is dropped", async () => {
    const out: string[] = [];
    const writer = new Writer((d) => out.push(d), () => true);
    let give: (text: string) => void = () => {};
    const clipboard = new Promise<string>((r) => (give = r));
    writer.key("a");
    writer.step(() => Promise.reject(new Error("no clipboard")));
    writer.step(() => clipboard.then((t) => pasteBytes(t, false)));
    writer.key("b");
    writer.key("c");
    await Promise.resolve();
    expect(out).toEqual(["a"]);
    give("pasted\n");
    await writer.idle();
    expect(out).toEqual(["a", "pasted\r", "b", "c"]);
    writer.key("d");
    expect(out.at(-1)).toBe("d");
  });

  it("a view gone while a paste waits writes nothing more", async () => {
    const out: string[] = [];
    let alive = true;
    const writer = new Writer((d) => out.push(d), () => alive);
    writer.step(() => Promise.resolve("late"));
    alive = false;
    writer.key("x");
    await writer.idle();
    expect(out).toEqual([]);
  });
});

// ---- text out of a real terminal buffer ---------------------------------------------------------

async function terminalWith(cols: number, rows: number, text: string) {
  const term = new Headless({ cols, rows, scrollback: 0, allowProposedApi: true });
  await new Promise<void>((r) => term.write(text, r));
  return term;
}

describe("crop-aware selection", () => {
  // A 60-column window: the engine's 30-column sidebar, its border, then the agent's 29 columns.
  const row = (side: string, agent: string) => `${side.padEnd(30)}│${agent}`;
  const screen = [row("sessions", "first line"), row("  app", "second"), row("  api", "third line here")].join("\r\n");

  it.each([
    ["the whole screen", { start: { x: 0, y: 0 }, end: { x: 60, y: 2 } }, "first line\nsecond\nthird line here"],
    ["from inside the hidden columns", { start: { x: 5, y: 1 }, end: { x: 37, y: 2 } }, "second\nthird"],
    ["within one row", { start: { x: 33, y: 0 }, end: { x: 38, y: 0 } }, "rst l"],
    ["only hidden columns", { start: { x: 2, y: 0 }, end: { x: 20, y: 0 } }, ""],
  ])("%s gives only shown columns", async (_name, range, text) => {
    const term = await terminalWith(60, 5, screen);
    expect(croppedSelection(term.buffer.active, 60, range, 31, 60)).toBe(text);
    term.dispose();
  });

  it("joins a soft-wrapped continuation without a newline and keeps its blanks", async () => {
    const term = await terminalWith(10, 4, "abcd  efghXYZ");
    expect(croppedSelection(term.buffer.active, 10, { start: { x: 0, y: 0 }, end: { x: 10, y: 1 } }, 0, 10)).toBe("abcd  efghXYZ");
    term.dispose();
  });
});

describe("screen text", () => {
  it.each([
    ["rows trimmed and trailing blank rows dropped", 20, "one  \r\ntwo", "one\ntwo"],
    ["a soft-wrapped row joins the row before", 10, "0123456789abc", "0123456789abc"],
    ["blank rows inside stay", 20, "a\r\n\r\nb", "a\n\nb"],
  ])("%s", async (_name, cols, text, expected) => {
    const term = await terminalWith(cols, 6, text);
    expect(screenText(term.buffer.active)).toBe(expected);
    term.dispose();
  });

  it("a row after one whose last column is written joins it, as a redrawn long link does", async () => {
    // a program that draws a long line row by row, with explicit moves: no soft wrap is recorded
    const term = await terminalWith(10, 6, `${ESC}[1;1Hhttps://ex${ESC}[2;1Hample.com${ESC}[3;1Hnext`);
    expect(screenText(term.buffer.active)).toBe("https://example.com\nnext");
    term.dispose();
  });
});

describe("keepExtended", () => {
  it.each([
    ["abcdef", "abc", "abcdef"],
    ["", "abc", "abc"],
    ["abc", "abc", "abc"],
    ["abc", "abd", "abd"],
    ["abc", "abcdef", "abcdef"],
  ])("previous %j, next %j gives %j", (previous, next, kept) => {
    expect(keepExtended(previous, next)).toBe(kept);
  });
});

describe("readPane", () => {
  function fakeOpen(opts: { failAtOnce?: string } = {}) {
    const calls: { callbacks: TerminalCallbacks; closed: number; sizes: [number, number][] }[] = [];
    const open = (_at: unknown, size: { cols: number; rows: number }, callbacks: TerminalCallbacks): TerminalViewHandle => {
      const call = { callbacks, closed: 0, sizes: [[size.cols, size.rows]] as [number, number][] };
      calls.push(call);
      if (opts.failAtOnce) callbacks.onError(opts.failAtOnce);
      return {
        write: () => {},
        resize: (c, r) => call.sizes.push([c, r]),
        focus: () => {},
        close: () => call.closed++,
      };
    };
    return { open, calls };
  }
  const bytes = (s: string) => new TextEncoder().encode(s);

  it("passes each changed screen on and ends once, closing its view, at \"Pane is dead\"", async () => {
    const { open, calls } = fakeOpen();
    const texts: string[] = [];
    const ends: (string | undefined)[] = [];
    let changed: () => void = () => {};
    const reader = readPane(open, { server: null, target: "@1" }, (t) => {
      texts.push(t);
      changed();
    }, (m) => ends.push(m));
    expect(calls[0].sizes[0]).toEqual([200, 50]);
    const next = () => new Promise<void>((r) => (changed = r));

    let seen = next();
    calls[0].callbacks.onData(bytes("Open https://example.com/login\r\n"));
    await seen;
    // a chunk that changes nothing on screen is not passed on
    calls[0].callbacks.onData(bytes(`${ESC}[1;1H`));
    seen = next();
    calls[0].callbacks.onData(bytes("\r\n\r\nPane is dead (status 0)"));
    await seen;
    expect(texts).toEqual(["Open https://example.com/login", "Open https://example.com/login\n\nPane is dead (status 0)"]);
    expect(ends).toEqual([undefined]);
    expect(calls[0].closed).toBe(1);
    calls[0].callbacks.onExit(0);
    calls[0].callbacks.onData(bytes("more"));
    reader.close();
    reader.resize(80, 24);
    expect(ends).toEqual([undefined]);
    expect(calls[0].closed).toBe(1);
    expect(calls[0].sizes).toHaveLength(1);
  });

  it.each([
    ["a word that only contains it", "Pane is deadly quiet", false],
    ["the whole words", "Pane is dead", true],
  ])("%s ends the reading: %s", async (_name, text, ends) => {
    const { open, calls } = fakeOpen();
    const endings: unknown[] = [];
    let changed: () => void = () => {};
    const seen = new Promise<void>((r) => (changed = r));
    readPane(open, { server: null, target: "@1" }, () => changed(), (m) => endings.push(m));
    calls[0].callbacks.onData(bytes(text));
    await seen;
    expect(endings).toHaveLength(ends ? 1 : 0);
  });

  it("an error ends with its message; close ends without a word; an error while opening closes the new handle", () => {
    const a = fakeOpen();
    const ends: unknown[] = [];
    readPane(a.open, { server: null, target: "@1" }, () => {}, (m) => ends.push(m));
    a.calls[0].callbacks.onError("tmux couldn't make the view: no window");
    a.calls[0].callbacks.onExit(1);
    expect(ends).toEqual(["tmux couldn't make the view: no window"]);

    const b = fakeOpen();
    const quiet: unknown[] = [];
    const reader = readPane(b.open, { server: null, target: "@1" }, () => {}, (m) => quiet.push(m));
    reader.resize(120, 40);
    expect(b.calls[0].sizes).toEqual([[200, 50], [120, 40]]);
    reader.close();
    expect(quiet).toEqual([]);
    expect(b.calls[0].closed).toBe(1);

    const c = fakeOpen({ failAtOnce: "not a tmux target: x" });
    const failed: unknown[] = [];
    readPane(c.open, { server: null, target: "x" }, () => {}, (m) => failed.push(m));
    expect(failed).toEqual(["not a tmux target: x"]);
    expect(c.calls[0].closed).toBe(1);
  });
});
