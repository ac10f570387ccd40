import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { StrictMode } from "react";
import { TerminalBridgeContext, type TerminalBridge } from "../bridge";
import { installFakeShell, type FakeShell } from "../bridge/testing";
import { DaemonContext } from "../engine";
import { SignInFlow } from "./SignInFlow";
import { testEngine } from "./testEngine";

// The pane reader is the terminal area's; here each opened reader is one the test drives itself.
interface FakeReader {
  at: unknown;
  text(t: string): void;
  end(message?: string): void;
  closed: boolean;
  sizes: [number, number][];
}
const readers: FakeReader[] = [];
vi.mock("../terminal", async () => {
  const { keepExtended } = await import("../terminal/text");
  return {
    keepExtended,
    TerminalView: () => <div data-testid="pane-view" />,
    readPane: (_open: unknown, at: unknown, onText: (t: string) => void, onEnd: (m?: string) => void) => {
      const r: FakeReader = {
        at,
        closed: false,
        sizes: [],
        text: (t) => act(() => onText(t)),
        end: (m) => act(() => onEnd(m)),
      };
      readers.push(r);
      return { resize: (c: number, rows: number) => void r.sizes.push([c, rows]), close: () => void (r.closed = true) };
    },
  };
});

let shell: FakeShell;
beforeEach(() => {
  readers.length = 0;
  shell = installFakeShell();
  shell.answer("open_url", () => null);
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
});

const settle = () => act(async () => {});
const later = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

function bridge(status: TerminalBridge["status"] = { kind: "ready", tmux: "3.3a" }): TerminalBridge {
  return { status, open: vi.fn() as never, copy: vi.fn(async () => {}), paste: async () => "", recheck: () => {} };
}

function setup({ checks = [] as boolean[], views = bridge() as TerminalBridge | null, details = true } = {}) {
  const engine = testEngine();
  engine.on("POST /v1/providers/codex/login", () => ({
    status: 200,
    body: { terminal: "t-login", server: "velmora-agents", target: "@4" },
  }));
  engine.on("POST /v1/terminals/t-login/input", () => ({ status: 200, body: {} }));
  const answers = [...checks];
  const asked: ((v: boolean) => void)[] = [];
  const check = vi.fn(
    () =>
      new Promise<boolean>((resolve) => {
        if (answers.length > 0) resolve(answers.shift()!);
        else asked.push(resolve);
      }),
  );
  const done: boolean[] = [];
  const ui = (
    <DaemonContext.Provider value={engine.client}>
      <TerminalBridgeContext.Provider value={views}>
        <SignInFlow provider="codex" loginContext={{ repo: "/srv/app" }} check={check} onDone={(v) => done.push(v)} details={details} />
      </TerminalBridgeContext.Provider>
    </DaemonContext.Provider>
  );
  const view = render(ui);
  return { engine, check, asked, done, view };
}

const menuScreen = [
  "Welcome to Codex.",
  "How would you like to sign in?",
  "  1. Sign in with your account (recommended for most people)",
  "  2. Provide your own API key",
  "> ",
].join("\n");
const url = `https://auth.test/oauth/authorize?client_id=velmora&state=${"ab12".repeat(60)}`;

describe("signing in through the provider's own tool", () => {
  it("answers the menu and the code prompt, keeps the whole address, and ends signed in", async () => {
    const { engine, done, asked } = setup();
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Codex" }));
    expect(screen.getByRole("status", { name: "Sign in to Codex" }).textContent).toContain("Starting Codex's sign-in…");
    await settle();
    expect(engine.named("POST /v1/providers/codex/login").map((a) => a.body)).toEqual([{ repo: "/srv/app" }]);
    expect(readers[0].at).toEqual({ server: "velmora-agents", target: "@4" });
    expect(screen.getByText("Finish signing in to Codex in your browser…")).toBeTruthy();

    readers[0].text(menuScreen);
    const method = screen.getByRole("group", { name: "Sign-in method" });
    const choices = [...method.querySelectorAll("button")].map((b) => b.textContent);
    expect(choices).toEqual(["Sign in with your account", "Provide your own API key"]);
    fireEvent.click(screen.getByRole("button", { name: "Sign in with your account" }));
    await settle();
    expect(engine.named("POST /v1/terminals/t-login/input").map((a) => a.body)).toEqual([{ text: "1" }]);

    readers[0].text(`Open this address in your browser:\n${url}\n\nPaste the code from the browser here:`);
    // a redraw that shows only the start of the address never shortens the link
    readers[0].text(`Open this address in your browser:\n${url.slice(0, 80)}\n\nPaste the code from the browser here:`);
    fireEvent.click(screen.getByRole("button", { name: "Open browser ↗" }));
    await settle();
    expect(shell.named("open_url").map((c) => c.args)).toEqual([{ url }]);

    const field = screen.getByLabelText("Code from the browser") as HTMLInputElement;
    expect(field.type).toBe("password");
    expect(field.autocomplete).toBe("off");
    const go = screen.getByRole("button", { name: "Continue" }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: "   " } });
    expect(go.disabled).toBe(true);
    fireEvent.change(field, { target: { value: "  code-4711 " } });
    fireEvent.click(go);
    await settle();
    expect(engine.named("POST /v1/terminals/t-login/input").map((a) => a.body)).toEqual([{ text: "1" }, { text: "code-4711" }]);
    expect(screen.queryByLabelText("Code from the browser")).toBeNull();

    readers[0].end();
    expect(screen.getByText("Confirming your sign-in…")).toBeTruthy();
    await act(async () => asked.shift()!(true));
    expect(screen.getByText("Signed in to Codex ✓")).toBeTruthy();
    expect(done).toEqual([true]);
    expect(readers[0].closed).toBe(true);
    await later(2500);
    expect(screen.getByRole("button", { name: "Sign in to Codex" })).toBeTruthy();
  });

  it("keeps the next question when the tool draws it before the typed answer is acknowledged", async () => {
    const { engine } = setup();
    engine.on("POST /v1/terminals/t-login/input", () => undefined);
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Codex" }));
    await settle();
    readers[0].text(menuScreen);
    fireEvent.click(screen.getByRole("button", { name: "Sign in with your account" }));
    readers[0].text(`Open ${url}\nPaste the code from the browser here:`);
    await act(async () => engine.named("POST /v1/terminals/t-login/input")[0].answer(200, {}));
    expect(screen.getByLabelText("Code from the browser")).toBeTruthy();
  });

  it("stays idle when cancelled while the login is on its way", async () => {
    const { engine } = setup();
    engine.on("POST /v1/providers/codex/login", () => undefined);
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Codex" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await act(async () => engine.named("POST /v1/providers/codex/login")[0].answer(200, { terminal: "t", target: "@1" }));
    expect(screen.getByRole("button", { name: "Sign in to Codex" })).toBeTruthy();
    expect(readers).toHaveLength(0);
  });

  it("lets a fresh check decide when the pane ends during a silent check that says no", async () => {
    const { check, asked, done } = setup();
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Codex" }));
    await settle();
    await later(3000);
    expect(check).toHaveBeenCalledTimes(1);
    readers[0].end();
    expect(check).toHaveBeenCalledTimes(1);
    await act(async () => asked.shift()!(false));
    expect(check).toHaveBeenCalledTimes(2);
    await act(async () => asked.shift()!(true));
    expect(screen.getByText("Signed in to Codex ✓")).toBeTruthy();
    expect(done).toEqual([true]);
  });

  it.each([
    [true, "Codex still isn't signed in. What it said is in the details."],
    [false, "Codex still isn't signed in. The browser's sign-in didn't finish, or it signed in to another account."],
  ])("says so when the pane ended without a sign-in (details %s)", async (details, message) => {
    const { done } = setup({ checks: [false], details });
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Codex" }));
    await settle();
    readers[0].end();
    await settle();
    expect(screen.getByRole("alert").textContent).toContain(message);
    expect(done).toEqual([false]);
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
  });

  it("tries again with restart, and a failed login shows the engine's message", async () => {
    const { engine } = setup({ checks: [false] });
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Codex" }));
    await settle();
    readers[0].end();
    await settle();
    engine.on("POST /v1/providers/codex/login", () => ({ status: 500, body: { error: { code: "x", message: "codex is not installed" } } }));
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    expect(engine.named("POST /v1/providers/codex/login")[1].body).toEqual({ repo: "/srv/app", restart: true });
    expect(screen.getByRole("alert").textContent).toContain("codex is not installed");
  });

  it("fails a waiting sign-in when terminal views can't work here", async () => {
    const engine = testEngine();
    engine.on("POST /v1/providers/codex/login", () => ({ status: 200, body: { terminal: "t", target: "@1" } }));
    const ui = (views: TerminalBridge) => (
      <DaemonContext.Provider value={engine.client}>
        <TerminalBridgeContext.Provider value={views}>
          <SignInFlow provider="codex" check={async () => false} />
        </TerminalBridgeContext.Provider>
      </DaemonContext.Provider>
    );
    const { rerender } = render(ui(bridge({ kind: "pending" })));
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Codex" }));
    await settle();
    rerender(ui(bridge({ kind: "unusable", message: "tmux 2.9 is too old" })));
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("The app can't follow Codex's sign-in: tmux 2.9 is too old");
  });

  it("sends one login from a flow that starts by itself in strict mode", async () => {
    const engine = testEngine();
    engine.on("POST /v1/providers/codex/login", () => ({ status: 200, body: { terminal: "t", target: "@1" } }));
    render(
      <StrictMode>
        <DaemonContext.Provider value={engine.client}>
          <TerminalBridgeContext.Provider value={bridge()}>
            <SignInFlow provider="codex" check={async () => false} autoStart />
          </TerminalBridgeContext.Provider>
        </DaemonContext.Provider>
      </StrictMode>,
    );
    await settle();
    expect(engine.named("POST /v1/providers/codex/login")).toHaveLength(1);
    expect(screen.getByText("Finish signing in to Codex in your browser…")).toBeTruthy();
  });

  it("copies the link through the bridge, or offers it to copy by hand", async () => {
    const views = bridge();
    setup({ views });
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Codex" }));
    await settle();
    readers[0].text(`Open ${url}`);
    fireEvent.click(screen.getByRole("button", { name: "Copy sign-in link" }));
    await settle();
    expect(views.copy).toHaveBeenCalledWith(url);
    expect(screen.getByRole("button", { name: "Link copied" })).toBeTruthy();
    (views.copy as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("no clipboard"));
    fireEvent.click(screen.getByRole("button", { name: "Link copied" }));
    await settle();
    expect((screen.getByLabelText("Sign-in link") as HTMLInputElement).value).toBe(url);
  });
});

describe("a code typed into the tool never comes back on screen", () => {
  const CODE = "code-4711-secret";
  const PROMPT = "Paste the code from the browser here:";
  // what a tool's echo can leave on its screen once the code is sent, and what the flow must show then
  const cases: { what: string; screen: string; shows: string; end?: string }[] = [
    { what: "the prompt line echoes the whole code", screen: `Open ${url}\n${PROMPT} ${CODE}`, shows: PROMPT },
    { what: "the echo is drawn only in part", screen: `Open ${url}\n${PROMPT} ${CODE.slice(0, 7)}`, shows: PROMPT },
    { what: "the tool asks again below its echo", screen: `${PROMPT} ${CODE}\nThat code is not valid.\nEnter the code: ${CODE}`, shows: "Enter the code: ••••••••" },
    { what: "the pane ends with a reason that quotes it", screen: `${PROMPT} ${CODE}`, shows: "bad code", end: `bad code ${CODE}` },
  ];
  it.each(cases)("$what", async ({ screen: pane, shows, end }) => {
    const { engine } = setup();
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Codex" }));
    await settle();
    readers[0].text(`Open ${url}\n${PROMPT}`);
    fireEvent.change(screen.getByLabelText("Code from the browser"), { target: { value: CODE } });
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await settle();
    expect(engine.named("POST /v1/terminals/t-login/input").map((a) => a.body)).toEqual([{ text: CODE }]);
    readers[0].text(pane);
    if (end !== undefined) readers[0].end(end);
    const flow = screen.getByRole("status", { name: "Sign in to Codex" });
    expect(flow.textContent).toContain(shows);
    expect(flow.textContent).not.toContain(CODE.slice(0, 7));
    for (const input of flow.querySelectorAll("input")) expect(input.value).not.toContain(CODE.slice(0, 7));
  });
});
