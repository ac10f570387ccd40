import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { TerminalBridgeContext } from "../bridge";
import { asPreflight, DaemonContext, type Preflight } from "../engine";
import { PreflightChecklist } from "./PreflightChecklist";
import { testEngine } from "./testEngine";

vi.mock("../terminal", async () => {
  const { keepExtended } = await import("../terminal/text");
  return { keepExtended, TerminalView: () => null, readPane: () => ({ resize() {}, close() {} }) };
});

afterEach(cleanup);
const settle = () => act(async () => {});

const signin = { id: "signin", kind: "signin", title: "Sign in to Codex", action: { name: "login", method: "POST", path: "/v1/providers/codex/login", body: { repo: "/srv/app" } } };
const key = { id: "key", kind: "key", title: "OpenAI API key", detail: "Codex reads it from OPENAI_API_KEY.", action: { name: "set_key", method: "PUT", path: "/v1/keys/OPENAI_API_KEY", body: {} } };
const trust = { id: "trust", kind: "trust", title: "Trust this folder" };
const checklist = (items: unknown[], provider = "codex"): Preflight => asPreflight(items, provider);

function show(preflight: Preflight, { repo = "/srv/app" as string | undefined, launchLabel = "Continue" } = {}) {
  const engine = testEngine();
  const refreshed: Preflight[] = [];
  const launched: number[] = [];
  render(
    <DaemonContext.Provider value={engine.client}>
      <TerminalBridgeContext.Provider value={null}>
        <PreflightChecklist
          preflight={preflight}
          repo={repo}
          launchLabel={launchLabel}
          onRefresh={(p) => refreshed.push(p)}
          onLaunch={() => launched.push(1)}
        />
      </TerminalBridgeContext.Provider>
    </DaemonContext.Provider>,
  );
  return { engine, refreshed, launched };
}

describe("preflight checklist", () => {
  it.each([
    ["no items", checklist([]), "Codex is ready", "Everything it asked for is settled.", false],
    ["only settled items", { provider: "codex", ok: false, items: [{ ...trust, label: "Trust this folder", done: true }] }, "Codex is ready", "Everything it asked for is settled.", false],
    ["one open item", checklist([trust]), "Before Codex can start", "Codex asks for one thing first. Nothing here opens a terminal.", true],
    ["three open items", checklist([signin, key, trust]), "Before Codex can start", "Codex asks for 3 things first. Nothing here opens a terminal.", true],
  ])("with %s", (_, preflight, heading, lede, disabled) => {
    show(preflight as Preflight);
    const section = screen.getByRole("region", { name: "Before Codex can start" });
    expect(within(section).getByRole("heading").textContent).toBe(heading);
    expect(section.textContent).toContain(lede);
    expect((screen.getByRole("button", { name: "Continue" }) as HTMLButtonElement).disabled).toBe(disabled);
    expect(section.textContent?.includes("in /srv/app")).toBe(disabled);
  });

  it("gives each kind its own control, and a sign-in that only needs a look again no flow", () => {
    show(checklist([signin, key, trust, { id: "c", kind: "consent", title: "Terms" }, { id: "x", kind: "quota", title: "Odd" }, { id: "s2", kind: "signin", title: "Signed in elsewhere?", action: { name: "check", body: {} } }], "claude"));
    expect(screen.getByRole("button", { name: "Sign in to Claude" })).toBeTruthy();
    expect(screen.getByRole("form", { name: "Value for OPENAI_API_KEY" })).toBeTruthy();
    expect(screen.getByText("Codex reads it from OPENAI_API_KEY.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Trust this folder" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Agree" })).toBeTruthy();
    expect(screen.getAllByRole("button", { name: /^Sign in to/ })).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Check again" })).toBeTruthy();
    const kinds = [...document.querySelectorAll(".preflight-kind")].map((k) => k.textContent);
    expect(kinds).toEqual(["Sign in", "API key", "Trust", "Consent", "", "Sign in"]);
  });

  it("launches once nothing is open", () => {
    const { launched } = show(checklist([]));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(launched).toEqual([1]);
  });
});

describe("settling items", () => {
  it("hands the engine's answer over as the new checklist, and shows a refusal beside the button", async () => {
    const { engine, refreshed } = show(checklist([key, trust]));
    engine.on("POST /v1/providers/codex/preflight/trust", () => ({ status: 500, body: { error: { code: "x", message: "folder is gone" } } }));
    const button = screen.getByRole("button", { name: "Trust this folder" }) as HTMLButtonElement;
    fireEvent.click(button);
    expect(button.disabled).toBe(true);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("folder is gone");
    expect(button.disabled).toBe(false);

    engine.on("POST /v1/providers/codex/preflight/trust", () => ({ status: 200, body: [key] }));
    fireEvent.click(button);
    await settle();
    expect(engine.named("POST /v1/providers/codex/preflight/trust").map((a) => a.body)).toEqual([{ accept: true }, { accept: true }]);
    expect(refreshed.map((p) => p.items.map((i) => i.id))).toEqual([["key"]]);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("looks again with the action's body for a check item", async () => {
    const { engine, refreshed } = show(checklist([{ id: "s", kind: "signin", title: "x", action: { name: "check", body: { repo: "/srv/app", profile: "fast" } } }]));
    engine.on("POST /v1/providers/codex/preflight", () => ({ status: 200, body: [] }));
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    await settle();
    expect(engine.named("POST /v1/providers/codex/preflight")[0].body).toEqual({ repo: "/srv/app", profile: "fast" });
    expect(refreshed[0]).toMatchObject({ provider: "codex", ok: true, items: [] });
  });
});

describe("signing in from the checklist", () => {
  afterEach(() => vi.useRealTimers());

  it("confirms with the checklist itself, shows the sign-in done, then hands the new list over", async () => {
    vi.useFakeTimers();
    const { engine, refreshed } = show(checklist([signin, trust]));
    engine.on("POST /v1/providers/codex/login", () => ({ status: 200, body: { terminal: "t1", target: "@3" } }));
    let signedIn = false;
    engine.on("GET /v1/providers/codex/preflight", () => ({ status: 200, body: signedIn ? [trust] : [signin, trust] }));
    fireEvent.click(screen.getByRole("button", { name: "Sign in to Codex" }));
    await settle();
    expect(engine.named("POST /v1/providers/codex/login")[0].body).toEqual({ repo: "/srv/app" });
    await act(async () => void (await vi.advanceTimersByTimeAsync(3000)));
    expect(screen.getByText("Finish signing in to Codex in your browser…")).toBeTruthy();
    signedIn = true;
    await act(async () => void (await vi.advanceTimersByTimeAsync(3000)));
    expect(screen.getByText("Signed in to Codex ✓")).toBeTruthy();
    expect(refreshed).toEqual([]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(2500)));
    expect(refreshed.map((p) => p.items.map((i) => i.id))).toEqual([["trust"]]);
  });
});

describe("storing a key", () => {
  it("stores the value as typed, clears the field and hands over the refreshed list", async () => {
    const { engine, refreshed } = show(checklist([key, trust]));
    engine.on("PUT /v1/keys/OPENAI_API_KEY", () => ({ status: 200, body: {} }));
    engine.on("GET /v1/providers/codex/preflight", () => ({ status: 200, body: [trust] }));
    const field = screen.getByLabelText("OPENAI_API_KEY value") as HTMLInputElement;
    expect([field.type, field.autocomplete, field.placeholder]).toEqual(["password", "off", "OPENAI_API_KEY for Codex"]);
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    fireEvent.change(field, { target: { value: "   " } });
    expect(save.disabled).toBe(true);
    fireEvent.change(field, { target: { value: "  sk-test 1 " } });
    // Typed, the secret is in the field alone, not in the page's markup.
    expect(document.body.outerHTML).not.toContain("sk-test");
    fireEvent.click(save);
    await settle();
    expect(engine.named("PUT /v1/keys/OPENAI_API_KEY").map((a) => a.body)).toEqual([{ value: "  sk-test 1 " }]);
    expect(engine.named("GET /v1/providers/codex/preflight")[0].path).toBe("/v1/providers/codex/preflight?repo=%2Fsrv%2Fapp");
    expect(field.value).toBe("");
    expect(refreshed.map((p) => p.items.map((i) => i.id))).toEqual([["trust"]]);
  });

  it("keeps the value and shows the engine's refusal", async () => {
    const { engine, refreshed } = show(checklist([key]));
    engine.on("PUT /v1/keys/OPENAI_API_KEY", () => ({ status: 400, body: { error: { code: "bad_request", message: "that is no OpenAI key" } } }));
    const field = screen.getByLabelText("OPENAI_API_KEY value") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "nope" } });
    fireEvent.submit(field.form!);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("that is no OpenAI key");
    expect(field.value).toBe("nope");
    expect(refreshed).toEqual([]);
  });

  it("stores under API_KEY when the item names no key", async () => {
    const { engine } = show(checklist([{ id: "k", kind: "key", title: "A key" }]));
    engine.on("PUT /v1/keys/API_KEY", () => ({ status: 200, body: {} }));
    fireEvent.change(screen.getByLabelText("API_KEY value"), { target: { value: "v" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    expect(engine.named("PUT /v1/keys/API_KEY")).toHaveLength(1);
  });
});
