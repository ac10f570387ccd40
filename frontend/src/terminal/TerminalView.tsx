import { ClipboardAddon, type IClipboardProvider } from "@xterm/addon-clipboard";
import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { WebglAddon } from "@xterm/addon-webgl";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useRef, useState } from "react";
import type { TerminalAt, TerminalBridge, TerminalViewHandle } from "../bridge/terminal";
import { errorText } from "../bridge/errorText";
import { relayLog } from "../bridge/relayLog";
import { openUrl as openOutside } from "../frame/links";
import { isMacPlatform, keyAction, linkOpens, pasteBytes } from "./input";
import { croppedSelection } from "./text";
import { WheelAccumulator, WheelBatcher, wheelCell } from "./wheel";
import { chooseRenderer, Writer } from "./writer";
import "./terminal.css";

export type ViewState = { kind: "connecting" } | { kind: "live" } | { kind: "closed" } | { kind: "error"; message: string };

export interface TerminalViewProps {
  at: TerminalAt;
  open: TerminalBridge["open"];
  copy?: (text: string) => Promise<void>;
  paste?: () => Promise<string>;
  openUrl?: (url: string) => Promise<void>;
  onView?: (state: ViewState) => void;
  onSize?: (cols: number, rows: number) => void;
}

interface Crop {
  cols: number;
  left: number;
  width: number | null;
}

// The page's mono family (xterm.js measures with a canvas, which knows no CSS variables): names a Linux
// desktop lacks only cost font look-ups.
const FONT = '"Geist Mono", "JetBrains Mono", monospace';
const BADGE_MS = 1500;
const PASTE_WAIT_MS = 1000;

/** The rendered cell width in CSS pixels; xterm.js keeps it only on its render service. */
function cellWidth(term: Terminal): number {
  const core = (term as unknown as { _core?: { _renderService?: { dimensions?: { css?: { cell?: { width?: number } } } } } })._core;
  const w = core?._renderService?.dimensions?.css?.cell?.width;
  return typeof w === "number" && Number.isFinite(w) ? w : 0;
}

function themeFrom(el: Element) {
  const style = getComputedStyle(el);
  const token = (name: string) => style.getPropertyValue(name).trim();
  const cursor = token("--shell-cursor");
  return {
    background: token("--shell-bg") || undefined,
    foreground: token("--shell-ink") || undefined,
    cursor: cursor || undefined,
    ...(/^#[0-9a-f]{6}$/i.test(cursor) ? { selectionBackground: `${cursor}40` } : {}),
  };
}

export function TerminalView(props: TerminalViewProps) {
  const { at, open } = props;
  const latest = useRef(props);
  latest.current = props;
  const hostRef = useRef<HTMLDivElement>(null);
  const innerRef = useRef<HTMLDivElement>(null);
  const maskRef = useRef<HTMLDivElement>(null);
  const [view, setView] = useState<ViewState>({ kind: "connecting" });
  const [renderer, setRenderer] = useState<"webgl" | "dom">("dom");
  const [copied, setCopied] = useState(false);

  useEffect(() => {
    latest.current.onView?.(view);
  }, [view]);

  useEffect(() => {
    const host = hostRef.current;
    const inner = innerRef.current;
    const mask = maskRef.current;
    if (!host || !inner || !mask) return;
    let gone = false;
    const mac = isMacPlatform();
    const target = at.target;
    let crop: Crop = { cols: 0, left: 0, width: null };
    let badge: ReturnType<typeof setTimeout> | undefined;
    const cleanups: (() => void)[] = [];
    const listen = <K extends string>(on: EventTarget, type: K, fn: (e: Event) => void, options?: AddEventListenerOptions) => {
      on.addEventListener(type, fn, options);
      cleanups.push(() => on.removeEventListener(type, fn, options));
    };

    const clickLink = (event: MouseEvent, uri: string) => {
      if (!linkOpens(event, uri, mac)) return;
      const opener = latest.current.openUrl ?? openOutside;
      Promise.resolve()
        .then(() => opener(uri))
        .catch((e) => relayLog("pty_view", "error", `couldn't open a link: ${errorText(e)}`));
    };

    const doCopy = (text: string) => {
      const copy = latest.current.copy;
      if (!copy) return;
      copy(text).then(
        () => {
          if (text === "" || gone) return;
          setCopied(true);
          clearTimeout(badge);
          badge = setTimeout(() => setCopied(false), BADGE_MS);
        },
        () => {},
      );
    };

    const clipboard: IClipboardProvider = {
      // a program in the pane never reads the user's clipboard
      readText: () => "",
      writeText: (_selection, text) => {
        relayLog("pty_view", "info", "OSC 52 copy from the pane's client", { bytes: text.length, target });
        doCopy(text);
      },
    };

    const term = new Terminal({
      cursorBlink: true,
      fontSize: 13,
      fontFamily: FONT,
      scrollback: 0,
      macOptionClickForcesSelection: true,
      theme: themeFrom(host),
      linkHandler: { activate: (e, uri) => clickLink(e, uri) },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.loadAddon(new WebLinksAddon((e, uri) => clickLink(e, uri)));
    term.loadAddon(new ClipboardAddon(undefined, clipboard));
    term.open(inner);
    chooseRenderer(
      () => {
        const gl = new WebglAddon();
        term.loadAddon(gl);
        return gl;
      },
      (r) => {
        if (!gone) setRenderer(r);
      },
      () => gone,
    );

    const shownCols = () => {
      const shown = Math.max(0, term.cols - crop.cols);
      return crop.width !== null ? Math.min(shown, crop.width) : shown;
    };

    const layout = () => {
      if (gone) return;
      const proposal = fit.proposeDimensions();
      if (proposal && Number.isFinite(proposal.cols) && Number.isFinite(proposal.rows)) {
        const cols = Math.max(1, proposal.cols + crop.cols);
        const rows = Math.max(1, proposal.rows);
        if (cols !== term.cols || rows !== term.rows) term.resize(cols, rows);
      }
      const w = cellWidth(term);
      if (term.element) term.element.style.transform = crop.left ? `translateX(${-crop.left * w}px)` : "";
      const shown = shownCols();
      mask.hidden = crop.cols === 0;
      mask.style.left = `${shown * w}px`;
      host.dataset.crop = `${crop.cols},${crop.left}`;
      host.dataset.shown = String(shown);
    };

    layout();

    const handle: TerminalViewHandle = open(
      at,
      { cols: term.cols, rows: term.rows },
      {
        onData: (bytes) => {
          if (!gone) term.write(bytes);
        },
        onCrop: (next) => {
          crop = { cols: next.cols, left: next.left, width: next.width ?? null };
          layout();
        },
        onExit: () => {
          if (!gone) setView({ kind: "closed" });
        },
        onError: (message) => {
          if (!gone) setView({ kind: "error", message });
        },
      },
    );
    setView({ kind: "live" });
    latest.current.onSize?.(term.cols, term.rows);

    const writer = new Writer(
      (data) => handle.write(data),
      () => !gone,
    );
    term.onData((d) => writer.key(d));
    term.onBinary((d) => writer.key(d));
    term.onResize(({ cols, rows }) => {
      const shown = Math.max(1, cols - crop.cols);
      handle.resize(shown, rows);
      latest.current.onSize?.(shown, rows);
    });

    const selectionText = (): string => {
      if (crop.cols === 0) return term.getSelection();
      const range = term.getSelectionPosition();
      if (!range) return "";
      return croppedSelection(term.buffer.active, term.cols, range, crop.left, crop.left + shownCols());
    };

    const readClipboard = async (): Promise<string> => {
      const paste = latest.current.paste;
      if (!paste || gone) return "";
      try {
        return await paste();
      } catch {
        return "";
      }
    };
    const queuePaste = (text: () => Promise<string>) =>
      writer.step(async () => pasteBytes(await text(), term.modes.bracketedPasteMode));

    // Meta+V on macOS lets the browser paste and waits for that event's text
    const waiters: ((text: string) => void)[] = [];
    const awaitPaste = () =>
      queuePaste(
        () =>
          new Promise<string>((resolve) => {
            let done = false;
            const waiter = (text: string) => {
              if (done) return;
              done = true;
              clearTimeout(timer);
              resolve(text !== "" ? text : readClipboard());
            };
            const timer = setTimeout(() => {
              done = true;
              const i = waiters.indexOf(waiter);
              if (i >= 0) waiters.splice(i, 1);
              resolve("");
            }, PASTE_WAIT_MS);
            waiters.push(waiter);
          }),
      );

    term.attachCustomKeyEventHandler((e) => {
      const action = keyAction(e, {
        mac,
        canCopy: !!latest.current.copy,
        canPaste: !!latest.current.paste,
        hasSelection: term.hasSelection(),
      });
      switch (action.kind) {
        case "pass":
          return true;
        case "copy":
          e.preventDefault();
          doCopy(selectionText());
          if (action.clear) term.clearSelection();
          return false;
        case "send":
          e.preventDefault();
          writer.key(action.data);
          return false;
        case "paste":
          e.preventDefault();
          queuePaste(readClipboard);
          return false;
        case "await-paste":
          awaitPaste();
          return false;
      }
    });

    listen(
      host,
      "paste",
      (e) => {
        const event = e as ClipboardEvent;
        event.preventDefault();
        event.stopPropagation();
        const text = event.clipboardData?.getData("text/plain") ?? "";
        const waiter = waiters.shift();
        if (waiter) waiter(text);
        else queuePaste(() => Promise.resolve(text));
      },
      { capture: true },
    );
    listen(
      host,
      "copy",
      (e) => {
        const event = e as ClipboardEvent;
        if (crop.cols === 0 || !term.hasSelection() || !event.clipboardData) return;
        event.clipboardData.setData("text/plain", selectionText());
        event.preventDefault();
        event.stopPropagation();
      },
      { capture: true },
    );

    // wheel reports for programs that asked for the mouse; otherwise xterm.js scrolls as usual
    const wheel = new WheelAccumulator(/Win/.test(navigator.platform));
    const batcher = new WheelBatcher(
      (data) => writer.key(data),
      () => term.rows,
    );
    cleanups.push(() => batcher.dispose());
    if (term.element) {
      const element = term.element;
      listen(
        element,
        "wheel",
        (e) => {
          const event = e as WheelEvent;
          if (term.modes.mouseTrackingMode === "none" || event.deltaY === 0) return;
          event.stopPropagation();
          event.preventDefault();
          const screen = element.querySelector(".xterm-screen");
          const cell = wheelCell(screen ? screen.getBoundingClientRect() : null, event.clientX, event.clientY, term.cols, term.rows);
          const lines = wheel.lines(event.deltaY, event.deltaMode, term.rows, cell.cellHeight, performance.now());
          batcher.add(lines, { col: cell.col, row: cell.row, shift: event.shiftKey, alt: event.altKey, ctrl: event.ctrlKey });
        },
        { capture: true, passive: false },
      );
    }

    // tmux focus follows the page's: this view's client shows the agent's window
    const focusView = () => {
      if (!gone) handle.focus();
    };
    const shownNow = () => document.visibilityState === "visible" && host.isConnected && host.getClientRects().length > 0;
    if (term.textarea) listen(term.textarea, "focus", focusView);
    let pressed = false;
    // in the capture phase: a selection forced past the pane's mouse mode stops the event below
    listen(
      host,
      "mousedown",
      (e) => {
        pressed = true;
        focusView();
        if (!(term.element && e.target instanceof Node && term.element.contains(e.target))) {
          e.preventDefault();
          term.focus();
        }
      },
      { capture: true },
    );
    listen(window, "mouseup", () => {
      if (!pressed) return;
      pressed = false;
      if (term.hasSelection()) doCopy(selectionText());
    });
    listen(window, "focus", () => {
      if (shownNow()) focusView();
    });
    listen(document, "visibilitychange", () => {
      if (shownNow()) focusView();
    });
    if (shownNow()) focusView();

    if (typeof ResizeObserver === "function") {
      const observer = new ResizeObserver(() => layout());
      observer.observe(host);
      cleanups.push(() => observer.disconnect());
    }

    return () => {
      gone = true;
      clearTimeout(badge);
      for (const undo of cleanups.splice(0)) undo();
      waiters.length = 0;
      handle.close();
      term.dispose();
    };
    // a new callback never reopens the view: they are read through `latest`
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [at.server, at.target, open]);

  return (
    <div
      ref={hostRef}
      className="term-host"
      data-renderer={renderer}
      data-view={view.kind}
      data-pty="1"
      data-target={at.target}
    >
      <div ref={innerRef} className="term-inner">
        <div ref={maskRef} className="term-mask" hidden />
      </div>
      {copied && (
        <span className="term-badge" role="status">
          Copied
        </span>
      )}
    </div>
  );
}
