// xterm.js is most of the page's code, and the first screen rarely shows a terminal: these stand in for
// the terminal view and the hidden pane reader and fetch xterm.js the first time either is used.

import { lazy, Suspense } from "react";
import { errorText } from "../bridge/errorText";
import { markStep } from "../frame/timeline";
import type { PaneReader } from "./readPane";
import type { TerminalViewProps } from "./TerminalView";

const View = lazy(() =>
  import("./TerminalView").then((m) => {
    markStep("terminal-code");
    return { default: m.TerminalView };
  }),
);

export function TerminalView(props: TerminalViewProps) {
  // the empty host keeps the terminal's place and colour while its code arrives
  return (
    <Suspense fallback={<div className="term-host" />}>
      <View {...props} />
    </Suspense>
  );
}

export const readPane: typeof import("./readPane").readPane = (open, at, onText, onEnd) => {
  let reader: PaneReader | null = null;
  let closed = false;
  let size: [number, number] | null = null;
  import("./readPane").then(
    (m) => {
      if (closed) return;
      reader = m.readPane(open, at, onText, onEnd);
      if (size) reader.resize(...size);
    },
    (e: unknown) => {
      if (!closed) onEnd(errorText(e));
    },
  );
  return {
    resize(cols, rows) {
      if (reader) reader.resize(cols, rows);
      else size = [cols, rows];
    },
    close() {
      closed = true;
      reader?.close();
    },
  };
};
