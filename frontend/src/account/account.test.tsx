import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { DaemonContext } from "../engine";
import { testEngine } from "../providers/testEngine";
import { UsageProvider, type ProviderUsage } from "../providers";
import { createStore, initialAppState, reduceApp, SessionsProvider, StoreContext, type AppStore } from "../store";
import { AccountScreen } from "./AccountScreen";
import { CloudSignInStatus, useCloudSignIn } from "./CloudSignIn";
import { formatDollars, formatTokens } from "./format";

// 2026-03-02 10:00 in UTC; the meters' clock times are read in UTC
const NOW = Date.UTC(2026, 2, 2, 10, 0, 0);
const NOW_S = NOW / 1000;

beforeAll(() => {
  (globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "UTC";
});
beforeEach(() => {
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const REPO = "/srv/app";
const ORGS = [
  { id: "org-robin", name: "Robin", personal: true, role: "owner", current: true },
  { id: "org-acme", name: "Acme Corporation International Holdings", personal: false, role: "member", current: false },
  { id: "org-blank", name: "", personal: false, role: null, current: false },
];

function setup(account: unknown, usage: unknown = { providers: [], near: [] }) {
  const engine = testEngine();
  engine.on("GET /v1/repos", () => ({ status: 200, body: [{ repo_root: REPO, name: "app" }] }));
  engine.on("GET /v1/sessions", () => ({ status: 200, body: [] }));
  engine.on("GET /v1/account", () => ({ status: 200, body: account }));
  engine.on("GET /v1/usage", () => ({ status: 200, body: usage }));
  engine.on("GET /v1/cost", (req) => {
    const days = Number(new URL(req.path, "http://x").searchParams.get("days"));
    return { status: 200, body: { days, total: { dollars: 0, tokens: 0, free: 0, unknown: 0 }, by_model: {} } };
  });
  const store = createStore(reduceApp, initialAppState);
  const opened: string[] = [];
  const openUrl = vi.fn(async (url: string) => {
    opened.push(url);
  });
  const wrap = (children: ReactNode) => (
    <StoreContext.Provider value={store}>
      <DaemonContext.Provider value={engine.client}>
        <SessionsProvider client={engine.client}>
          <UsageProvider client={engine.client}>{children}</UsageProvider>
        </SessionsProvider>
      </DaemonContext.Provider>
    </StoreContext.Provider>
  );
  const view = () => render(wrap(<AccountScreen client={engine.client} openUrl={openUrl} onNavigate={() => {}} />));
  return { engine, store, opened, openUrl, wrap, view };
}

let eventId = 0;
const push = (store: AppStore, kind: string, payload: Record<string, unknown>) =>
  act(() => store.dispatch({ type: "stream", message: { type: "event", id: ++eventId, kind, payload } }));

describe("number formats", () => {
  it.each([
    [123.456, "$123"],
    [99.994, "$99.99"],
    [0, "$0.00"],
    [7.5, "$7.50"],
    [100, "$100"],
  ])("%d dollars read %s", (amount, text) => {
    expect(formatDollars(amount)).toBe(text);
  });

  it.each([
    [999, "999"],
    [1_499, "1k"],
    [1_500, "2k"],
    [13_000, "13k"],
    [2_460_000, "2.5M"],
    [0, "0"],
  ])("%d tokens read %s", (count, text) => {
    expect(formatTokens(count)).toBe(text);
  });
});

describe("usage meters", () => {
  const provider = (p: Partial<ProviderUsage>): ProviderUsage => ({
    provider: "claude",
    known: true,
    limited: false,
    limited_until: null,
    updated_at: null,
    windows: [],
    ...p,
  });

  it.each([
    [104, "104% used", "100%"],
    [-3, "-3% used", "0%"],
    [41.6, "42% used", "41.6%"],
  ])("a window at %d%% reads %s with the bar filled to %s", async (used, text, width) => {
    const usage = { providers: [provider({ windows: [{ name: "5-hour", short: "5h", used, minutes: 300, resets_at: NOW_S + 7200 }] })], near: [] };
    setup({ signed_in: false }, usage).view();
    const meter = await screen.findByRole("meter", { name: "5-hour window" });
    expect(meter.getAttribute("aria-valuenow")).toBe(String(Math.round(used)));
    expect((meter.firstElementChild as HTMLElement).style.width).toBe(width);
    expect(meter.parentElement!.textContent).toContain(text);
  });

  it("a limited provider says when it is available again, with the clock time when that is soon", async () => {
    const usage = {
      providers: [
        provider({ provider: "codex", limited: true, limited_until: NOW_S + 20 * 60, updated_at: NOW_S - 300 }),
        provider({ provider: "antigravity", known: false }),
      ],
      near: [],
    };
    setup({ signed_in: false }, usage).view();
    const codex = await screen.findByRole("article", { name: "Codex" });
    expect(codex.textContent).toContain("Limit reached · available again in 20 min (10:20am)");
    expect(codex.textContent).toContain("updated 5 min ago");
    expect(codex.className).toContain("edge-limit");
    expect(screen.getByRole("article", { name: "Antigravity" }).textContent).toContain("No limit reported.");
  });
});

describe("browser sign-in", () => {
  it("opens the job's first address once, shows later lines (a second address too) and loads the signed-in account", async () => {
    const s = setup({ signed_in: false });
    s.engine.on("POST /v1/account/login", () => ({ status: 200, body: { job: "login-1" } }));
    s.view();
    fireEvent.click(await screen.findByRole("button", { name: "Sign in with your browser" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: "Sign in with your browser" })).toBeNull());
    expect(s.engine.named("POST /v1/account/login").map((r) => r.body)).toEqual([{ device: false }]);

    push(s.store, "job.progress", { job: "login-1", text: "https://velmora.invalid/login?c=1" });
    push(s.store, "job.progress", { job: "login-1", text: "Your one-time code: WDJB-MJHT" });
    push(s.store, "job.progress", { job: "login-1", text: "https://velmora.invalid/elsewhere" });
    const box = await screen.findByRole("status", { name: "Browser sign-in" });
    expect(box.textContent).toContain("Finish signing in in your browser; this page follows along.");
    expect(within(box).getByText("Your one-time code: WDJB-MJHT").className).toBe("acct-line-strong");
    expect(within(box).getByText("https://velmora.invalid/elsewhere").tagName).toBe("LI");
    expect(s.opened).toEqual(["https://velmora.invalid/login?c=1"]);

    fireEvent.click(within(box).getByRole("button", { name: "Open again" }));
    await waitFor(() => expect(s.opened).toHaveLength(2));
    expect(s.opened[1]).toBe("https://velmora.invalid/login?c=1");

    s.engine.on("GET /v1/account", () => ({ status: 200, body: { signed_in: true, name: "Robin Example" } }));
    push(s.store, "job.done", { job: "login-1" });
    expect(await screen.findByRole("heading", { name: "Robin Example" })).toBeTruthy();
  });

  it("tells the user to open the address themselves when the browser does not open", async () => {
    const s = setup({ signed_in: false });
    s.openUrl.mockRejectedValue(new Error("xdg-open exited with status 3"));
    s.engine.on("POST /v1/account/login", () => ({ status: 200, body: { job: "login-2" } }));
    s.view();
    fireEvent.click(await screen.findByRole("button", { name: "Use a device code instead" }));
    await waitFor(() => expect(s.engine.named("POST /v1/account/login")).toHaveLength(1));
    expect(s.engine.named("POST /v1/account/login")[0].body).toEqual({ device: true });
    push(s.store, "job.progress", { job: "login-2", text: "https://velmora.invalid/device" });
    expect((await screen.findByRole("alert")).textContent).toBe(
      "The browser didn't open (xdg-open exited with status 3): open the address above yourself.",
    );
    push(s.store, "job.failed", { job: "login-2", error: { message: "the code expired" } });
    expect((await screen.findByText(/Sign-in failed/)).textContent).toBe("Sign-in failed: the code expired.");
  });
});

describe("switching org", () => {
  const select = () => screen.findByRole("combobox", { name: "Org" });
  const button = () => screen.getByRole("button", { name: "Switch org" }) as HTMLButtonElement;

  it("offers the listed orgs, stays disabled on the current one and shows the engine's messages after a switch", async () => {
    const s = setup({ signed_in: true, name: "Robin", org_id: "org-robin", role: "owner", orgs: ORGS });
    s.engine.on("POST /v1/account/switch-org", () => ({ status: 200, body: { messages: ["Now working under Acme"] } }));
    s.view();
    const org = (await select()) as HTMLSelectElement;
    expect([...org.options].map((o) => o.textContent)).toEqual([
      "Robin · personal · owner (current)",
      "Acme Corporation International Holdings · member",
      "org-blank",
    ]);
    expect(screen.getByText("org-robin").parentElement!.textContent).toBe("org-robin (owner)");
    expect(button().disabled).toBe(true);
    fireEvent.change(org, { target: { value: "org-acme" } });
    expect(button().disabled).toBe(false);
    fireEvent.change(org, { target: { value: "org-robin" } });
    expect(button().disabled).toBe(true);

    fireEvent.change(org, { target: { value: "org-acme" } });
    fireEvent.click(button());
    expect((await screen.findByText("Now working under Acme.")).closest("[role=status]")).toBeTruthy();
    expect(s.engine.named("POST /v1/account/switch-org").map((r) => r.body)).toEqual([{ org: "org-acme" }]);
    await waitFor(() => expect(s.engine.named("GET /v1/account")).toHaveLength(2));
  });

  it("without listed orgs asks for an id, sends it trimmed and never a blank one", async () => {
    const s = setup({ signed_in: true, name: null, org_id: "org-robin", role: null });
    s.engine.on("POST /v1/account/switch-org", () => ({ status: 403, body: { error: { code: "forbidden", message: "you are not a member of org-x" } } }));
    s.view();
    const field = await screen.findByRole("textbox", { name: "Org id" });
    expect(screen.getByRole("heading", { name: "Signed in" })).toBeTruthy();
    expect(screen.getByText("The engine couldn't list your orgs: give the id.")).toBeTruthy();
    fireEvent.change(field, { target: { value: "   " } });
    expect(button().disabled).toBe(true);
    fireEvent.change(field, { target: { value: " org-robin " } });
    expect(button().disabled).toBe(true);
    fireEvent.change(field, { target: { value: "  org-x " } });
    fireEvent.click(button());
    expect((await screen.findByRole("alert")).textContent).toBe("you are not a member of org-x.");
    expect(s.engine.named("POST /v1/account/switch-org").map((r) => r.body)).toEqual([{ org: "org-x" }]);
    expect((field as HTMLInputElement).value).toBe("  org-x ");
  });
});

describe("spend report", () => {
  it("a window chosen while the 30-day answer is on its way shows only its own report, models by cost", async () => {
    const s = setup({ signed_in: true, name: "Robin" });
    s.engine.on("GET /v1/cost", () => undefined);
    s.view();
    await waitFor(() => expect(s.engine.asked.some((r) => r.path === `/v1/cost?repo=${encodeURIComponent(REPO)}&days=30`)).toBe(true));
    fireEvent.click(screen.getByRole("button", { name: "7 days" }));
    expect(screen.getByRole("button", { name: "7 days" }).getAttribute("aria-pressed")).toBe("true");
    const asked = (days: number) => s.engine.asked.filter((r) => r.path.startsWith("/v1/cost") && r.path.endsWith(`days=${days}`));
    await waitFor(() => expect(asked(7)).toHaveLength(1));

    const models = { a: { dollars: 1, tokens: 10 }, "opus-4-1": { dollars: 120.4, tokens: 2_460_000 }, b: { dollars: 1, tokens: 20 } };
    act(() => asked(7)[0].answer(200, { days: 7, total: { dollars: 122.4, tokens: 2_460_030, free: 1_500, unknown: 0 }, by_model: models }));
    const report = await screen.findByLabelText("Spend in 7 days");
    for (const r of asked(30)) act(() => r.answer(200, { days: 30, total: { dollars: 999, tokens: 1, free: 0, unknown: 0 }, by_model: {} }));
    await act(async () => {});
    expect(screen.getByLabelText("Spend in 7 days")).toBe(report);
    expect(report.textContent).toContain("$122");
    expect(report.textContent).toContain("2.5M tokens in 7 days, 2k on free models");
    expect(report.textContent).not.toContain("unknown price");
    const rows = within(report).getAllByRole("row").slice(1).map((r) => [...r.querySelectorAll("td")].map((c) => c.textContent));
    expect(rows).toEqual([
      ["opus-4-1", "2.5M", "$120"],
      ["a", "10", "$1.00"],
      ["b", "20", "$1.00"],
    ]);
  });

  it("a failed load shows only the alert in the report's place", async () => {
    const s = setup({ signed_in: false });
    s.engine.on("GET /v1/cost", () => ({ status: 500, body: { error: { code: "internal", message: "the cost database is locked" } } }));
    s.view();
    expect((await screen.findByText(/Could not load the cost report/)).textContent).toBe(
      "Could not load the cost report: the cost database is locked.",
    );
  });
});

describe("the account's own load", () => {
  it("a failed load offers Retry and keeps the last account shown", async () => {
    const s = setup({ signed_in: true, name: "Robin" });
    s.view();
    expect(await screen.findByRole("heading", { name: "Robin" })).toBeTruthy();
    s.engine.on("GET /v1/account", () => ({ status: 502, body: { error: { code: "cloud", message: "the cloud did not answer" } } }));
    act(() => s.store.dispatch({ type: "connection", state: "connecting" }));
    act(() => s.store.dispatch({ type: "connection", state: "open" }));
    expect((await screen.findByText(/Could not load the account/)).textContent).toBe("Could not load the account: the cloud did not answer.");
    expect(screen.getByRole("heading", { name: "Robin" })).toBeTruthy();
    s.engine.on("GET /v1/account", () => ({ status: 200, body: { signed_in: false } }));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByRole("heading", { name: "Not signed in" })).toBeTruthy();
    expect(screen.queryByText(/Could not load the account/)).toBeNull();
  });

  it("asks for the account of the first listed repository once the list is known, and shows the org status line", async () => {
    const s = setup({ signed_in: false });
    s.engine.on("GET /v1/repos", () => undefined);
    act(() => s.store.dispatch({ type: "stream", message: { type: "status", bar: ["Acme: 3 seats left", "SSO enforced"], notices: [] } }));
    s.view();
    expect(await screen.findByText("Acme: 3 seats left · SSO enforced")).toBeTruthy();
    await waitFor(() => expect(s.engine.named("GET /v1/repos")).toHaveLength(1));
    expect(s.engine.named("GET /v1/account")).toEqual([]);
    act(() => s.engine.named("GET /v1/repos")[0].answer(200, [{ repo_root: REPO, name: "app" }, { repo_root: "/srv/other", name: "other" }]));
    await waitFor(() => expect(s.engine.named("GET /v1/account").map((r) => r.path)).toEqual([`/v1/account?repo=${encodeURIComponent(REPO)}`]));
  });
});

describe("cloud sign-in from the inbox", () => {
  function Card() {
    const cloud = useCloudSignIn();
    return (
      <>
        <button type="button" disabled={cloud.busy} onClick={cloud.start}>
          Sign in to velmora
        </button>
        <CloudSignInStatus job={cloud.job} compact />
      </>
    );
  }

  it("opens the first address once and says how the sign-in went", async () => {
    const s = setup({ signed_in: false });
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    s.engine.on("POST /v1/account/login", () => ({ status: 200, body: { job: "cloud-1" } }));
    render(s.wrap(<Card />));
    fireEvent.click(screen.getByRole("button", { name: "Sign in to velmora" }));
    expect(screen.getByRole("status").textContent).toBe("Starting the sign-in…");
    expect(await screen.findByText("Waiting for the daemon…")).toBeTruthy();
    expect(s.engine.named("POST /v1/account/login").map((r) => r.body)).toEqual([{ device: false }]);
    push(s.store, "job.progress", { job: "cloud-1", text: "https://velmora.invalid/a" });
    push(s.store, "job.progress", { job: "cloud-1", text: "https://velmora.invalid/b" });
    expect(await screen.findByText("Finish signing in in your browser; this follows along.")).toBeTruthy();
    expect(open.mock.calls.map((c) => c[0])).toEqual(["https://velmora.invalid/a"]);
    push(s.store, "job.done", { job: "cloud-1" });
    expect((await screen.findByText("Signed in again.")).className).toContain("is-pass");
    open.mockRestore();
  });
});
