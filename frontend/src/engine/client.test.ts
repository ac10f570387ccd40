import { DaemonClient, DaemonError, asPreflight, type FetchLike } from "./client";
import { apiCompatibility, checkEngine, displayError, errorParts, retryWhileStarting, tooOldStatus } from "./errors";
import { routeTable, type RouteName } from "./routes";

interface Sent {
  url: string;
  method: string;
  body: string | undefined;
  headers: Record<string, string>;
}

function recordingClient(answer: () => Response = () => new Response("{}", { status: 200 })) {
  const sent: Sent[] = [];
  const fetchImpl: FetchLike = async (input, init = {}) => {
    sent.push({
      url: String(input),
      method: init.method ?? "GET",
      body: init.body as string | undefined,
      headers: init.headers as Record<string, string>,
    });
    return answer();
  };
  return { client: new DaemonClient({ baseUrl: "http://engine.test/", token: "tok", fetch: fetchImpl }), sent };
}

// One row per client method: the call, then the request it must make (path below /v1, with its query).
type Row = [route: RouteName, call: (c: DaemonClient) => Promise<unknown>, method: string, path: string, body?: unknown];

const rows: Row[] = [
  ["meta", (c) => c.meta(), "GET", "/meta"],
  ["upgradeEngine", (c) => c.upgradeEngine(), "POST", "/engine/upgrade", {}],
  ["doctor", (c) => c.doctor("/r"), "GET", "/doctor?repo=%2Fr"],
  ["debug", (c) => c.debug(), "GET", "/debug"],
  ["setDebug", (c) => c.setDebug(true), "PUT", "/debug", { enabled: true }],
  ["debugLog", (c) => c.debugLog({ source: "s", level: "info", message: "m" }), "POST", "/debug/log", { source: "s", level: "info", message: "m" }],
  ["setupCodexHook", (c) => c.setupCodexHook(), "POST", "/setup/codex-hook", {}],
  ["usage", (c) => c.usage(), "GET", "/usage"],
  ["cost", (c) => c.cost("/r", 7), "GET", "/cost?repo=%2Fr&days=7"],
  ["repos", (c) => c.repos(), "GET", "/repos"],
  ["cloneRepo", (c) => c.cloneRepo("u", "/p"), "POST", "/repos/clone", { url: "u", parent_dir: "/p" }],
  ["openRepo", (c) => c.openRepo("/p"), "POST", "/repos/open", { path: "/p" }],
  ["sessions", (c) => c.sessions("/r"), "GET", "/sessions?repo=%2Fr"],
  ["startSession", (c) => c.startSession({ goal: "g" }), "POST", "/sessions", { goal: "g" }],
  ["continueSession", (c) => c.continueSession("a/b"), "POST", "/sessions/a%2Fb/continue", {}],
  ["renameSession", (c) => c.renameSession("s1", "n"), "POST", "/sessions/s1/rename", { name: "n" }],
  ["pauseSession", (c) => c.pauseSession("s1"), "POST", "/sessions/s1/pause", {}],
  ["closeSession", (c) => c.closeSession("s1"), "POST", "/sessions/s1/close", {}],
  ["handover", (c) => c.handover("s1", { to: "codex", note: "" }), "POST", "/sessions/s1/handover", { to: "codex" }],
  ["transfer", (c) => c.transfer("s1", { target_path: "/t", branch: "b" }), "POST", "/sessions/s1/transfer", { target_path: "/t", branch: "b" }],
  ["prReadiness", (c) => c.prReadiness("s1"), "GET", "/sessions/s1/pr/readiness"],
  ["sessionDiff", (c) => c.sessionDiff("s1"), "GET", "/sessions/s1/diff"],
  ["prDraft", (c) => c.prDraft("s1"), "GET", "/sessions/s1/pr/draft"],
  ["sessionFile", (c) => c.sessionFile("s1", "a b.ts"), "GET", "/sessions/s1/file?path=a+b.ts"],
  ["putSessionFile", (c) => c.putSessionFile("s1", { path: "f", content: "x" }), "PUT", "/sessions/s1/file", { path: "f", content: "x" }],
  ["deleteSessionFile", (c) => c.deleteSessionFile("s1", { path: "f", base: "b" }), "DELETE", "/sessions/s1/file", { path: "f", base: "b" }],
  ["openSessionPr", (c) => c.openSessionPr("s1"), "POST", "/sessions/s1/pr", {}],
  ["snapshot", (c) => c.snapshot(), "GET", "/snapshot"],
  ["inbox", (c) => c.inbox("/r"), "GET", "/inbox?repo=%2Fr"],
  ["inboxAction", (c) => c.inboxAction("i 1", "approve"), "POST", "/inbox/i%201/approve", {}],
  ["goal", (c) => c.goal("/r", "s1"), "GET", "/goal?repo=%2Fr&root=s1"],
  ["setGoalEnabled", (c) => c.setGoalEnabled("s1", false), "POST", "/goal/enabled", { root: "s1", enabled: false }],
  ["agent", (c) => c.agent("a1"), "GET", "/agents/a1"],
  ["message", (c) => c.message("a1", "hi"), "POST", "/agents/a1/message", { text: "hi" }],
  ["close", (c) => c.close("a1"), "POST", "/agents/a1/close", {}],
  ["kill", (c) => c.kill("a1"), "POST", "/agents/a1/kill", {}],
  ["rewind", (c) => c.rewind("a1", { to: "c1", note: "n" }), "POST", "/agents/a1/rewind", { to: "c1", note: "n" }],
  ["diff", (c) => c.diff("repo/ws"), "GET", "/workspaces/repo%2Fws/diff"],
  ["readFile", (c) => c.readFile("w", "p"), "GET", "/workspaces/w/file?path=p"],
  ["editFile", (c) => c.editFile("w", { path: "p" }), "PUT", "/workspaces/w/file", { path: "p" }],
  ["review", (c) => c.review("w"), "POST", "/workspaces/w/review", {}],
  ["merge", (c) => c.merge("w", { squash: true }), "POST", "/workspaces/w/merge", { squash: true }],
  ["sync", (c) => c.sync("w"), "POST", "/workspaces/w/sync", {}],
  ["pr", (c) => c.pr("w"), "POST", "/workspaces/w/pr", {}],
  ["remove", (c) => c.remove("w"), "POST", "/workspaces/w/remove", {}],
  ["providersInstalled", (c) => c.providersInstalled(), "GET", "/providers/installed"],
  ["installProvider", (c) => c.installProvider("codex"), "POST", "/providers/codex/install", {}],
  ["removeProvider", (c) => c.removeProvider("codex"), "DELETE", "/providers/codex", {}],
  ["signOutProvider", (c) => c.signOutProvider("codex"), "POST", "/providers/codex/logout", {}],
  ["pickProviderInstall", (c) => c.pickProviderInstall("codex", "/bin/codex"), "POST", "/providers/codex/use-mine", { path: "/bin/codex" }],
  ["providerLogin", (c) => c.providerLogin("claude", "oauth", true, { repo: "/r" }), "POST", "/providers/claude/login", { repo: "/r", method: "oauth", restart: true }],
  ["preflight", (c) => c.preflight("claude", "/r"), "GET", "/providers/claude/preflight?repo=%2Fr"],
  ["preflightWithProfile", (c) => c.preflight("claude", null, { repo: "/r", profile: "p" }), "POST", "/providers/claude/preflight", { repo: "/r", profile: "p" }],
  ["settlePreflight", (c) => c.settlePreflight("claude", "it/1", null), "POST", "/providers/claude/preflight/it%2F1", { accept: true }],
  ["terminalInput", (c) => c.terminalInput("t1", "ls", false), "POST", "/terminals/t1/input", { text: "ls", submit: false }],
  ["openShell", (c) => c.openShell("/r"), "POST", "/terminals/shell", { cwd: "/r" }],
  ["closeTerminal", (c) => c.closeTerminal("t1"), "DELETE", "/terminals/t1", {}],
  ["putKey", (c) => c.putKey("OPENAI_API_KEY", "v"), "PUT", "/keys/OPENAI_API_KEY", { value: "v" }],
  ["setKey", (c) => c.setKey("K", "/r"), "POST", "/keys/K/set", { repo: "/r" }],
  ["decisions", (c) => c.decisions("/r"), "GET", "/decisions?repo=%2Fr"],
  ["recordDecision", (c) => c.recordDecision({ text: "t" }), "POST", "/decisions", { text: "t" }],
  ["kbSources", (c) => c.kbSources("/r"), "GET", "/kb/sources?repo=%2Fr"],
  ["kbSearch", (c) => c.kbSearch("/r", "a b"), "GET", "/kb/search?repo=%2Fr&q=a+b"],
  ["addKbSource", (c) => c.addKbSource("/r x", "/d", true), "POST", "/kb/sources?repo=%2Fr%20x", { path: "/d", private: true }],
  ["removeKbSource", (c) => c.removeKbSource("/r", "k1"), "DELETE", "/kb/sources/k1?repo=%2Fr", {}],
  ["syncKbSource", (c) => c.syncKbSource("/r", "k1"), "POST", "/kb/sources/k1/sync?repo=%2Fr", {}],
  ["profiles", (c) => c.profiles("/r"), "GET", "/profiles?repo=%2Fr"],
  ["profile", (c) => c.profile("fast one", "/r"), "GET", "/profiles/fast%20one?repo=%2Fr"],
  ["createProfile", (c) => c.createProfile({ repo: "/r", name: "n", description: "d", provider: "claude", model: "m", effort: "e", instructions: "i", rules: [] }), "POST", "/profiles", { repo: "/r", name: "n", description: "d", provider: "claude", model: "m", effort: "e", instructions: "i", rules: [] }],
  ["rulePacks", (c) => c.rulePacks("/r"), "GET", "/rules?repo=%2Fr"],
  ["routing", (c) => c.routing("/r", { scope: "repo", learned: false }), "GET", "/routing?repo=%2Fr&scope=repo&learned=0"],
  ["putRouting", (c) => c.putRouting({ repo: "/r", scope: "repo", kinds: {} }), "PUT", "/routing", { repo: "/r", scope: "repo", kinds: {} }],
  ["config", (c) => c.config("/r"), "GET", "/config?repo=%2Fr"],
  ["patchConfig", (c) => c.patchConfig({ scope: "user", values: { a: 1 } }), "PATCH", "/config", { scope: "user", values: { a: 1 } }],
  ["userSettings", (c) => c.userSettings(), "GET", "/user-settings"],
  ["patchUserSettings", (c) => c.patchUserSettings({ claude_permission_mode: "ask" }), "PATCH", "/user-settings", { claude_permission_mode: "ask" }],
  ["permissions", (c) => c.permissions(), "GET", "/permissions"],
  ["changePermissions", (c) => c.changePermissions({ x: 1 }), "POST", "/permissions", { x: 1 }],
  ["permissionReport", (c) => c.permissionReport(30), "GET", "/permissions/report?days=30"],
  ["setPermissionPreset", (c) => c.setPermissionPreset("strict"), "PUT", "/permissions/preset", { preset: "strict" }],
  ["setPermissionGroups", (c) => c.setPermissionGroups(["g"]), "PUT", "/permissions/groups", { groups: ["g"] }],
  ["setPermissionUnmatched", (c) => c.setPermissionUnmatched("ask"), "PATCH", "/permissions", { unmatched: "ask" }],
  ["createPermissionRule", (c) => c.createPermissionRule({ kind: "k" }), "POST", "/permissions/rules", { kind: "k" }],
  ["updatePermissionRule", (c) => c.updatePermissionRule("r1", { kind: "k" }), "PUT", "/permissions/rules/r1", { kind: "k" }],
  ["deletePermissionRule", (c) => c.deletePermissionRule("r1"), "DELETE", "/permissions/rules/r1", {}],
  ["addPermissionException", (c) => c.addPermissionException("r1", { kind: "k", match: "m", match_type: "exact" }), "POST", "/permissions/rules/r1/exceptions", { kind: "k", match: "m", match_type: "exact" }],
  ["createSavedAction", (c) => c.createSavedAction({ name: "n" }), "POST", "/permissions/saved", { name: "n" }],
  ["updateSavedAction", (c) => c.updateSavedAction("a1", { name: "n" }), "PUT", "/permissions/saved/a1", { name: "n" }],
  ["deleteSavedAction", (c) => c.deleteSavedAction("a1"), "DELETE", "/permissions/saved/a1", {}],
  ["permissionAsks", (c) => c.permissionAsks("/r"), "GET", "/permissions/asks?repo=%2Fr"],
  ["decidePermissionAsks", (c) => c.decidePermissionAsks({ key: "k", scope: "s", mode: "timed", minutes: 5 }), "POST", "/permissions/asks/decide", { key: "k", scope: "s", mode: "timed", minutes: 5 }],
  ["permissionAllowAllPlan", (c) => c.permissionAllowAllPlan("/r", true), "GET", "/permissions/asks/plan?repo=%2Fr&forever=1"],
  ["permissionAllowAll", (c) => c.permissionAllowAll("/r", false), "POST", "/permissions/asks/allow-all", { repo: "/r", forever: false }],
  ["permissionUnblock", (c) => c.permissionUnblock("/r", true), "POST", "/permissions/asks/unblock", { repo: "/r", forever: true }],
  ["orgPermissions", (c) => c.orgPermissions(), "GET", "/org-permissions"],
  ["assignOrgRole", (c) => c.assignOrgRole({ org_id: "o", actor_sub: "a", sub: "s", role: "r" }), "PUT", "/org-permissions/role-assignment", { org_id: "o", actor_sub: "a", sub: "s", role: "r" }],
  ["saveOrgApprovalPolicy", (c) => c.saveOrgApprovalPolicy({ org_id: "o" }), "PUT", "/org-permissions/policy", { org_id: "o" }],
  ["account", (c) => c.account("/r"), "GET", "/account?repo=%2Fr"],
  ["accountLogin", (c) => c.accountLogin(true), "POST", "/account/login", { device: true }],
  ["accountLogout", (c) => c.accountLogout(), "POST", "/account/logout", {}],
  ["switchOrg", (c) => c.switchOrg("o2"), "POST", "/account/switch-org", { org: "o2" }],
];

describe("route methods", () => {
  it.each(rows)("%s sends the route's method, path, query and body", async (route, call, method, path, body) => {
    const { client, sent } = recordingClient();
    await call(client);
    expect(sent).toHaveLength(1);
    expect(sent[0].method).toBe(routeTable[route].method);
    expect(sent[0].method).toBe(method);
    expect(sent[0].url).toBe(`http://engine.test/v1${path}`);
    if (body === undefined) expect(sent[0].body).toBeUndefined();
    else expect(JSON.parse(sent[0].body!)).toStrictEqual(body);
    expect(sent[0].headers.Authorization).toBe("Bearer tok");
    expect(sent[0].headers.Accept).toBe("application/json");
    expect(sent[0].headers["Content-Type"]).toBe(body === undefined ? undefined : "application/json");
  });

  it("every route of the table has its row above", () => {
    const covered = new Set(rows.map((r) => r[0]));
    expect(Object.keys(routeTable).filter((name) => !covered.has(name as RouteName))).toEqual([]);
  });

  it("post without a body sends the two characters {}", async () => {
    const { client, sent } = recordingClient();
    await client.post("/x");
    expect(sent[0].body).toBe("{}");
  });

  it("settling a preflight item through its action strips /v1 and asks the checklist again", async () => {
    const { client, sent } = recordingClient(() => new Response("[]", { status: 200 }));
    const answer = await client.settlePreflight(
      "codex",
      "i1",
      { name: "install", method: "POST", path: "/v1/providers/codex/install", body: { force: 1 } },
      "/r",
    );
    expect(sent.map((s) => `${s.method} ${s.url}`)).toEqual([
      "POST http://engine.test/v1/providers/codex/install",
      "GET http://engine.test/v1/providers/codex/preflight?repo=%2Fr",
    ]);
    expect(JSON.parse(sent[0].body!)).toEqual({ force: 1, accept: true });
    expect(answer).toEqual({ provider: "codex", ok: true, items: [] });
  });

  it("closeTerminal counts not_found as closed", async () => {
    const { client } = recordingClient(
      () => new Response(JSON.stringify({ error: { code: "not_found", message: "gone" } }), { status: 404 }),
    );
    await expect(client.closeTerminal("t1")).resolves.toBeUndefined();
  });
});

describe("addresses", () => {
  const c = new DaemonClient({ baseUrl: "http://h:1///", token: "" });
  it.each([
    [{ repo: "" }, "http://h:1/v1/x"],
    [{ since: 0 }, "http://h:1/v1/x?since=0"],
    [{ q: "two words", n: null, m: undefined }, "http://h:1/v1/x?q=two+words"],
    [{ b: "2", a: "1" }, "http://h:1/v1/x?b=2&a=1"],
  ])("url(%j)", (query, expected) => {
    expect(c.url("/x", query)).toBe(expected);
  });

  it.each([
    ["http://h:1", 0, null, "ws://h:1/v1/events?since=0"],
    ["https://h", 12, "/r x", "wss://h/v1/events?since=12&repo=%2Fr+x"],
  ])("eventsUrl on %s", (base, since, repo, expected) => {
    expect(new DaemonClient({ baseUrl: base, token: "" }).eventsUrl(since, repo)).toBe(expected);
  });
});

describe("error answers", () => {
  async function failWith(status: number, body: string | null, statusText = ""): Promise<DaemonError> {
    const { client } = recordingClient(() => new Response(body, { status, statusText }));
    return client.meta().then(
      () => {
        throw new Error("expected a failure");
      },
      (e: DaemonError) => e,
    );
  }

  it.each([
    [
      "engine code and message",
      500,
      { error: { code: "boom", message: "it broke" } },
      { code: "boom", message: "it broke", status: 500 },
    ],
    ["empty body", 502, null, { code: "http", message: "", status: 502 }],
    ["not JSON", 500, "<html>", { code: "http", message: "", status: 500 }],
    [
      "conflict wins over error and preflight",
      409,
      { conflict: { message: "taken", by: "x" }, error: { code: "e", message: "m" }, preflight: [] },
      { code: "conflict", message: "taken", status: 409 },
    ],
    [
      "preflight with its own message",
      412,
      { preflight: [{ provider: "codex", id: "a", title: "T" }], error: { message: "set up codex" } },
      { code: "preflight", message: "set up codex", status: 412 },
    ],
    [
      "preflight without a message",
      412,
      { preflight: [{ provider: "codex", id: "a", title: "T" }] },
      { code: "preflight", message: "codex needs setting up first", status: 412 },
    ],
    [
      "reasons kept",
      409,
      { error: { code: "not_ready", message: "nothing" }, reasons: ["no commits"] },
      { code: "not_ready", message: "nothing", status: 409, reasons: ["no commits"] },
    ],
  ])("%s", async (_, status, body, expected) => {
    const e = await failWith(status, body === null ? null : typeof body === "string" ? body : JSON.stringify(body));
    expect(e).toBeInstanceOf(DaemonError);
    expect(e.name).toBe("DaemonError");
    expect(e).toMatchObject(expected);
  });

  it("a conflict keeps the engine's object and a preflight its checklist", async () => {
    const c = await failWith(409, JSON.stringify({ conflict: { message: "taken", by: "x" } }));
    expect(c.conflict).toEqual({ message: "taken", by: "x" });
    const p = await failWith(412, JSON.stringify({ preflight: [{ provider: "codex", id: "a", title: "T" }] }));
    expect(p.preflight?.items[0]).toMatchObject({ id: "a", label: "T", done: false });
  });

  it("a fetch that throws is unreachable with status 0", async () => {
    const client = new DaemonClient({
      baseUrl: "http://h",
      token: "",
      fetch: () => Promise.reject(new Error("engine starting: still loading")),
    });
    await expect(client.repos()).rejects.toMatchObject({ code: "unreachable", status: 0, message: "engine starting: still loading" });
  });

  it("a successful answer without JSON resolves with nothing", async () => {
    const { client } = recordingClient(() => new Response(null, { status: 200 }));
    await expect(client.meta()).resolves.toBeUndefined();
  });
});

describe("asPreflight", () => {
  const keyItem = (path: string) => ({ id: "k", kind: "key", title: "Key", action: { name: "set_key", path } });
  it.each([
    ["/v1/keys/OPENAI_API_KEY", "OPENAI_API_KEY"],
    ["/v1/keys/openai_api_key", undefined],
    ["/v1/keys/1ABC", undefined],
    ["/v1/keys/ABC/extra", undefined],
  ])("key item with path %s", (path, keyName) => {
    expect(asPreflight([keyItem(path)], "codex").items[0].key_name).toBe(keyName);
  });

  it("an empty list is ok with no items; a provider comes from the hint, else the first item", () => {
    expect(asPreflight([], "claude")).toEqual({ provider: "claude", ok: true, items: [] });
    expect(asPreflight([{ provider: "codex", title: "t" }]).provider).toBe("codex");
    expect(asPreflight([{ title: "t" }]).provider).toBe("");
  });

  it("an answer that is not a list passes unchanged", () => {
    const answer = { provider: "x", ok: false, items: [] };
    expect(asPreflight(answer)).toBe(answer);
  });
});

describe("displayError", () => {
  it.each([
    ["tmux is missing (run `brew install tmux` first)", "tmux is missing."],
    ["no provider is set up; run `velmora setup`", "no provider is set up."],
    ["the key `FOO` is not set", "the key `FOO` is not set."],
    ["velmora isn't installed: no `velmora` on PATH", "velmora isn't installed: no `velmora` on PATH."],
    ["another install (`uv tool install velmora`) is running", "another install (`uv tool install velmora`) is running."],
    ["couldn't start the engine: brew services list failed", "couldn't start the engine."],
    ["failed: brew. See the log", "failed: brew. See the log."],
    ["stop right there!", "stop right there!"],
    ["", ""],
    ["too   many    spaces , here :", "too many spaces, here."],
  ])("%j", (text, shown) => {
    expect(displayError(text)).toBe(shown);
  });
});

describe("errorParts", () => {
  it.each([
    ["no `velmora` on PATH.", [{ text: "no ", code: false }, { text: "velmora", code: true }, { text: " on PATH.", code: false }]],
    ["`a``b`", [{ text: "a", code: true }, { text: "b", code: true }]],
    ["plain", [{ text: "plain", code: false }]],
    ["an odd ` quote", [{ text: "an odd ` quote", code: false }]],
    ["", []],
  ])("%j", (text, parts) => {
    expect(errorParts(text)).toEqual(parts);
  });
});

describe("engine compatibility", () => {
  it.each([
    ["1.0", "ok"],
    [" 1.7 ", "ok"],
    ["0.9", "engine-too-old"],
    ["1", "engine-too-old"],
    ["1.2.3", "engine-too-old"],
    ["", "engine-too-old"],
    [undefined, "engine-too-old"],
    ["2.0", "app-too-old"],
    ["10.1", "app-too-old"],
  ])("apiCompatibility(%j)", (version, expected) => {
    expect(apiCompatibility(version)).toBe(expected);
  });

  it.each([
    ["engine too old: velmora 0.1.4 (need 0.2)", "0.1.4"],
    ["engine too old: velmora 0.1.4", "(version unknown)"],
    ["engine too old: something else", "(version unknown)"],
  ])("tooOldStatus(%j)", (text, version) => {
    expect(tooOldStatus(text)).toEqual({
      state: "upgrade-engine",
      meta: { api_version: "", engine_version: version, pid: 0, db_path: "", tmux: false, airgap: false },
    });
  });

  it("tooOldStatus of another text is none", () => {
    expect(tooOldStatus("engine starting: x")).toBeNull();
  });

  it.each([
    [200, { api_version: "1.3" }, "ok"],
    [200, { api_version: "0.4" }, "upgrade-engine"],
    [200, { api_version: "3.0" }, "update-app"],
    [403, { error: { code: "agent_caller", message: "agents may not" } }, "refused"],
    [500, { error: { code: "x", message: "down" } }, "unreachable"],
  ])("checkEngine with status %i", async (status, body, state) => {
    const { client } = recordingClient(() => new Response(JSON.stringify(body), { status }));
    expect((await checkEngine(client)).state).toBe(state);
  });
});

describe("retryWhileStarting", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("retries every interval while the engine is starting, then answers", async () => {
    let calls = 0;
    const op = async () => {
      calls++;
      if (calls < 3) throw new DaemonError("unreachable", "engine starting: wait", 0);
      return "ready";
    };
    const result = retryWhileStarting(op);
    await vi.advanceTimersByTimeAsync(249);
    expect(calls).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toBe(2);
    await vi.advanceTimersByTimeAsync(250);
    await expect(result).resolves.toBe("ready");
    expect(calls).toBe(3);
  });

  it("stops at once on another error, or when no longer wanted", async () => {
    await expect(retryWhileStarting(() => Promise.reject("engine conflict: other install"))).rejects.toBe(
      "engine conflict: other install",
    );
    let wanted = true;
    let calls = 0;
    const result = retryWhileStarting(
      () => {
        calls++;
        return Promise.reject(new Error("engine starting: wait"));
      },
      () => wanted,
    );
    const settled = result.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(250);
    wanted = false;
    await vi.advanceTimersByTimeAsync(250);
    expect(await settled).toBe("engine starting: wait");
    // the test is asked after each failure: the failure after it turned false is the last
    expect(calls).toBe(3);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toBe(3);
  });
});
