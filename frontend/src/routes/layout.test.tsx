import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { DaemonClient } from "../engine";
import { createStore, initialAppState, reduceApp, type AppStore } from "../store";
import { AppProviders } from "./AppProviders";
import { LAST_SESSION_KEY, type Route } from "./route";
import { slots, type EngineBannerProps, type Slots } from "./slots";

type Answer = { status: number; body?: unknown };

/** An engine client over a table of answers by path; every request is recorded. */
function fakeClient(answers: Record<string, Answer | (() => Answer)>) {
  const asked: string[] = [];
  const client = new DaemonClient({
    baseUrl: "http://engine.test",
    token: "",
    fetch: async (input) => {
      const url = new URL(String(input));
      const path = url.pathname + url.search;
      asked.push(path);
      const found = answers[path];
      const a = typeof found === "function" ? found() : (found ?? { status: 404 });
      return new Response(a.body === undefined ? null : JSON.stringify(a.body), { status: a.status });
    },
  });
  return { client, asked };
}

const meta = { api_version: "1.0", engine_version: "0.9.0", pid: 7, db_path: "/db", tmux: true, airgap: false };
const engine = (extra: Record<string, Answer | (() => Answer)> = {}) =>
  fakeClient({
    "/v1/meta": { status: 200, body: meta },
    "/v1/repos": { status: 200, body: [{ repo_root: "/r/a", name: "a" }] },
    "/v1/sessions?repo=%2Fr%2Fa": {
      status: 200,
      body: [
        { id: "s1", status: "paused" },
        { id: "s2", status: "running" },
      ],
    },
    ...extra,
  });

const saved: Slots = { ...slots };
let store: AppStore;

function Shown({ route }: { route: string }) {
  return <p data-testid="screen">{route}</p>;
}

beforeEach(() => {
  store = createStore(reduceApp, initialAppState);
  localStorage.clear();
  // the layout's own behaviour, apart from the sidebar that fills its slot in the real page
  delete slots.Sidebar;
  slots.SessionScreen = ({ root, agent }) => <Shown route={`session ${root} ${agent}`} />;
  slots.NewSessionScreen = ({ initialRepo }) => <Shown route={`new ${initialRepo ?? ""}`} />;
  // The layout's own tests start past the onboarding gate; its tests below put a flow back.
  delete slots.Onboarding;
  slots.EngineBanner = ({ status, connection }: EngineBannerProps) => (
    <p data-testid="banner">
      {status.state} {"message" in status ? status.message : ""} / {connection}
    </p>
  );
});

afterEach(() => {
  cleanup();
  for (const key of Object.keys(slots) as (keyof Slots)[]) delete slots[key];
  Object.assign(slots, saved);
});

const flush = () => act(async () => {});

describe("root layout", () => {
  it("opens the first going session and remembers it as the last session", async () => {
    const { client } = engine();
    render(<AppProviders store={store} client={client} />);
    expect(screen.getByRole("status").textContent).toBe("Loading…");
    await flush();
    expect(screen.getByTestId("screen").textContent).toBe("session s2 s2");
    expect(JSON.parse(localStorage.getItem(LAST_SESSION_KEY)!)).toEqual({ root: "s2", repo: "/r/a" });
  });

  it("starts on the route it is given, without waiting for the sessions", async () => {
    const { client } = engine();
    const start: Route = { screen: "new", repo: "/r/a" };
    render(<AppProviders store={store} client={client} initialRoute={start} />);
    expect(screen.getByTestId("screen").textContent).toBe("new /r/a");
    await flush();
  });

  it("shows a failed sessions load with a retry that loads them again", async () => {
    let fail = true;
    const { client } = engine({
      "/v1/repos": () => (fail ? { status: 500, body: { error: { code: "db", message: "database is locked" } } } : { status: 200, body: [] }),
    });
    render(<AppProviders store={store} client={client} />);
    await flush();
    expect(screen.getByTestId("sessions-failed").textContent).toContain("Couldn't load the sessions: database is locked");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await flush();
    expect(screen.getByTestId("screen").textContent).toBe("new ");
  });

  it("puts the store's load error above the screen, worded for the user, until a retried load succeeds", async () => {
    let fail = true;
    const { client } = engine({
      "/v1/repos": () => (fail ? { status: 500, body: { error: { code: "db", message: "database is locked" } } } : { status: 200, body: [] }),
    });
    const refresh = vi.fn(async () => {
      if (!fail) store.dispatch({ type: "snapshot", workspaces: [], inbox: [] });
    });
    render(<AppProviders store={store} client={client} refresh={refresh} />);
    await flush();
    act(() => store.dispatch({ type: "error", message: "no `velmora` daemon answered (run `velmora daemon`)" }));
    const note = () => document.querySelector(".store-error");
    expect(note()?.textContent).toBe("no velmora daemon answered.");
    expect([...note()!.querySelectorAll("code")].map((c) => c.textContent)).toEqual(["velmora"]);
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await flush();
    expect(refresh).toHaveBeenCalled();
    expect(note()).toBeNull();
    expect(screen.getByTestId("screen").textContent).toBe("new ");
  });

  it("checks the engine on mount and again whenever the stream reopens, adjusting the status by the stream", async () => {
    const { client, asked } = engine();
    render(<AppProviders store={store} client={client} />);
    await flush();
    expect(screen.getByTestId("banner").textContent).toBe("ok  / idle");
    act(() => store.dispatch({ type: "connection", state: "closed" }));
    expect(screen.getByTestId("banner").textContent).toBe("unreachable the event stream dropped; reconnecting… / closed");
    const before = asked.filter((p) => p === "/v1/meta").length;
    act(() => store.dispatch({ type: "connection", state: "open" }));
    await flush();
    expect(asked.filter((p) => p === "/v1/meta").length).toBe(before + 1);
    expect(screen.getByTestId("banner").textContent).toBe("ok  / open");
  });

  it("without an engine says so and loads nothing", async () => {
    render(<AppProviders store={store} client={null} />);
    await flush();
    expect(screen.getByText("Nothing to show without an engine.")).toBeTruthy();
    expect(screen.getByTestId("banner").textContent).toMatch(/^unreachable .*no engine/);
  });

  it("shows only the title over an empty state where a screen is not built yet", async () => {
    delete slots.SessionScreen;
    const { client } = engine();
    render(<AppProviders store={store} client={client} />);
    await flush();
    expect(screen.queryByTestId("screen")).toBeNull();
    const slot = document.querySelector("[data-screen='session']")!;
    expect(slot.querySelector("h1")!.textContent).toBe("Session");
    expect(slot.querySelector(".page-lede")!.textContent).toBe("s2");
    expect(slot.querySelectorAll("button, a, input, select")).toHaveLength(0);
  });

  it("stands an empty sidebar with the logo and the theme toggle in for a sidebar not built yet", async () => {
    const { client } = engine();
    render(<AppProviders store={store} client={client} />);
    await flush();
    const sidebar = screen.getByRole("complementary", { name: "Sidebar" });
    expect(sidebar.querySelector("[role='img']")!.getAttribute("aria-label")).toBe("velmora");
    fireEvent.click(screen.getByRole("button", { name: "System theme; switch to light theme" }));
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(localStorage.getItem("velmora.theme")).toBe("light");
    slots.Sidebar = () => <nav data-testid="sidebar" />;
    cleanup();
    render(<AppProviders store={store} client={client} />);
    await flush();
    expect(screen.getByTestId("sidebar")).toBeTruthy();
    expect(screen.queryByRole("complementary", { name: "Sidebar" })).toBeNull();
    document.documentElement.removeAttribute("data-theme");
  });
});

describe("onboarding gate", () => {
  const flow = (onboarded: boolean) => {
    const marks: string[] = [];
    slots.onboarded = {
      isOnboarded: () => onboarded,
      markOnboarded: () => void marks.push("marked"),
      anyReady: (rows) => rows.some((r) => (r as { ready?: boolean }).ready === true),
    };
    slots.Onboarding = ({ providers, onDone }) => (
      <button type="button" onClick={() => onDone({ screen: "new", repo: "/r/picked" })}>
        onboarding with {providers.length} rows
      </button>
    );
    return marks;
  };

  it("shows the application at once to an engine without providers (404)", async () => {
    flow(false);
    const { client } = engine();
    render(<AppProviders store={store} client={client} />);
    await flush();
    expect(screen.getByTestId("screen").textContent).toBe("session s2 s2");
  });

  it("onboards when no provider is ready, then opens the route onboarding hands over", async () => {
    const marks = flow(false);
    const { client } = engine({ "/v1/providers/installed": { status: 200, body: [{ ready: false }] } });
    render(<AppProviders store={store} client={client} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "onboarding with 1 rows" }));
    await flush();
    expect(screen.getByTestId("screen").textContent).toBe("new /r/picked");
    expect(marks).toEqual([]);
  });

  it("sets the flag and shows the application when a provider is ready", async () => {
    const marks = flow(false);
    const { client } = engine({ "/v1/providers/installed": { status: 200, body: [{ ready: true }] } });
    render(<AppProviders store={store} client={client} />);
    await flush();
    expect(marks).toEqual(["marked"]);
    expect(screen.getByTestId("screen").textContent).toBe("session s2 s2");
  });

  it("keeps checking with the error and a retry when the engine fails", async () => {
    flow(false);
    let fail = true;
    const { client } = engine({
      "/v1/providers/installed": () => (fail ? { status: 500, body: { error: { code: "x", message: "boom" } } } : { status: 404 }),
    });
    render(<AppProviders store={store} client={client} />);
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("Couldn't ask the engine what's set up: boom.");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await flush();
    expect(screen.getByTestId("screen").textContent).toBe("session s2 s2");
  });

  it("skips the check once onboarded", async () => {
    flow(true);
    delete slots.ProvidersProvider;
    const { client, asked } = engine();
    render(<AppProviders store={store} client={client} />);
    await flush();
    expect(asked).not.toContain("/v1/providers/installed");
    expect(screen.getByTestId("screen").textContent).toBe("session s2 s2");
  });
});
