import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { DaemonClient } from "../engine";
import { SessionsProvider, StoreContext, createStore, initialAppState, reduceApp } from "../store";
import {
  changeSet,
  displayValue,
  layerValues,
  otherSettings,
  overrideClear,
  rebase,
  settingDefinitions,
  userDefinitions,
  type Values,
} from "./model";
import { SettingsScreen } from "./SettingsScreen";

const def = (key: string) => settingDefinitions.find((d) => d.key === key)!;

describe("drafts over a base", () => {
  const base = layerValues({ max_agents: 5, plan_first: false }, userDefinitions);

  it.each([
    {
      name: "a pending edit survives a new base that changed something else",
      draft: { max_agents: 8 },
      newBase: { max_agents: 5, autopilot: false },
      changes: { max_agents: 8 },
    },
    {
      name: "a pending edit the new base already holds is no change any more",
      draft: { max_agents: 8, plan_first: true },
      newBase: { max_agents: 8 },
      changes: { plan_first: true },
    },
    {
      name: "a pending edit back to what the new base holds keeps the user's value",
      draft: { max_agents: 3 },
      newBase: { max_agents: 9 },
      changes: { max_agents: 3 },
    },
  ])("$name", ({ draft, newBase, changes }) => {
    const oldDraft = { ...base, ...draft };
    const next = layerValues(newBase, userDefinitions);
    expect(changeSet(next, rebase(base, oldDraft, next, userDefinitions), userDefinitions)).toEqual(changes);
  });

  it("a layer's null or absent values read as the fallback, and a change set keeps the definitions' order", () => {
    const values = layerValues({ stale_after: null, sidebar: "bottom" }, userDefinitions);
    expect(values.stale_after).toBe(30);
    expect(values.overlap).toBe(null);
    const draft: Values = { ...values, sidebar: "left", max_agents: 2 };
    expect(Object.keys(changeSet(values, draft, userDefinitions))).toEqual(["max_agents", "sidebar"]);
  });
});

describe("display values", () => {
  it.each([
    ["plan_first", true, "On"],
    ["autopilot", false, "Off"],
    ["overlap", null, "Default: block within a session, queue behind another session's"],
    ["overlap", "warn", "Warn and start it"],
    ["overlap", "later", "later"],
    ["max_agents", null, "Default"],
    ["max_agents", undefined, "Default"],
    ["stale_after", 30, "30 minutes"],
    ["max_agents", 0, "0"],
  ])("%s = %j reads %j", (key, value, text) => {
    expect(displayValue(def(key), value)).toBe(text);
  });
});

describe("override clears", () => {
  it.each([
    ["local", "repo"],
    ["repo", "shared"],
  ] as const)("an override from %s is cleared in scope %s", (source, scope) => {
    expect(overrideClear(source, "max_agents", "/r/a")).toEqual({ scope, repo: "/r/a", unset: ["max_agents"] });
  });
});

describe("settings no definition names", () => {
  const layer = { max_agents: 4, _seen: 3, editor: "vim", hooks: { pre: ["x"] } };
  it.each([
    ["the user's, without the engine's own '_' keys", true, [["editor", "vim"], ["hooks", '{"pre":["x"]}']]],
    ["the repository's, every one", false, [["_seen", "3"], ["editor", "vim"], ["hooks", '{"pre":["x"]}']]],
  ])("%s", (_, hideInternal, entries) => {
    expect(otherSettings(layer, { hideInternal })).toEqual(entries);
  });
});

// ---- the screen against a scripted engine ----------------------------------------------------------

type Answer = { status: number; body?: unknown };
type Sent = { method: string; path: string; body: unknown };

const ONE_REPO = [{ repo_root: "/r/a", name: "a" }];

function engine(config: (path: string) => Answer, more: Record<string, Answer> = {}, repos = ONE_REPO) {
  const sent: Sent[] = [];
  const patches: ((body: unknown) => Answer)[] = [];
  const client = new DaemonClient({
    baseUrl: "http://engine.test",
    token: "",
    fetch: async (input, init) => {
      const url = new URL(String(input));
      const path = url.pathname + url.search;
      const method = init?.method ?? "GET";
      const body = init?.body ? JSON.parse(String(init.body)) : undefined;
      sent.push({ method, path, body });
      let a: Answer = { status: 404 };
      if (url.pathname === "/v1/config" && method === "GET") a = config(path);
      else if (url.pathname === "/v1/config" && method === "PATCH") a = patches.shift()?.(body) ?? { status: 500 };
      else if (more[`${method} ${path}`]) a = more[`${method} ${path}`];
      else if (path === "/v1/repos") a = { status: 200, body: repos };
      else if (path.startsWith("/v1/sessions")) a = { status: 200, body: [] };
      else if (path === "/v1/debug") a = { status: 200, body: { staff: false, enabled: false } };
      else if (url.pathname === "/v1/doctor") a = { status: 200, body: [] };
      else if (path === "/v1/user-settings") a = { status: 200, body: { claude_permission_mode: "default" } };
      else if (path === "/v1/permissions") a = { status: 200, body: { preset: null, presets: [], rules: [], unmatched: "ask", saved: [] } };
      return new Response(a.body === undefined ? null : JSON.stringify(a.body), { status: a.status });
    },
  });
  return { client, sent, patches };
}

function show(client: DaemonClient, route: { section?: string; ask?: number } = {}) {
  const store = createStore(reduceApp, initialAppState);
  const screen = (r: { section?: string; ask?: number }) => (
    <StoreContext.Provider value={store}>
      <SessionsProvider client={client}>
        <SettingsScreen client={client} section={r.section} ask={r.ask} />
      </SessionsProvider>
    </StoreContext.Provider>
  );
  const view = render(screen(route));
  return { ...view, go: (r: { section?: string; ask?: number }) => view.rerender(screen(r)) };
}

const flush = () => act(async () => {});
const settled = async () => {
  for (let i = 0; i < 5; i++) await flush();
};

afterEach(cleanup);

describe("settings screen", () => {
  it("needs the store", () => {
    const { client } = engine(() => ({ status: 200, body: {} }));
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<SettingsScreen client={client} />)).toThrow("SettingsScreen needs a <StoreContext.Provider>");
    vi.mocked(console.error).mockRestore();
  });

  it("an emptied number blocks the save with the alert; a number makes it valid again", async () => {
    const { client } = engine(() => ({ status: 200, body: { user: { max_agents: 5 }, repo: {}, overrides: {} } }));
    show(client);
    await settled();
    const field = screen.getByLabelText("Workers at once");
    fireEvent.change(field, { target: { value: "" } });
    const save = screen.getByRole("button", { name: "Save your settings" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    expect(screen.getByRole("alert").textContent).toBe(
      "Workers at once needs a number: the engine keeps what is saved as it is, and an empty value would break it.",
    );
    fireEvent.change(field, { target: { value: "0" } });
    expect(save.disabled).toBe(false);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("1 change, for every project")).toBeTruthy();
  });

  it("saving sends the change set, names the keys and path, and the reloaded base ends the pending changes", async () => {
    let user: Values = { max_agents: 5, plan_first: false };
    const { client, sent, patches } = engine(() => ({ status: 200, body: { user, repo: {}, overrides: {} } }));
    patches.push((body) => {
      user = { ...user, ...(body as { values: Values }).values };
      return { status: 200, body: { updated: ["max_agents", "plan_first"], path: "/home/u/.velmora/config.json" } };
    });
    show(client);
    await settled();
    fireEvent.change(screen.getByLabelText("Workers at once"), { target: { value: "7" } });
    fireEvent.click(screen.getByLabelText("Plan first"));
    expect(screen.getAllByText("edited")).toHaveLength(2);
    fireEvent.click(screen.getByRole("button", { name: "Save your settings" }));
    await settled();
    expect(sent.find((s) => s.method === "PATCH")?.body).toEqual({ scope: "user", values: { max_agents: 7, plan_first: true } });
    expect(screen.getByRole("status").textContent).toBe("Saved max_agents, plan_first for every project to /home/u/.velmora/config.json");
    expect(screen.queryByText("edited")).toBeNull();
    expect(screen.queryByText(/changes?, for every project/)).toBeNull();
  });

  it("a failed save keeps the draft and says why", async () => {
    const { client, patches } = engine(() => ({ status: 200, body: { user: {}, repo: {}, overrides: {} } }));
    patches.push(() => ({ status: 500, body: { error: { code: "io", message: "disk full" } } }));
    show(client);
    await settled();
    fireEvent.click(screen.getByLabelText("Plan first"));
    fireEvent.click(screen.getByRole("button", { name: "Save your settings" }));
    await settled();
    expect(screen.getByRole("alert").textContent).toBe("Could not save: disk full.");
    expect(screen.getByText("1 change, for every project")).toBeTruthy();
    expect(screen.getByLabelText("Plan first").getAttribute("aria-checked")).toBe("true");
  });

  it.each([
    ["local", "Clear override", "repo", null],
    ["repo", "Clear in .velmora/config.json", "shared", "Committed: this changes the file for everyone on the repo."],
  ])("an override from %s shows the project's value and %j, which clears it in scope %s", async (source, button, scope, note) => {
    let overrides: Record<string, string> = { stale_after: source };
    const { client, sent, patches } = engine(() => ({
      status: 200,
      body: { user: { stale_after: 30 }, repo: { stale_after: 45 }, overrides },
    }));
    patches.push(() => {
      overrides = {};
      return { status: 200, body: { updated: [], path: "" } };
    });
    show(client);
    await settled();
    fireEvent.click(screen.getByRole("button", { name: "More (4) ▾" }));
    expect(screen.getByText("45 minutes in this project")).toBeTruthy();
    if (note) expect(screen.getByText(note)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: button }));
    await settled();
    expect(sent.find((s) => s.method === "PATCH")?.body).toEqual({ scope, repo: "/r/a", unset: ["stale_after"] });
    expect(sent.filter((s) => s.method === "GET" && s.path.startsWith("/v1/config"))).toHaveLength(2);
    expect(screen.queryByText("45 minutes in this project")).toBeNull();
  });

  it("a list keeps the blank line being typed and saves the list without it", async () => {
    const { client, sent, patches } = engine(() => ({ status: 200, body: { user: {}, repo: { checks: ["npm test"] }, overrides: {} } }));
    patches.push(() => ({ status: 200, body: { updated: ["checks"], path: "/r/a/.velmora/config.local.json" } }));
    show(client);
    await settled();
    const list = screen.getByLabelText("Checks") as HTMLTextAreaElement;
    fireEvent.change(list, { target: { value: "npm test\n" } });
    expect(list.value).toBe("npm test\n");
    expect(screen.queryByText("1 change")).toBeNull();
    fireEvent.change(list, { target: { value: "npm test\n  make lint  \n" } });
    expect(list.value).toBe("npm test\n  make lint  \n");
    const bar = screen.getByRole("region", { name: "Project rules changes" });
    fireEvent.click(within(bar).getByRole("button", { name: "Save" }));
    await settled();
    expect(sent.find((s) => s.method === "PATCH")?.body).toEqual({ scope: "repo", repo: "/r/a", values: { checks: ["npm test", "make lint"] } });
  });

  it("a failed load shows the alert with Retry, and the sections that need no settings still show", async () => {
    let fail = true;
    const { client } = engine(() =>
      fail ? { status: 500, body: { error: { code: "db", message: "database is locked" } } } : { status: 200, body: { user: {}, overrides: {} } },
    );
    show(client);
    await settled();
    expect(screen.getByRole("alert").textContent).toContain("Could not load settings: database is locked.");
    expect(screen.queryByRole("heading", { name: "Your settings" })).toBeNull();
    expect(screen.getByRole("heading", { name: "Engine & health" })).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await settled();
    expect(screen.getByRole("heading", { name: "Your settings" })).toBeTruthy();
  });

  it("switching the repository drops the pending project changes and shows the new repository's values", async () => {
    const { client } = engine(
      (path) => ({
        status: 200,
        body: { user: {}, repo: { checks: path.includes("%2Fr%2Fb") ? ["cargo test"] : ["npm test"] }, overrides: {} },
      }),
      {},
      [
        { repo_root: "/r/a", name: "a" },
        { repo_root: "/r/b", name: "b" },
      ],
    );
    show(client);
    await settled();
    fireEvent.change(screen.getByLabelText("Checks"), { target: { value: "npm test\nmake" } });
    expect(screen.getByRole("region", { name: "Project rules changes" })).toBeTruthy();
    fireEvent.change(screen.getByRole("combobox", { name: "Repo" }), { target: { value: "/r/b" } });
    await settled();
    expect((screen.getByLabelText("Checks") as HTMLTextAreaElement).value).toBe("cargo test");
    expect(screen.queryByRole("region", { name: "Project rules changes" })).toBeNull();
    expect(screen.queryByText("edited")).toBeNull();
  });

  it.each([
    [true, "Your settings|Project rules|Permissions|Providers|Engine & health|Staff only|About"],
    [false, "Your settings|Project rules|Permissions|Providers|Engine & health|About"],
  ])("staff %s: the section list and the staff section", async (staff, entries) => {
    const { client } = engine(() => ({ status: 200, body: { user: {}, repo: {}, overrides: {} } }), {
      "GET /v1/debug": { status: 200, body: { staff, enabled: false } },
    });
    show(client);
    await settled();
    const nav = screen.getByRole("navigation", { name: "Settings sections" });
    expect(within(nav).getAllByRole("button").map((b) => b.textContent).join("|")).toBe(entries);
    // the staff section's code comes in a chunk of its own
    if (staff) await screen.findByRole("heading", { name: "Staff only STAFF" });
    else expect(screen.queryByRole("heading", { name: "Staff only STAFF" })).toBeNull();
  });

  it("asking for the same section again scrolls to it again", async () => {
    const scrolled: string[] = [];
    // jsdom lays nothing out and has no scrollIntoView of its own
    const had = Object.hasOwn(Element.prototype, "scrollIntoView");
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id);
    };
    const { client } = engine(() => ({ status: 200, body: { user: {}, repo: {}, overrides: {} } }));
    const { go } = show(client, { section: "providers", ask: 1 });
    await settled();
    const before = scrolled.filter((id) => id === "providers").length;
    go({ section: "providers", ask: 2 });
    await settled();
    expect(before).toBeGreaterThan(0);
    expect(scrolled.filter((id) => id === "providers").length).toBe(before + 1);
    if (!had) delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
  });
});

describe("how Claude asks you", () => {
  it("choosing the other mode sends it and shows the answer; the mode in force sends nothing", async () => {
    const { client, sent } = engine(() => ({ status: 200, body: { user: {}, repo: {}, overrides: {} } }), {
      "PATCH /v1/user-settings": { status: 200, body: { claude_permission_mode: "auto" } },
    });
    show(client);
    await settled();
    const group = screen.getByRole("radiogroup", { name: "Claude permission mode" });
    fireEvent.click(within(group).getByRole("radio", { name: "Normal" }));
    await settled();
    expect(sent.filter((s) => s.path === "/v1/user-settings" && s.method === "PATCH")).toEqual([]);
    fireEvent.click(within(group).getByRole("radio", { name: "Auto" }));
    await settled();
    expect(sent.filter((s) => s.path === "/v1/user-settings" && s.method === "PATCH").map((s) => s.body)).toEqual([
      { claude_permission_mode: "auto" },
    ]);
    expect(within(group).getByRole("radio", { name: "Auto" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByText("Claude approves most commands itself; only what it can't decide reaches you.")).toBeTruthy();
  });

  it("an engine without user settings hides the choice and says so", async () => {
    const { client } = engine(() => ({ status: 200, body: { user: {}, repo: {}, overrides: {} } }), {
      "GET /v1/user-settings": { status: 404, body: { error: { code: "not_found", message: "no route /v1/user-settings" } } },
    });
    show(client);
    await settled();
    expect(screen.queryByRole("radiogroup")).toBeNull();
    expect(screen.getByText("Not offered by this engine: no route /v1/user-settings.")).toBeTruthy();
  });
});
