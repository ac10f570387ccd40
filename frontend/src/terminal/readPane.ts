import { Terminal } from "@xterm/xterm";
import type { TerminalAt, TerminalBridge, TerminalViewHandle } from "../bridge/terminal";
import { PANE_DEAD, screenText } from "./text";

export interface PaneReader {
  resize(cols: number, rows: number): void;
  close(): void;
}

/** Follows a pane's screen text in a terminal that is never shown. */
export function readPane(
  open: TerminalBridge["open"],
  at: TerminalAt,
  onText: (text: string) => void,
  onEnd: (message?: string) => void,
): PaneReader {
  let cols = 200;
  let rows = 50;
  const term = new Terminal({ cols, rows, scrollback: 0 });
  let ended = false;
  let handle: TerminalViewHandle | null = null;
  let last: string | null = null;

  const end = (message: string | undefined, tell: boolean) => {
    if (ended) return;
    ended = true;
    handle?.close();
    term.dispose();
    if (tell) onEnd(message);
  };

  handle = open(at, { cols, rows }, {
    onData: (bytes) => {
      if (ended) return;
      term.write(bytes, () => {
        if (ended) return;
        const text = screenText(term.buffer.active);
        if (text === last) return;
        last = text;
        onText(text);
        if (PANE_DEAD.test(text)) end(undefined, true);
      });
    },
    onExit: () => end(undefined, true),
    onError: (message) => end(message, true),
  });
  // ended while the view was still being asked for: the handle came too late to be closed by end
  if (ended) handle.close();

  return {
    resize(c, r) {
      if (ended || (c === cols && r === rows)) return;
      cols = c;
      rows = r;
      term.resize(c, r);
      handle?.resize(c, r);
    },
    close() {
      end(undefined, false);
    },
  };
}
