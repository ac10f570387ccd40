import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { checkEngine, ErrorText, type DaemonClient, type EngineStatus } from "../engine";
import { EmptySidebar } from "../frame/EmptySlots";
import { markStep } from "../frame/timeline";
import { openUrl as openOutside, pickFolder as pickFolderInApp, type PickFolder } from "../frame/links";
import { useAppState, useSessions, useStore, type AppState, type AppStore } from "../store";
import { NO_ENGINE, shownStatus } from "./engineStatus";
import { firstRoute, readLastSession, routeSession, saveLastSession, type Route } from "./route";
import { nativeServices, ScreenSwitch } from "./ScreenSwitch";
import { slots, type NativeServices, type OpenUrl, type Refresh } from "./slots";

export interface AppLayoutProps extends NativeServices {
  store: AppStore;
  client: DaemonClient | null;
  refresh?: Refresh;
  initialRoute?: Route | null;
  openUrl?: OpenUrl;
  pickFolder?: PickFolder;
}

const noRefresh: Refresh = () => Promise.resolve();

/** Screens that lay out their own space: no padding and no scrolling from the frame. */
const FULL_SPACE = new Set<Route["screen"]>(["session", "new", "inbox"]);

function PassThrough({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}

/** The engine's status as the page sees it: checked on mount and each time the event stream opens. */
function useEngineStatus(client: DaemonClient | null) {
  const connection = useAppState((s) => s.connection);
  const [checked, setChecked] = useState<EngineStatus>(
    client ? { state: "connecting" } : { state: "unreachable", message: NO_ENGINE },
  );
  const latest = useRef(0);
  const check = useCallback(() => {
    if (!client) return;
    const n = ++latest.current;
    void checkEngine(client).then((s) => {
      if (latest.current === n) setChecked(s);
    });
  }, [client]);
  useEffect(() => {
    check();
    return () => {
      latest.current++;
    };
  }, [check]);
  useEffect(() => {
    if (connection === "open") check();
  }, [connection, check]);
  return { status: shownStatus(checked, connection), connection, check };
}

function StatusStrip({ client }: { client: DaemonClient | null }) {
  const { status, connection, check } = useEngineStatus(client);
  const Banner = slots.EngineBanner;
  if (!client) return <div className="status-strip">{Banner && <Banner status={status} connection={connection} />}</div>;
  return <UpgradeStrip client={client} status={status} connection={connection} check={check} />;
}

function UpgradeStrip({
  client,
  status,
  connection,
  check,
}: {
  client: DaemonClient;
  status: EngineStatus;
  connection: ReturnType<typeof useEngineStatus>["connection"];
  check: () => void;
}) {
  const store = useStore();
  const upgrade = slots.useEngineUpgrade?.(client, store);
  const kind = upgrade?.state.kind ?? "idle";
  useEffect(() => {
    if (kind === "done") check();
  }, [kind, check]);
  const Banner = slots.EngineBanner;
  const Card = slots.EngineUpgradeCard;
  const upgrading = kind === "starting" || kind === "running" ? "running" : kind === "failed" ? "failed" : "idle";
  return (
    <div className="status-strip">
      {Banner && (
        <Banner status={status} connection={connection} onRetry={check} onUpgrade={upgrade?.start} upgrading={upgrading} />
      )}
      {upgrade && kind !== "idle" && Card && (
        <div className="status-strip-card">
          <Card state={upgrade.state} onDismiss={upgrade.dismiss} />
        </div>
      )}
    </div>
  );
}

export function AppLayout(props: AppLayoutProps) {
  const { store, client } = props;
  const refresh = props.refresh ?? noRefresh;
  const openUrl = props.openUrl ?? openOutside;
  const pickFolder = props.pickFolder ?? pickFolderInApp;
  const sessions = useSessions();
  const error = useAppState((s) => s.error);
  const [chosen, setRoute] = useState<Route | null>(props.initialRoute ?? null);
  // The first screen is chosen in the render that first has the sessions, not in an effect after it:
  // an effect would draw a frame without a screen, and the screen a whole render and frame later.
  let route = chosen;
  if (!route && sessions.repos) {
    markStep("route");
    route = firstRoute(sessions.repos, sessions.sessions, readLastSession());
    setRoute(route);
  }

  useEffect(() => {
    const session = route && routeSession(route);
    if (session) saveLastSession(session);
  }, [route]);

  const navigate = useCallback((next: Route) => setRoute(next), []);
  // Where a new shell starts, read as text: the layout (and every screen in it) redraws when that place
  // moves, not at each event that changes the workspaces.
  const placeOf = useCallback(
    (s: AppState) => JSON.stringify(slots.shellPlace?.(route, sessions.repos, s.workspaces) ?? null),
    [route, sessions.repos],
  );
  const placeText = useAppState(placeOf);
  const here = useMemo(() => JSON.parse(placeText) as ReturnType<NonNullable<typeof slots.shellPlace>>, [placeText]);
  const Panels = slots.TerminalPanelProvider ?? PassThrough;
  const Sidebar = slots.Sidebar;
  const BottomPanel = slots.TerminalPanel;
  const full = route !== null && FULL_SPACE.has(route.screen);

  let content: ReactNode;
  if (!client) content = <p className="empty-note">Nothing to show without an engine.</p>;
  else if (route)
    content = (
      <div className={route.screen === "inbox" ? "screen screen-padded" : "screen"} data-screen={route.screen}>
        <ScreenSwitch
          route={route}
          navigate={navigate}
          client={client}
          refresh={refresh}
          store={store}
          openUrl={openUrl}
          pickFolder={pickFolder}
          {...nativeServices(props)}
        />
      </div>
    );
  else if (sessions.error)
    content = (
      <div className="alert" role="alert" data-testid="sessions-failed">
        <p>Couldn't load the sessions: {sessions.error}</p>
        <button
          type="button"
          className="btn"
          onClick={() => {
            // what failed with the sessions most likely failed with the store's load too
            void sessions.reload();
            void refresh();
          }}
        >
          Retry
        </button>
      </div>
    );
  else content = <p className="empty-note" role="status">Loading…</p>;

  return (
    <Panels client={client} here={here}>
      <div className="app">
        {Sidebar ? <Sidebar route={route} navigate={navigate} refresh={refresh} openUrl={openUrl} /> : <EmptySidebar />}
        <div className="app-column">
          <StatusStrip client={client} />
          <main className={full ? "app-main full" : "app-main padded"}>
            {error && (
              <div className="note-warning store-error" role="alert">
                <ErrorText text={error} />
                {!sessions.error && (
                  <>
                    {" "}
                    <button type="button" className="btn-quiet" onClick={() => void refresh()}>
                      Try again
                    </button>
                  </>
                )}
              </div>
            )}
            {content}
          </main>
          {BottomPanel && <BottomPanel />}
        </div>
      </div>
    </Panels>
  );
}
