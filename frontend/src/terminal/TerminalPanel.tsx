import { createContext, useCallback, useContext, useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from "react";
import { useTerminalBridge } from "../bridge/terminal";
import { DaemonError, displayError, type DaemonClient } from "../engine";
import type { ShellPlace } from "../routes/slots";
import { heightFor, HEIGHT_MAX, HEIGHT_MIN, initialPanel, reducePanel, shortPath, storeHeight, type ShellTab } from "./panelState";
import { TerminalView } from "./lazy";
import "./panel.css";

export interface TerminalPanelValue {
  open: boolean;
  toggle: () => void;
  collapse: () => void;
  add: () => void;
  close: (terminal: string) => void;
  select: (terminal: string) => void;
  ended: (terminal: string) => void;
  tabs: ShellTab[];
  active: ShellTab | null;
  here: ShellPlace | null;
  starting: boolean;
  error: string | null;
  height: number;
  resize: (percent: number) => void;
}

const PanelContext = createContext<TerminalPanelValue | null>(null);

export function useTerminalPanel(): TerminalPanelValue | null {
  return useContext(PanelContext);
}

const KEYCAP = "⌃`";

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function TerminalPanelProvider({ client, here, children }: { client: DaemonClient | null; here: ShellPlace | null; children?: ReactNode }) {
  const [state, dispatch] = useReducer(reducePanel, initialPanel);
  const [error, setError] = useState<string | null>(null);
  const repo = here?.repo ?? null;
  const [height, setHeight] = useState(() => heightFor(repo));
  const latest = useRef({ client, here, state });
  latest.current = { client, here, state };
  const starting = useRef(false);

  useEffect(() => {
    setHeight(heightFor(repo));
    if (repo) dispatch({ type: "follow", repo });
  }, [repo]);

  const start = useCallback(async (place: ShellPlace | null) => {
    const c = latest.current.client;
    if (!c || !place || starting.current) return;
    starting.current = true;
    dispatch({ type: "starting" });
    setError(null);
    try {
      const a = await c.openShell(place.cwd);
      dispatch({
        type: "added",
        tab: { ...place, terminal: a.terminal, at: { server: a.server ?? null, target: a.target }, shell: a.shell || "shell" },
      });
    } catch (e) {
      dispatch({ type: "failed" });
      setError(`Couldn't start a shell: ${displayError(messageOf(e))}`);
    } finally {
      starting.current = false;
    }
  }, []);

  const toggle = useCallback(() => {
    const { state: s, here: place } = latest.current;
    if (s.open) {
      dispatch({ type: "open", flag: false });
      return;
    }
    dispatch({ type: "open", flag: true });
    if (place && s.tabs.some((t) => t.repo === place.repo)) dispatch({ type: "follow", repo: place.repo });
    else void start(place);
  }, [start]);

  const close = useCallback(async (terminal: string) => {
    setError(null);
    const c = latest.current.client;
    if (!c) return;
    try {
      await c.closeTerminal(terminal);
      dispatch({ type: "dropped", terminal });
    } catch (e) {
      if (e instanceof DaemonError && e.code === "not_found") dispatch({ type: "dropped", terminal });
      else setError(`Couldn't close the shell: ${displayError(messageOf(e))}`);
    }
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.ctrlKey || e.metaKey || e.altKey) return;
      if (e.key !== "`" && e.code !== "Backquote") return;
      e.preventDefault();
      e.stopPropagation();
      toggle();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [toggle]);

  const resize = useCallback((percent: number) => {
    const place = latest.current.here;
    if (!place || !Number.isFinite(percent)) return;
    setHeight(storeHeight(place.repo, percent));
  }, []);

  const value = useMemo<TerminalPanelValue>(
    () => ({
      open: state.open,
      toggle,
      collapse: () => dispatch({ type: "open", flag: false }),
      add: () => void start(latest.current.here),
      close: (t) => void close(t),
      select: (t) => dispatch({ type: "select", terminal: t }),
      ended: (t) => dispatch({ type: "dropped", terminal: t }),
      tabs: state.tabs,
      active: state.tabs.find((t) => t.terminal === state.active) ?? null,
      here,
      starting: state.starting,
      error,
      height,
      resize,
    }),
    [state, toggle, start, close, here, error, height, resize],
  );
  return <PanelContext.Provider value={value}>{children}</PanelContext.Provider>;
}

/** The sidebar's switch for the panel. */
export function TerminalToggle() {
  const panel = useTerminalPanel();
  if (!panel) return null;
  return (
    <button
      type="button"
      className="terminal-toggle"
      aria-pressed={panel.open}
      disabled={!panel.here}
      title={`Show or hide the Terminal (${KEYCAP})`}
      onClick={panel.toggle}
    >
      <span className="mono" aria-hidden="true">
        &gt;_
      </span>{" "}
      Terminal <kbd className="keycap">{KEYCAP}</kbd>
    </button>
  );
}

function Grip({ height, resize }: { height: number; resize: (percent: number) => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const onPointerDown = (e: React.PointerEvent<HTMLDivElement>) => {
    const column = ref.current?.parentElement;
    if (!column || e.button !== 0) return;
    e.preventDefault();
    const box = column.getBoundingClientRect();
    if (box.height <= 0) return;
    const grip = e.currentTarget;
    grip.setPointerCapture?.(e.pointerId);
    const move = (ev: PointerEvent) => resize(((box.bottom - ev.clientY) / box.height) * 100);
    const up = () => {
      grip.removeEventListener("pointermove", move);
      grip.removeEventListener("pointerup", up);
      grip.removeEventListener("pointercancel", up);
    };
    grip.addEventListener("pointermove", move);
    grip.addEventListener("pointerup", up);
    grip.addEventListener("pointercancel", up);
  };
  return (
    <div
      ref={ref}
      className="panel-grip"
      role="separator"
      aria-orientation="horizontal"
      aria-label="Resize the Terminal"
      aria-valuenow={Math.round(height)}
      aria-valuemin={HEIGHT_MIN}
      aria-valuemax={HEIGHT_MAX}
      title="Drag to resize"
      tabIndex={0}
      onPointerDown={onPointerDown}
      onKeyDown={(e) => {
        if (e.key === "ArrowUp") resize(height + 5);
        else if (e.key === "ArrowDown") resize(height - 5);
        else return;
        e.preventDefault();
      }}
    />
  );
}

function ShellPane({ tab, ended }: { tab: ShellTab; ended: (terminal: string) => void }) {
  const bridge = useTerminalBridge();
  const [failure, setFailure] = useState<string | null>(null);
  const [retry, setRetry] = useState(0);
  if (!bridge) return <p className="panel-note">The shell shows in the app.</p>;
  if (bridge.status.kind === "pending") return <p className="panel-note">Getting the terminal ready…</p>;
  if (bridge.status.kind === "unusable") {
    return (
      <div className="panel-note">
        <p>The shell can't be shown here: {bridge.status.message}</p>
        <button type="button" className="btn" onClick={bridge.recheck}>
          Check again
        </button>
      </div>
    );
  }
  if (failure !== null) {
    return (
      <div className="panel-note" role="alert">
        <p>Couldn't show the shell: {displayError(failure)}</p>
        <button
          type="button"
          className="btn"
          onClick={() => {
            setFailure(null);
            setRetry((n) => n + 1);
            bridge.recheck();
          }}
        >
          Try again
        </button>
      </div>
    );
  }
  return (
    <TerminalView
      key={retry}
      at={tab.at}
      open={bridge.open}
      copy={bridge.copy}
      paste={bridge.paste}
      onView={(v) => {
        if (v.kind === "closed") ended(tab.terminal);
        else if (v.kind === "error") setFailure(v.message);
      }}
    />
  );
}

export function TerminalPanel() {
  const panel = useTerminalPanel();
  if (!panel || !panel.open) return null;
  const { tabs, active, here, starting, error, height, resize } = panel;
  return (
    <>
      <Grip height={height} resize={resize} />
      <section className="terminal-panel" aria-label="Terminal" style={{ height: `${height}%` }}>
        <div className="panel-head">
          <div className="panel-tabs" role="tablist" aria-label="Shells">
            {tabs.map((t) => (
              <button
                key={t.terminal}
                type="button"
                role="tab"
                className="panel-tab"
                aria-selected={t.terminal === active?.terminal}
                title={t.cwd}
                onClick={() => panel.select(t.terminal)}
              >
                <span className="mono" aria-hidden="true">
                  &gt;_
                </span>
                <span>Terminal</span>
                <span className="panel-tab-repo">{t.name}</span>
              </button>
            ))}
            <button
              type="button"
              className="panel-icon"
              aria-label="Another shell"
              title={here ? `Another shell in ${here.name}` : "Another shell"}
              disabled={!here}
              onClick={panel.add}
            >
              +
            </button>
          </div>
          <p className="panel-where" role="status">
            {starting ? "Starting a shell…" : active ? `${active.shell}, ${active.why} ${shortPath(active.cwd)}` : ""}
          </p>
          <div className="panel-actions">
            <button type="button" className="panel-icon keycap-button" aria-label="Hide the Terminal" title={`Hide the Terminal (${KEYCAP})`} onClick={panel.collapse}>
              <kbd className="keycap">{KEYCAP}</kbd>
            </button>
            <button
              type="button"
              className="panel-icon"
              aria-label="Close this shell"
              disabled={!active}
              onClick={() => active && panel.close(active.terminal)}
            >
              ×
            </button>
          </div>
        </div>
        {error && (
          <p className="panel-error" role="alert">
            {error}
          </p>
        )}
        <div className="panel-pane">{active && <ShellPane key={active.terminal} tab={active} ended={panel.ended} />}</div>
      </section>
    </>
  );
}
