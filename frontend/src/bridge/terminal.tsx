import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { decodeBase64 } from "./base64";
import { errorText } from "./errorText";
import { relayLog } from "./relayLog";
import { Channel, inApp, invoke } from "./shell";

export type PtyStatus = { kind: "ready"; tmux: string } | { kind: "unusable"; message: string };

export type PtyViewEvent =
  | { kind: "open" }
  | { kind: "crop"; cols: number; left: number; width: number | null }
  | { kind: "data"; data: string }
  | { kind: "exit"; code: number }
  | { kind: "error"; message: string };

export interface TerminalAt {
  server: string | null;
  target: string;
}

export interface TerminalSize {
  cols: number;
  rows: number;
}

export interface TerminalCallbacks {
  onData(bytes: Uint8Array): void;
  onExit(code: number): void;
  onError(message: string): void;
  onCrop?(crop: { cols: number; left: number; width: number | null }): void;
}

export interface TerminalViewHandle {
  write(data: string): void;
  resize(cols: number, rows: number): void;
  focus(): void;
  close(): void;
}

export interface TerminalBridge {
  status: PtyStatus | { kind: "pending" };
  open: typeof openTerminalView;
  copy: (text: string) => Promise<void>;
  paste: () => Promise<string>;
  recheck: () => void;
}

export function openTerminalView(at: TerminalAt, size: TerminalSize, callbacks: TerminalCallbacks): TerminalViewHandle {
  const onError = (message: string) => {
    relayLog("pty_view", "error", message, { server: at.server, target: at.target });
    callbacks.onError(message);
  };
  let id: number | null = null;
  let opened = false;
  let closed = false;
  let markOpened: () => void = () => {};
  const openMessage = new Promise<void>((resolve) => (markOpened = resolve));

  const channel = new Channel<PtyViewEvent>((event) => {
    if (event.kind === "open") {
      opened = true;
      markOpened();
    }
    if (closed) return;
    switch (event.kind) {
      case "crop":
        callbacks.onCrop?.({ cols: event.cols, left: event.left, width: event.width });
        break;
      case "data":
        callbacks.onData(decodeBase64(event.data));
        break;
      case "exit":
        callbacks.onExit(event.code);
        break;
      case "error":
        onError(event.message);
        break;
    }
  });

  const idArrived: Promise<number | null> = invoke<number>("pty_view_open", {
    server: at.server,
    target: at.target,
    cols: size.cols,
    rows: size.rows,
    channel,
  }).then(
    (viewId) => (id = viewId),
    (e) => {
      if (!closed) onError(errorText(e));
      return null;
    },
  );
  // Never resolves when the open failed, so nothing queued behind it is ever sent.
  const ready: Promise<void> = Promise.all([idArrived, openMessage]).then(([viewId]) =>
    viewId === null ? new Promise<void>(() => {}) : undefined,
  );
  let queue = ready;
  // closed before it opened: the close goes out at once, and nothing queued may follow it
  let abandoned = false;
  const enqueue = (command: string, args: Record<string, unknown>) => {
    if (closed) return;
    queue = queue.then(() => {
      if (abandoned) return;
      return invoke(command, { id, ...args }).then(() => undefined, () => undefined);
    });
  };

  return {
    write: (data) => enqueue("pty_view_write", { data }),
    resize: (cols, rows) => enqueue("pty_view_resize", { cols, rows }),
    focus: () => enqueue("pty_view_focus", {}),
    close: () => {
      if (closed) return;
      closed = true;
      const closeView = () => {
        if (id !== null) invoke("pty_view_close", { id }).catch(() => {});
      };
      if (opened) void queue.then(closeView);
      else {
        abandoned = true;
        void idArrived.then(closeView);
      }
    },
  };
}

export async function copyToClipboard(text: string): Promise<void> {
  try {
    await invoke("pty_view_copy", { text });
    relayLog("pty_view", "info", "copied onto the clipboard", { bytes: text.length });
  } catch (e) {
    const message = errorText(e);
    relayLog("pty_view", "error", `couldn't copy onto the clipboard: ${message}`, { bytes: text.length });
    throw new Error(message);
  }
}

export async function pasteFromClipboard(): Promise<string> {
  try {
    const text = await invoke<string>("pty_view_paste", {});
    relayLog("pty_view", "info", "read the clipboard for a paste", { bytes: text.length });
    return text;
  } catch (e) {
    relayLog("pty_view", "error", `couldn't read the clipboard for a paste: ${errorText(e)}`);
    return "";
  }
}

export async function terminalStatus(): Promise<PtyStatus> {
  try {
    return await invoke<PtyStatus>("pty_view_status", {});
  } catch (e) {
    return { kind: "unusable", message: errorText(e) };
  }
}

export const TerminalBridgeContext = createContext<TerminalBridge | null>(null);

export function TerminalBridgeProvider({ children }: { children?: ReactNode }) {
  const [status, setStatus] = useState<TerminalBridge["status"]>({ kind: "pending" });
  const latest = useRef(0);
  const recheck = useCallback(() => {
    const n = ++latest.current;
    void terminalStatus().then((s) => {
      if (latest.current === n) setStatus(s);
    });
  }, []);
  useEffect(() => {
    recheck();
    return () => {
      // leaving the page: no pending check may apply its answer
      latest.current++;
    };
  }, [recheck]);
  const value = useMemo<TerminalBridge>(
    () => ({ status, open: openTerminalView, copy: copyToClipboard, paste: pasteFromClipboard, recheck }),
    [status, recheck],
  );
  return <TerminalBridgeContext.Provider value={value}>{children}</TerminalBridgeContext.Provider>;
}

export function TerminalBridgeRoot({ children }: { children?: ReactNode }) {
  if (inApp()) return <TerminalBridgeProvider>{children}</TerminalBridgeProvider>;
  return <TerminalBridgeContext.Provider value={null}>{children}</TerminalBridgeContext.Provider>;
}

export function useTerminalBridge(): TerminalBridge | null {
  return useContext(TerminalBridgeContext);
}
