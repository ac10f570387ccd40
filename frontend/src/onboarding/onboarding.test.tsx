import { act, fireEvent, screen } from "@testing-library/react";
import type { InstalledProvider } from "../providers";
import { testEngine } from "../providers/testEngine";
import { storeForEachTest } from "../store/testing";
import { Onboarding } from "./Onboarding";

const { event, settle, render } = storeForEachTest();
beforeEach(() => localStorage.clear());

const row = (provider: string, extra: Partial<InstalledProvider> = {}): InstalledProvider => ({
  provider,
  name: provider,
  state: "missing",
  path: null,
  version: null,
  signed_in: null,
  ...extra,
});

function onboard(rows: InstalledProvider[], { signedIn = true } = {}) {
  const engine = testEngine();
  let current = rows;
  engine.on("GET /v1/account", () => ({ status: 200, body: { signed_in: signedIn } }));
  engine.on("GET /v1/providers/installed", () => ({ status: 200, body: current }));
  engine.on("GET /v1/repos", () => ({ status: 200, body: [] }));
  engine.on("POST /v1/providers/claude/install", () => undefined);
  engine.on("POST /v1/providers/codex/install", () => undefined);
  const done = vi.fn();
  render(<Onboarding client={engine.client} providers={rows} openUrl={() => Promise.resolve()} onDone={done} />, engine.client);
  return { engine, done, setRows: (next: InstalledProvider[]) => (current = next) };
}

const step = () => document.querySelector("main[aria-label='Set up velmora']")?.getAttribute("data-step");

describe("onboarding", () => {
  it("reads the account once; a signed-out account starts at the velmora sign-in, which can be skipped", async () => {
    const { engine } = onboard([row("claude")], { signedIn: false });
    await settle();
    expect(engine.named("GET /v1/account")).toHaveLength(1);
    expect(screen.getByRole("heading", { name: "Sign in to velmora" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    await settle();
    expect(step()).toBe("connect");
  });

  it("installed but signed out starts at connect with Continue, then finds them and goes to the first sign-in", async () => {
    const found = [
      row("claude", { state: "installed", path: "/usr/bin/claude", version: "2.1.0", signed_in: false }),
      row("codex", { state: "installed", path: "/home/u/.local/bin/codex", signed_in: null }),
      row("opencode"),
    ];
    onboard(found);
    await settle();
    expect(step()).toBe("connect");
    fireEvent.click(screen.getByRole("button", { name: "Continue with Claude Code and Codex" }));
    await settle();
    expect(screen.getByRole("heading").textContent).toBe("Claude Code and Codex are connected");
    expect(screen.getByText("Found at /usr/bin/claude; it updates itself, velmora doesn't touch it.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await settle();
    expect(step()).toBe("provider-signin");
    expect(screen.getByRole("heading").textContent).toBe("Sign in to Claude");
    expect(document.querySelector(".onboarding-kicker")?.textContent).toBe("Step 3 of 3 · 1 of 2");
    expect(screen.getByText(/Codex comes next\./)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Do this later" }));
    await settle();
    expect(screen.getByRole("heading").textContent).toBe("Sign in to OpenAI");
    expect(document.querySelector(".onboarding-kicker")?.textContent).toBe("Step 3 of 3 · 2 of 2");
    fireEvent.click(screen.getByRole("button", { name: "Do this later" }));
    await settle();
    expect(step()).toBe("ready");
    expect(screen.getAllByRole("button", { name: "Sign in" })).toHaveLength(2);
    expect(document.querySelector(".ob-foot .note-small")?.textContent).toBe(
      "From now on your providers live in Settings › Providers: where each one is and its sign-in, and the other one whenever you want it.",
    );
    fireEvent.click(screen.getAllByRole("button", { name: "Sign in" })[1]);
    await settle();
    expect(screen.getByRole("heading").textContent).toBe("Sign in to OpenAI");
  });

  it("installs picked providers one at a time under strict mode; the second waits", async () => {
    const { engine, setRows } = onboard([row("claude"), row("codex")]);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Connect Codex" }));
    fireEvent.click(screen.getByRole("button", { name: "Connect Claude Code" }));
    fireEvent.click(screen.getByRole("button", { name: "Connect Claude Code and Codex" }));
    await settle();
    expect(engine.named("POST /v1/providers/claude/install")).toHaveLength(1);
    expect(engine.named("POST /v1/providers/codex/install")).toHaveLength(0);
    expect(screen.getByRole("heading").textContent).toBe("Connecting Claude Code and Codex");
    expect(screen.getByText("Waiting · installs next")).toBeTruthy();
    await act(async () => engine.named("POST /v1/providers/claude/install")[0].answer(200, { job: "j1" }));
    event("job.progress", { job: "j1", text: "Downloading Claude Code" });
    expect(screen.getByRole("region", { name: "Installing Claude Code" }).textContent).toContain("Downloading Claude Code");
    setRows([row("claude", { state: "installed", path: "/opt/claude", signed_in: false }), row("codex")]);
    event("job.done", { job: "j1" });
    await settle();
    expect(engine.named("POST /v1/providers/claude/install")).toHaveLength(1);
    expect(engine.named("POST /v1/providers/codex/install")).toHaveLength(1);
    expect(screen.getByText("Installed by Anthropic's installer at /opt/claude.")).toBeTruthy();
    expect(screen.queryByText("Waiting · installs next")).toBeNull();
  });

  it("skipping the only picked install with nothing installed returns to connect", async () => {
    const { engine } = onboard([row("codex")]);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Connect Codex" }));
    fireEvent.click(screen.getAllByRole("button", { name: "Connect Codex" })[0]);
    await settle();
    await act(async () => engine.named("POST /v1/providers/codex/install")[0].answer(500, { error: { code: "x", message: "no network" } }));
    expect(screen.getByRole("alert").textContent).toContain("Install failed.");
    fireEvent.click(screen.getByRole("button", { name: "Skip for now" }));
    await settle();
    expect(step()).toBe("connect");
  });
});

describe("permission presets", () => {
  async function atPresets() {
    const ready = [row("claude", { state: "installed", path: "/c", signed_in: true })];
    const { engine } = onboard(ready);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Continue with Claude Code" }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await settle();
    expect(step()).toBe("ready");
    expect(localStorage.getItem("velmora.onboarded")).toBe("1");
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    return engine;
  }

  it.each([
    ["ArrowLeft", "Secure"],
    ["ArrowUp", "Secure"],
    ["ArrowRight", "Permissive"],
    ["ArrowDown", "Permissive"],
  ])("%s on the first card chooses %s and moves the focus there", async (key, name) => {
    await atPresets();
    const first = screen.getByRole("radio", { name: "Autonomous" });
    expect(first.getAttribute("aria-checked")).toBe("true");
    fireEvent.keyDown(first, { key });
    const chosen = screen.getByRole("radio", { name });
    expect(chosen.getAttribute("aria-checked")).toBe("true");
    expect(document.activeElement).toBe(chosen);
    expect(screen.getAllByRole("radio").filter((r) => r.tabIndex === 0)).toEqual([chosen]);
    expect(screen.getByRole("button", { name: `Continue with ${name}` })).toBeTruthy();
  });

  it("a failed apply says so and lets the user try again; a good one goes to the project", async () => {
    const engine = await atPresets();
    engine.on("PUT /v1/permissions/preset", () => ({ status: 500, body: { error: { code: "x", message: "disk full" } } }));
    fireEvent.click(screen.getByRole("button", { name: "Continue with Autonomous" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Couldn't apply Autonomous: disk full.");
    engine.on("PUT /v1/permissions/preset", () => ({ status: 200, body: {} }));
    fireEvent.click(screen.getByRole("button", { name: "Continue with Autonomous" }));
    await settle();
    expect(engine.named("PUT /v1/permissions/preset").map((r) => r.body)).toEqual([{ preset: "autonomous" }, { preset: "autonomous" }]);
    expect(step()).toBe("project");
    expect(screen.getByText("The folder velmora works in: one on this computer, or a repository to clone. Your first session starts there.")).toBeTruthy();
  });
});
