import { fillPath, routeTable, type RouteName } from "./routes";

// The page's one engine client. Inside the application it runs over the request relay, which forwards
// only method, path with query, and body; the headers matter when an engine is reached directly.

export type FetchLike = (input: string | URL | Request, init?: RequestInit) => Promise<Response>;

export interface DaemonClientOptions {
  baseUrl: string;
  token: string;
  fetch?: FetchLike;
}

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: unknown };
type Query = Record<string, unknown>;

export interface PreflightItem {
  id?: string;
  kind?: string;
  title?: string;
  action?: PreflightAction | null;
  provider?: string;
  label?: string;
  done: boolean;
  key_name?: string;
  [field: string]: unknown;
}

export interface PreflightAction {
  name?: string;
  method?: string;
  path?: string;
  body?: Record<string, unknown>;
  [field: string]: unknown;
}

export interface Preflight {
  provider: string;
  ok: boolean;
  items: PreflightItem[];
}

export interface Meta {
  api_version: string;
  engine_version: string;
  pid: number;
  db_path: string;
  tmux: boolean;
  airgap: boolean;
  [field: string]: unknown;
}

export type EngineStatus =
  | { state: "connecting" }
  | { state: "ok" | "upgrade-engine" | "update-app"; meta: Meta }
  | { state: "refused" | "unreachable"; message: string };

export interface JobAnswer {
  job: string;
}

export interface RepoRecord {
  repo_root: string;
  name: string;
  [field: string]: unknown;
}

export interface SessionRecord {
  id: string;
  status?: string;
  status_since?: number | null;
  created_at?: number | null;
  name?: string | null;
  goal?: string | null;
  mode?: string;
  [field: string]: unknown;
}

export interface AgentRecord {
  id: string;
  parent_id?: string | null;
  mode?: string;
  status?: string;
  status_since?: number | null;
  reported?: boolean;
  locked?: string | null;
  profile?: string | null;
  provider?: string | null;
  [field: string]: unknown;
}

export interface WorkspaceRecord {
  id: string;
  path?: string;
  branch?: string;
  agents?: AgentRecord[];
  review?: string | null;
  review_state?: string | null;
  asking?: string | null;
  autopilot?: boolean;
  ahead?: number;
  behind?: number;
  dirty?: number;
  [field: string]: unknown;
}

export interface InboxRecord {
  kind: string;
  workspace_id?: string | null;
  agent_id?: string | null;
  [field: string]: unknown;
}

export class DaemonError extends Error {
  readonly code: string;
  readonly status: number;
  readonly conflict?: { message: string; [field: string]: unknown };
  readonly preflight?: Preflight;
  readonly reasons?: string[];
  constructor(
    code: string,
    message: string,
    status: number,
    extra: { conflict?: { message: string; [field: string]: unknown }; preflight?: Preflight; reasons?: string[] } = {},
  ) {
    super(message);
    this.name = "DaemonError";
    this.code = code;
    this.status = status;
    if (extra.conflict !== undefined) this.conflict = extra.conflict;
    if (extra.preflight !== undefined) this.preflight = extra.preflight;
    if (extra.reasons !== undefined) this.reasons = extra.reasons;
  }
}

function isObject(v: unknown): v is JsonObject {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

const KEY_PATH = /^\/v1\/keys\/([A-Z][A-Z0-9_]*)$/;

/** Normalises a provider checklist: lists become a Preflight, anything else passes unchanged. */
export function asPreflight(answer: unknown, provider?: string): Preflight {
  if (!Array.isArray(answer)) return answer as Preflight;
  const first = answer[0];
  const firstProvider = isObject(first) && typeof first.provider === "string" ? first.provider : undefined;
  const items = answer.map((raw): PreflightItem => {
    const item: PreflightItem = { ...(isObject(raw) ? raw : {}), label: undefined, done: false };
    item.label = isObject(raw) ? (raw.title as string | undefined) : undefined;
    delete item.key_name;
    const action = item.action;
    if (item.kind === "key" && isObject(action) && action.name === "set_key" && typeof action.path === "string") {
      const m = KEY_PATH.exec(action.path);
      if (m) item.key_name = m[1];
    }
    return item;
  });
  return { provider: provider || firstProvider || "", ok: answer.length === 0, items };
}

function messageOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  return String(e);
}

export class DaemonClient {
  readonly baseUrl: string;
  readonly token: string;
  readonly fetchImpl: FetchLike;

  constructor(opts: DaemonClientOptions) {
    this.baseUrl = opts.baseUrl.replace(/\/+$/, "");
    this.token = opts.token;
    this.fetchImpl = opts.fetch ?? ((input, init) => fetch(input, init));
  }

  /** The address of a route: base, "/v1", the path, and the query without its empty values. */
  url(path: string, query: Query = {}): string {
    const params = new URLSearchParams();
    for (const [key, value] of Object.entries(query)) {
      if (value === null || value === undefined || value === "") continue;
      params.append(key, String(value));
    }
    const qs = params.toString();
    return `${this.baseUrl}/v1${path}${qs ? `?${qs}` : ""}`;
  }

  eventsUrl(since: number, repo?: string | null): string {
    return this.url("/events", { since, repo }).replace(/^http(s?):/, "ws$1:");
  }

  async request<T = unknown>(address: string, options: RequestInit = {}): Promise<T> {
    const headers: Record<string, string> = {
      ...((options.headers as Record<string, string> | undefined) ?? {}),
      Authorization: `Bearer ${this.token}`,
      Accept: "application/json",
    };
    let res: Response;
    try {
      res = await this.fetchImpl(address, { ...options, headers });
    } catch (e) {
      throw new DaemonError("unreachable", messageOf(e), 0);
    }
    let parsed: unknown = undefined;
    try {
      const text = await res.text();
      parsed = text === "" ? undefined : JSON.parse(text);
    } catch {
      parsed = undefined;
    }
    if (res.status >= 200 && res.status <= 299) return parsed as T;
    throw errorFromAnswer(parsed, res.status, res.statusText);
  }

  get<T = unknown>(path: string, query: Query = {}): Promise<T> {
    return this.request<T>(this.url(path, query));
  }
  post<T = unknown>(path: string, body?: unknown): Promise<T> {
    return this.send<T>("POST", path, body ?? {});
  }
  put<T = unknown>(path: string, body?: unknown): Promise<T> {
    return this.send<T>("PUT", path, body ?? {});
  }
  patch<T = unknown>(path: string, body?: unknown): Promise<T> {
    return this.send<T>("PATCH", path, body ?? {});
  }
  delete<T = unknown>(path: string, body?: unknown): Promise<T> {
    return this.send<T>("DELETE", path, body ?? {});
  }

  private send<T>(method: string, path: string, body: unknown, query: Query = {}): Promise<T> {
    return this.request<T>(this.url(path, query), {
      method,
      body: JSON.stringify(body),
      headers: { "Content-Type": "application/json" },
    });
  }

  /** One request of the route table: path arguments, the body for methods that carry one, the query for GETs. */
  private call<T = unknown>(
    name: RouteName,
    params: Record<string, string | number> = {},
    body?: unknown,
    query: Query = {},
    suffix = "",
  ): Promise<T> {
    const route = routeTable[name];
    const path = fillPath(route.path, params) + suffix;
    if (route.method === "GET") return this.request<T>(this.url(path, query));
    return this.send<T>(route.method, path, body ?? {}, query);
  }

  // engine and diagnostics
  meta = () => this.call<Meta>("meta");
  upgradeEngine = () => this.call<JobAnswer>("upgradeEngine", {}, {});
  doctor = (repo?: string | null) => this.call<unknown[]>("doctor", {}, undefined, { repo });
  debug = () => this.call<{ staff: boolean; enabled: boolean }>("debug");
  setDebug = (enabled: boolean) => this.call<{ staff: boolean; enabled: boolean }>("setDebug", {}, { enabled });
  debugLog = async (entry: { source: string; level: string; message: string; detail?: unknown }): Promise<void> => {
    const body: JsonObject = { source: entry.source, level: entry.level, message: entry.message };
    if (entry.detail !== undefined) body.detail = entry.detail;
    await this.call("debugLog", {}, body);
  };
  setupCodexHook = () => this.call<JobAnswer>("setupCodexHook", {}, {});
  usage = () => this.call<unknown>("usage");
  cost = (repo?: string | null, days?: number | null) => this.call<unknown>("cost", {}, undefined, { repo, days });

  // repositories and sessions
  repos = () => this.call<RepoRecord[]>("repos");
  cloneRepo = (url: string, parentDir: string) => this.call<JobAnswer>("cloneRepo", {}, { url, parent_dir: parentDir });
  openRepo = (path: string) => this.call<RepoRecord>("openRepo", {}, { path });
  sessions = (repo?: string | null) => this.call<SessionRecord[]>("sessions", {}, undefined, { repo });
  startSession = (fields: JsonObject) => this.call<unknown>("startSession", {}, fields);
  continueSession = (id: string) =>
    this.call<{ notes?: { text: string }[]; state?: string }>("continueSession", { id }, {});
  renameSession = async (id: string, name: string): Promise<void> => {
    await this.call("renameSession", { id }, { name });
  };
  pauseSession = (id: string) => this.call<{ paused: string[] }>("pauseSession", { id }, {});
  closeSession = async (id: string): Promise<void> => {
    await this.call("closeSession", { id }, {});
  };
  handover = (id: string, request: { to: string; note?: string | null }) => {
    const body: JsonObject = { to: request.to };
    if (request.note) body.note = request.note;
    return this.call<{ id: string }>("handover", { id }, body);
  };
  transfer = (id: string, request: { target_path: string; branch?: string | null }) => {
    const body: JsonObject = { target_path: request.target_path };
    if (request.branch) body.branch = request.branch;
    return this.call<JobAnswer>("transfer", { id }, body);
  };
  prReadiness = (id: string) => this.call<{ ready: boolean; reasons: string[]; pr: unknown }>("prReadiness", { id });
  sessionDiff = (id: string) => this.call<{ files: unknown[] }>("sessionDiff", { id });
  prDraft = (id: string) => this.call<{ title: string; body: string }>("prDraft", { id });
  sessionFile = (id: string, path: string) =>
    this.call<{ content: string; base: string | null }>("sessionFile", { id }, undefined, { path });
  putSessionFile = async (id: string, edit: { path: string; content: string; base?: string | null }): Promise<void> => {
    const body: JsonObject = { path: edit.path, content: edit.content };
    if (edit.base !== undefined && edit.base !== null) body.base = edit.base;
    await this.call("putSessionFile", { id }, body);
  };
  deleteSessionFile = async (id: string, edit: { path: string; base: string | null }): Promise<void> => {
    await this.call("deleteSessionFile", { id }, { path: edit.path, base: edit.base });
  };
  openSessionPr = (id: string, draft: { title?: string; body?: string; draft?: boolean } = {}) =>
    this.call<JobAnswer>("openSessionPr", { id }, draft);

  // snapshot, inbox and goal
  snapshot = (repo?: string | null) => this.call<WorkspaceRecord[]>("snapshot", {}, undefined, { repo });
  inbox = (repo?: string | null) => this.call<InboxRecord[]>("inbox", {}, undefined, { repo });
  inboxAction = async (item: string, action: string, body: JsonObject = {}): Promise<void> => {
    await this.call("inboxAction", { item, action }, body);
  };
  goal = (repo: string | null | undefined, root: string) => this.call<unknown>("goal", {}, undefined, { repo, root });
  setGoalEnabled = async (root: string, enabled: boolean): Promise<void> => {
    await this.call("setGoalEnabled", {}, { root, enabled });
  };

  // agents and workspaces
  agent = (id: string) => this.call<AgentRecord>("agent", { id });
  message = (id: string, text: string) => this.call<unknown>("message", { id }, { text });
  close = (id: string) => this.call<{ closed: boolean; stopped: boolean }>("close", { id }, {});
  kill = (id: string) => this.call<{ killed: boolean }>("kill", { id }, {});
  rewind = (id: string, request: { to: number | string; profile?: string | null; note?: string | null }) => {
    const body: JsonObject = { to: request.to };
    if (request.profile !== undefined && request.profile !== null) body.profile = request.profile;
    if (request.note !== undefined && request.note !== null) body.note = request.note;
    return this.call<JobAnswer>("rewind", { id }, body);
  };
  diff = (workspace: string) => this.call<unknown>("diff", { workspace });
  readFile = (workspace: string, path: string) => this.call<unknown>("readFile", { workspace }, undefined, { path });
  editFile = (workspace: string, edit: JsonObject) => this.call<unknown>("editFile", { workspace }, edit);
  review = (workspace: string, body: JsonObject = {}) => this.call<unknown>("review", { workspace }, body);
  merge = (workspace: string, body: JsonObject = {}) => this.call<unknown>("merge", { workspace }, body);
  sync = (workspace: string, body: JsonObject = {}) => this.call<unknown>("sync", { workspace }, body);
  pr = (workspace: string, body: JsonObject = {}) => this.call<unknown>("pr", { workspace }, body);
  remove = (workspace: string, body: JsonObject = {}) => this.call<unknown>("remove", { workspace }, body);

  // providers, terminals and keys
  providersInstalled = () => this.call<unknown[]>("providersInstalled");
  installProvider = (provider: string) => this.call<JobAnswer>("installProvider", { provider }, {});
  removeProvider = async (provider: string): Promise<void> => {
    await this.call("removeProvider", { provider }, {});
  };
  signOutProvider = async (provider: string): Promise<void> => {
    await this.call("signOutProvider", { provider }, {});
  };
  pickProviderInstall = async (provider: string, path: string): Promise<void> => {
    await this.call("pickProviderInstall", { provider }, { path });
  };
  providerLogin = (provider: string, method?: string | null, restart?: boolean, context: JsonObject = {}) => {
    const body: JsonObject = { ...context };
    if (method !== undefined && method !== null) body.method = method;
    if (restart === true) body.restart = true;
    return this.call<{ terminal: string; server?: string | null; target: string }>("providerLogin", { provider }, body);
  };
  preflight = async (provider: string, repo?: string | null, body?: JsonObject | null): Promise<Preflight> => {
    const answer =
      body && body.repo !== undefined && body.profile !== undefined
        ? await this.call("preflightWithProfile", { provider }, body)
        : await this.call("preflight", { provider }, undefined, { repo });
    return asPreflight(answer, provider);
  };
  settlePreflight = async (
    provider: string,
    item: string,
    action: PreflightAction | null | undefined,
    repo?: string | null,
  ): Promise<unknown> => {
    if (action && action.name === "check") return this.preflight(provider, repo, action.body ?? null);
    if (action) {
      const path = (action.path ?? "").replace(/^\/v1(?=\/)/, "");
      await this.send(action.method ?? "POST", path, { ...(action.body ?? {}), accept: true });
      return this.preflight(provider, repo);
    }
    return this.call("settlePreflight", { provider, item }, { accept: true });
  };
  terminalInput = async (terminal: string, text: string, submit?: boolean): Promise<void> => {
    await this.call("terminalInput", { terminal }, submit === false ? { text, submit: false } : { text });
  };
  openShell = (cwd: string) =>
    this.call<{ terminal: string; server?: string | null; target: string; shell: string }>("openShell", {}, { cwd });
  closeTerminal = async (terminal: string): Promise<void> => {
    try {
      await this.call("closeTerminal", { terminal }, {});
    } catch (e) {
      if (!(e instanceof DaemonError && e.code === "not_found")) throw e;
    }
  };
  putKey = async (name: string, value: string, repo?: string | null): Promise<void> => {
    const body: JsonObject = { value };
    if (repo !== undefined && repo !== null) body.repo = repo;
    await this.call("putKey", { name }, body);
  };
  setKey = (name: string, repo?: string | null) =>
    this.call<unknown>("setKey", { name }, repo !== undefined && repo !== null ? { repo } : {});

  // knowledge
  decisions = (repo?: string | null) => this.call<unknown[]>("decisions", {}, undefined, { repo });
  recordDecision = (decision: JsonObject) => this.call<{ told?: unknown } | undefined>("recordDecision", {}, decision);
  kbSources = (repo?: string | null) => this.call<{ id: string }[]>("kbSources", {}, undefined, { repo });
  kbSearch = (repo: string | null | undefined, q: string) => this.call<unknown[]>("kbSearch", {}, undefined, { repo, q });
  addKbSource = (repo: string, path: string, isPrivate?: boolean) =>
    this.call<JobAnswer | undefined>("addKbSource", {}, isPrivate ? { path, private: true } : { path }, {}, repoSuffix(repo));
  removeKbSource = (repo: string, id: string) =>
    this.call<JobAnswer | undefined>("removeKbSource", { id }, {}, {}, repoSuffix(repo));
  syncKbSource = (repo: string, id: string) =>
    this.call<JobAnswer | undefined>("syncKbSource", { id }, {}, {}, repoSuffix(repo));

  // agent profiles, rules, routing and settings
  profiles = (repo?: string | null) => this.call<unknown[]>("profiles", {}, undefined, { repo });
  profile = (name: string, repo?: string | null) => this.call<unknown>("profile", { name }, undefined, { repo });
  createProfile = async (profile: {
    repo?: string | null;
    name: string;
    description?: string;
    provider?: string;
    model?: string | null;
    effort?: string | null;
    instructions?: string;
    rules?: unknown;
  }): Promise<void> => {
    const { repo, name, description, provider, model, effort, instructions, rules } = profile;
    await this.call("createProfile", {}, { repo, name, description, provider, model, effort, instructions, rules });
  };
  rulePacks = (repo?: string | null) => this.call<unknown[]>("rulePacks", {}, undefined, { repo });
  routing = (repo?: string | null, options: { scope?: string | null; learned?: boolean } = {}) =>
    this.call<unknown>("routing", {}, undefined, {
      repo,
      scope: options.scope,
      learned: options.learned === false ? "0" : undefined,
    });
  putRouting = async (routing: JsonObject): Promise<void> => {
    await this.call("putRouting", {}, routing);
  };
  config = (repo?: string | null) => this.call<unknown>("config", {}, undefined, { repo });
  patchConfig = (change: JsonObject) => this.call<{ updated: string[]; path: string }>("patchConfig", {}, change);
  userSettings = () => this.call<{ claude_permission_mode: unknown }>("userSettings");
  patchUserSettings = (change: JsonObject) => this.call<unknown>("patchUserSettings", {}, change);

  // permissions
  permissions = () => this.call<unknown>("permissions");
  changePermissions = (change: JsonObject) => this.call<unknown>("changePermissions", {}, change);
  permissionReport = (days?: number | null) =>
    this.request<unknown>(
      `${this.url(routeTable.permissionReport.path)}${days !== undefined && days !== null ? `?days=${days}` : ""}`,
    );
  setPermissionPreset = async (preset: string): Promise<void> => {
    await this.call("setPermissionPreset", {}, { preset });
  };
  setPermissionGroups = async (groups: unknown): Promise<void> => {
    await this.call("setPermissionGroups", {}, { groups });
  };
  setPermissionUnmatched = async (value: unknown): Promise<void> => {
    await this.call("setPermissionUnmatched", {}, { unmatched: value });
  };
  createPermissionRule = (rule: JsonObject) => this.call<{ id: string }>("createPermissionRule", {}, rule);
  updatePermissionRule = (id: string, rule: JsonObject) => this.call<unknown>("updatePermissionRule", { id }, rule);
  deletePermissionRule = async (id: string): Promise<void> => {
    await this.call("deletePermissionRule", { id }, {});
  };
  addPermissionException = async (
    id: string,
    exception: { kind: string; match: string; match_type: string },
  ): Promise<void> => {
    const { kind, match, match_type } = exception;
    await this.call("addPermissionException", { id }, { kind, match, match_type });
  };
  createSavedAction = async (action: JsonObject): Promise<void> => {
    await this.call("createSavedAction", {}, action);
  };
  updateSavedAction = (id: string, action: JsonObject) => this.call<unknown>("updateSavedAction", { id }, action);
  deleteSavedAction = async (id: string): Promise<void> => {
    await this.call("deleteSavedAction", { id }, {});
  };
  permissionAsks = (repo?: string | null) => this.call<unknown[]>("permissionAsks", {}, undefined, { repo });
  decidePermissionAsks = (decision: { key: string; scope: string; mode: string; minutes?: number }) => {
    const body: JsonObject = { key: decision.key, scope: decision.scope, mode: decision.mode };
    if (decision.mode === "timed") body.minutes = decision.minutes;
    return this.call<{ resumed: unknown }>("decidePermissionAsks", {}, body);
  };
  permissionAllowAllPlan = (repo: string | null | undefined, forever: boolean) =>
    this.call<unknown>("permissionAllowAllPlan", {}, undefined, { repo, forever: forever ? "1" : undefined });
  permissionAllowAll = (repo: string | null | undefined, forever: boolean) =>
    this.call<unknown>("permissionAllowAll", {}, { repo, forever });
  permissionUnblock = (repo: string | null | undefined, forever: boolean) =>
    this.call<unknown>("permissionUnblock", {}, { repo, forever });

  // organisation and account
  orgPermissions = () => this.call<unknown>("orgPermissions");
  assignOrgRole = async (assignment: { org_id: string; actor_sub: string; sub: string; role: string }): Promise<void> => {
    const { org_id, actor_sub, sub, role } = assignment;
    await this.call("assignOrgRole", {}, { org_id, actor_sub, sub, role });
  };
  saveOrgApprovalPolicy = (policy: JsonObject) => this.call<unknown>("saveOrgApprovalPolicy", {}, policy);
  account = (repo?: string | null) => this.call<{ signed_in: boolean; [field: string]: unknown }>("account", {}, undefined, { repo });
  accountLogin = (device: boolean, restart?: boolean) =>
    this.call<JobAnswer>("accountLogin", {}, restart === true ? { device, restart: true } : { device });
  accountLogout = () => this.call<{ messages?: unknown }>("accountLogout", {}, {});
  switchOrg = (org: string) => this.call<{ messages?: unknown }>("switchOrg", {}, { org });
}

function repoSuffix(repo: string): string {
  return `?repo=${encodeURIComponent(repo)}`;
}

function errorFromAnswer(parsed: unknown, status: number, statusText: string): DaemonError {
  const body = isObject(parsed) ? parsed : {};
  if (isObject(body.conflict)) {
    const conflict = body.conflict as { message: string };
    return new DaemonError("conflict", String(conflict.message ?? ""), status, { conflict });
  }
  const error = isObject(body.error) ? body.error : undefined;
  if (body.preflight !== undefined && body.preflight !== null) {
    const preflight = asPreflight(body.preflight);
    const message =
      error && typeof error.message === "string" ? error.message : `${preflight?.provider ?? ""} needs setting up first`;
    return new DaemonError("preflight", message, status, { preflight });
  }
  const code = error && typeof error.code === "string" ? error.code : "http";
  const message = error && typeof error.message === "string" ? error.message : statusText;
  const extra = Array.isArray(body.reasons) ? { reasons: body.reasons.map(String) } : {};
  return new DaemonError(code, message, status, extra);
}
