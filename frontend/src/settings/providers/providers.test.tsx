import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { DaemonContext } from "../../engine";
import { ProvidersProvider, type InstalledProvider } from "../../providers";
import { testEngine } from "../../providers/testEngine";
import { StoreContext, type AppStore } from "../../store";
import { ProvidersSection } from "./ProvidersSection";
import { storeForEachTest } from "../../store/testing";

const fixture = storeForEachTest();
const { event, settle } = fixture;
let store: AppStore;
beforeEach(() => {
  store = fixture.store;
});

const row = (provider: string, fields: Partial<InstalledProvider>): InstalledProvider => ({
  provider,
  name: provider,
  state: "installed",
  path: `/usr/local/bin/${provider}`,
  version: "1.0.0",
  signed_in: null,
  ...fields,
});

type Answer = { status: number; body?: unknown } | undefined;

/** The section over an engine whose installed rows are `rows`, or whatever `rows` answers. */
function section(rows: InstalledProvider[] | (() => Answer), { keys = null as unknown[] | null, reloadSettings = async () => {} } = {}) {
  const engine = testEngine();
  engine.on("GET /v1/providers/installed", typeof rows === "function" ? rows : () => ({ status: 200, body: rows }));
  const view = render(
    <StoreContext.Provider value={store}>
      <DaemonContext.Provider value={engine.client}>
        <ProvidersProvider client={engine.client}>
          <ProvidersSection client={engine.client} repo="/srv/app" keys={keys} reloadSettings={reloadSettings} />
        </ProvidersProvider>
      </DaemonContext.Provider>
    </StoreContext.Provider>,
  );
  return { engine, view };
}

const rowOf = (provider: string) => document.querySelector(`[data-provider="${provider}"]`) as HTMLElement;
const buttonNames = (el: HTMLElement) => within(el).queryAllByRole("button").map((b) => b.getAttribute("aria-label") ?? b.textContent);

describe("provider rows", () => {
  it.each([
    {
      name: "an off row whose tool is still there offers Connect",
      row: row("codex", { state: "off", path: "/opt/codex/bin/codex" }),
      badge: "Removed from velmora",
      buttons: ["Connection details", "Connect Codex"],
    },
    {
      name: "an off row without a path offers Install",
      row: row("codex", { state: "off", path: null }),
      badge: "Removed from velmora",
      buttons: ["Connection details", "Install Codex"],
    },
    {
      name: "an installed row without a path is not installed",
      row: row("claude", { path: "" }),
      badge: "Not installed",
      buttons: ["Connection details", "Install Claude Code"],
    },
    {
      name: "a signed-in OpenCode row has no sign-out: only Claude and Codex can",
      row: row("opencode", { signed_in: true }),
      badge: "Signed in",
      buttons: ["Connection details"],
    },
    {
      name: "a signed-in Codex row signs out",
      row: row("codex", { signed_in: true }),
      badge: "Signed in",
      buttons: ["Connection details", "Sign out of Codex"],
    },
    {
      name: "a signed-out row signs in",
      row: row("claude", { signed_in: false }),
      badge: "Not signed in",
      buttons: ["Connection details", "Sign in to Claude"],
    },
    {
      name: "an unconfirmed sign-in offers to sign in",
      row: row("antigravity", { signed_in: null }),
      badge: "Sign-in not checked",
      buttons: ["Connection details", "Sign in to Gemini (Antigravity)"],
    },
  ])("$name", async ({ row: r, badge, buttons }) => {
    section([r]);
    await settle();
    const el = rowOf(r.provider);
    expect(el.querySelector(".prov-state")?.textContent).toBe(badge);
    expect(buttonNames(el)).toEqual(buttons);
  });

  it("Connect hands the row's path to the engine instead of installing, and a refusal names the provider", async () => {
    const { engine } = section([row("codex", { state: "off", path: "/opt/codex/bin/codex" })]);
    engine.on("POST /v1/providers/codex/use-mine", () => ({ status: 400, body: { error: { code: "bad_request", message: "that file is not codex" } } }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Connect Codex" }));
    await settle();
    expect(engine.named("POST /v1/providers/codex/use-mine").map((r) => r.body)).toEqual([{ path: "/opt/codex/bin/codex" }]);
    expect(engine.named("POST /v1/providers/codex/install")).toEqual([]);
    expect(within(rowOf("codex")).getByRole("alert").textContent).toBe("Couldn't connect Codex: that file is not codex.");
    expect((screen.getByRole("button", { name: "Connect Codex" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("keeps every button of a row disabled while one of its actions runs", async () => {
    const { engine } = section([row("codex", { signed_in: true })]);
    engine.on("POST /v1/providers/codex/logout", () => undefined);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Connection details" }));
    fireEvent.click(screen.getByRole("button", { name: "Sign out of Codex" }));
    await settle();
    expect(screen.getByRole("button", { name: "Sign out of Codex" }).textContent).toBe("Signing out…");
    expect((screen.getByRole("button", { name: "Remove Codex from velmora" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => engine.named("POST /v1/providers/codex/logout")[0].answer(200, {}));
    expect((screen.getByRole("button", { name: "Remove Codex from velmora" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("follows an install to its end and says it is looking for the tool until the rows come back", async () => {
    let rows: InstalledProvider[] = [row("codex", { state: "missing", path: null, version: null })];
    const { engine } = section(() => ({ status: 200, body: rows }));
    engine.on("POST /v1/providers/codex/install", () => ({ status: 200, body: { job: "j1" } }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Install Codex" }));
    await settle();
    const card = screen.getByRole("region", { name: "Installing Codex" });
    expect(card.dataset.status).toBe("running");
    expect(screen.queryByRole("button", { name: "Install Codex" })).toBeNull();

    // the rows are asked for again once the job is done; that answer is held to see the line under the card
    engine.on("GET /v1/providers/installed", () => undefined);
    event("job.progress", { job: "j1", line: "installing Codex into ~/.local/bin" });
    event("job.done", { job: "j1" });
    expect(within(card).getByRole("status").textContent).toBe("Codex is installed. Looking for it…");
    expect(card.dataset.status).toBe("done");

    rows = [row("codex", { signed_in: null })];
    await act(async () => engine.named("GET /v1/providers/installed").at(-1)!.answer(200, rows));
    expect(screen.queryByRole("region", { name: "Installing Codex" })).toBeNull();
    expect(buttonNames(rowOf("codex"))).toEqual(["Connection details", "Sign in to Codex"]);
  });

  it("shows a failed install with the engine's reason, retries it and dismisses it", async () => {
    const { engine } = section([row("codex", { state: "missing", path: null })]);
    engine.on("POST /v1/providers/codex/install", () => ({ status: 500, body: { error: { code: "x", message: "the installer exited with 1" } } }));
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Install Codex" }));
    await settle();
    const card = screen.getByRole("region", { name: "Installing Codex" });
    expect(within(card).getByRole("alert").textContent).toContain("Install failed. the installer exited with 1.");
    fireEvent.click(within(card).getByRole("button", { name: "Retry" }));
    await settle();
    expect(engine.named("POST /v1/providers/codex/install")).toHaveLength(2);
    fireEvent.click(within(screen.getByRole("region", { name: "Installing Codex" })).getByRole("button", { name: "Dismiss" }));
    expect(screen.getByRole("button", { name: "Install Codex" })).toBeTruthy();
  });

  it("keeps the rows on a failed reload and replaces the list only when there are none", async () => {
    const { engine } = section(() => ({ status: 503, body: { error: { code: "x", message: "engine starting: wait" } } }));
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("Couldn't look for the providers: engine starting: wait.");
    engine.on("GET /v1/providers/installed", () => ({ status: 200, body: [row("codex", { signed_in: true })] }));
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await settle();
    expect(rowOf("codex")).toBeTruthy();
    engine.on("GET /v1/providers/installed", () => ({ status: 503, body: { error: { code: "x", message: "gone" } } }));
    engine.on("POST /v1/providers/codex/logout", () => ({ status: 200, body: {} }));
    fireEvent.click(screen.getByRole("button", { name: "Sign out of Codex" }));
    await settle();
    expect(screen.getByRole("alert").querySelector("p")?.textContent).toBe("Couldn't look for the providers again: gone.");
    expect(rowOf("codex")).toBeTruthy();
  });
});

describe("API key names", () => {
  it.each([
    ["ab", "AB", false],
    ["abc", "ABC", true],
    ["  my_key2 ", "  MY_KEY2 ", true],
    ["1AB", "1AB", false],
    ["_AB", "_AB", false],
    ["AB-C", "AB-C", false],
  ])("%j reads %j and is accepted: %s", async (typed, shown, valid) => {
    section([], { keys: [] });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /API keys/ }));
    const field = screen.getByRole("textbox", { name: "Key name" }) as HTMLInputElement;
    fireEvent.change(field, { target: { value: typed } });
    expect(field.value).toBe(shown);
    expect((screen.getByRole("button", { name: "Add a key…" }) as HTMLButtonElement).disabled).toBe(!valid);
  });

  it("adds an unlisted name as a row of its own with the value form, and empties the name field", async () => {
    section([], { keys: [{ name: "OPENAI_API_KEY", set: true, last4: "9xQz" }] });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: /API keys/ }));
    fireEvent.change(screen.getByRole("textbox", { name: "Key name" }), { target: { value: "mistral_api_key" } });
    fireEvent.click(screen.getByRole("button", { name: "Add a key…" }));
    const form = screen.getByRole("form", { name: "Value for MISTRAL_API_KEY" });
    expect(form.closest(".settings-row")?.textContent).toContain("Custom API key");
    expect(document.activeElement).toBe(within(form).getByLabelText("MISTRAL_API_KEY value"));
    expect((screen.getByRole("textbox", { name: "Key name" }) as HTMLInputElement).value).toBe("");
    expect(screen.getByText("Set ••••9xQz")).toBeTruthy();
  });
});

describe("API key values", () => {
  const SECRET = "  sk-test-1b2c3d4e-value ";

  function keys(reloadSettings = vi.fn(async () => {})) {
    const s = section([], {
      keys: [
        { name: "ANTHROPIC_API_KEY", set: false, last4: null },
        { name: "GEMINI_API_KEY", set: true, last4: "w7Yp" },
      ],
      reloadSettings,
    });
    fireEvent.click(screen.getByRole("button", { name: /API keys/ }));
    return { ...s, reloadSettings };
  }
  const field = (name: string) => screen.getByLabelText(`${name} value`) as HTMLInputElement;
  const type = (name: string, value: string) => fireEvent.change(field(name), { target: { value } });

  it("stores the value as typed, only in PUT /v1/keys, then empties and closes the form with a notice", async () => {
    const { engine, reloadSettings } = keys();
    engine.on("PUT /v1/keys/ANTHROPIC_API_KEY", () => ({ status: 200, body: {} }));
    fireEvent.click(screen.getByRole("button", { name: "Set ANTHROPIC_API_KEY" }));
    const input = field("ANTHROPIC_API_KEY");
    expect(input.type).toBe("password");
    expect(input.getAttribute("autocomplete")).toBe("off");
    expect(input.getAttribute("data-1p-ignore")).not.toBeNull();
    type("ANTHROPIC_API_KEY", SECRET);
    // typed, the value lives in the field alone: no attribute or text of the page holds it
    expect(document.body.outerHTML).not.toContain(SECRET.trim());
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    const bodies = engine.asked.filter((a) => JSON.stringify(a.body ?? "").includes(SECRET.trim()));
    expect(bodies.map((a) => `${a.method} ${a.path}`)).toEqual(["PUT /v1/keys/ANTHROPIC_API_KEY"]);
    expect(bodies[0].body).toEqual({ value: SECRET, repo: "/srv/app" });
    expect(input.value).toBe("");
    expect(screen.queryByRole("form", { name: "Value for ANTHROPIC_API_KEY" })).toBeNull();
    expect(screen.getByRole("status").textContent).toBe("ANTHROPIC_API_KEY stored.");
    expect(reloadSettings).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("button", { name: "Change GEMINI_API_KEY" }));
    expect(screen.queryByText("ANTHROPIC_API_KEY stored.")).toBeNull();
  });

  it("cannot save blanks, and keeps the typed value with the reason when the engine refuses", async () => {
    const { engine } = keys();
    engine.on("PUT /v1/keys/GEMINI_API_KEY", () => ({ status: 500, body: { error: { code: "keychain", message: "the keychain is locked" } } }));
    fireEvent.click(screen.getByRole("button", { name: "Change GEMINI_API_KEY" }));
    type("GEMINI_API_KEY", "   ");
    expect((screen.getByRole("button", { name: "Save" }) as HTMLButtonElement).disabled).toBe(true);
    type("GEMINI_API_KEY", SECRET);
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Could not store GEMINI_API_KEY: the keychain is locked.");
    expect(field("GEMINI_API_KEY").value).toBe(SECRET);
  });

  it.each([
    ["Cancel", () => fireEvent.click(screen.getByRole("button", { name: "Cancel" }))],
    ["another key's form", () => fireEvent.click(screen.getByRole("button", { name: "Change GEMINI_API_KEY" }))],
  ])("drops a typed value on %s", async (_, leave) => {
    keys();
    fireEvent.click(screen.getByRole("button", { name: "Set ANTHROPIC_API_KEY" }));
    type("ANTHROPIC_API_KEY", SECRET);
    leave();
    expect(screen.queryByLabelText("ANTHROPIC_API_KEY value")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Set ANTHROPIC_API_KEY" }));
    expect(field("ANTHROPIC_API_KEY").value).toBe("");
  });
});
