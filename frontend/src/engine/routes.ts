// Every engine route the page uses, by client method: the HTTP method and the path below /v1.
// {x} marks an argument that the client percent-encodes into the path. The client builds every
// request from this table, and the stand-in engine is checked against it, so a route changes in
// one place only.

export type HttpMethod = "GET" | "POST" | "PUT" | "PATCH" | "DELETE";

export interface RouteDef {
  readonly method: HttpMethod;
  readonly path: string;
}

function r(method: HttpMethod, path: string): RouteDef {
  return { method, path };
}

export const routeTable = {
  // engine and diagnostics
  meta: r("GET", "/meta"),
  upgradeEngine: r("POST", "/engine/upgrade"),
  doctor: r("GET", "/doctor"),
  debug: r("GET", "/debug"),
  setDebug: r("PUT", "/debug"),
  debugLog: r("POST", "/debug/log"),
  setupCodexHook: r("POST", "/setup/codex-hook"),
  usage: r("GET", "/usage"),
  cost: r("GET", "/cost"),
  // repositories and sessions
  repos: r("GET", "/repos"),
  cloneRepo: r("POST", "/repos/clone"),
  openRepo: r("POST", "/repos/open"),
  sessions: r("GET", "/sessions"),
  startSession: r("POST", "/sessions"),
  continueSession: r("POST", "/sessions/{id}/continue"),
  renameSession: r("POST", "/sessions/{id}/rename"),
  pauseSession: r("POST", "/sessions/{id}/pause"),
  closeSession: r("POST", "/sessions/{id}/close"),
  handover: r("POST", "/sessions/{id}/handover"),
  transfer: r("POST", "/sessions/{id}/transfer"),
  prReadiness: r("GET", "/sessions/{id}/pr/readiness"),
  sessionDiff: r("GET", "/sessions/{id}/diff"),
  prDraft: r("GET", "/sessions/{id}/pr/draft"),
  sessionFile: r("GET", "/sessions/{id}/file"),
  putSessionFile: r("PUT", "/sessions/{id}/file"),
  deleteSessionFile: r("DELETE", "/sessions/{id}/file"),
  openSessionPr: r("POST", "/sessions/{id}/pr"),
  // snapshot, inbox and goal
  snapshot: r("GET", "/snapshot"),
  inbox: r("GET", "/inbox"),
  inboxAction: r("POST", "/inbox/{item}/{action}"),
  goal: r("GET", "/goal"),
  setGoalEnabled: r("POST", "/goal/enabled"),
  // agents and workspaces
  agent: r("GET", "/agents/{id}"),
  message: r("POST", "/agents/{id}/message"),
  close: r("POST", "/agents/{id}/close"),
  kill: r("POST", "/agents/{id}/kill"),
  rewind: r("POST", "/agents/{id}/rewind"),
  diff: r("GET", "/workspaces/{workspace}/diff"),
  readFile: r("GET", "/workspaces/{workspace}/file"),
  editFile: r("PUT", "/workspaces/{workspace}/file"),
  review: r("POST", "/workspaces/{workspace}/review"),
  merge: r("POST", "/workspaces/{workspace}/merge"),
  sync: r("POST", "/workspaces/{workspace}/sync"),
  pr: r("POST", "/workspaces/{workspace}/pr"),
  remove: r("POST", "/workspaces/{workspace}/remove"),
  // providers, terminals and keys
  providersInstalled: r("GET", "/providers/installed"),
  installProvider: r("POST", "/providers/{provider}/install"),
  removeProvider: r("DELETE", "/providers/{provider}"),
  signOutProvider: r("POST", "/providers/{provider}/logout"),
  pickProviderInstall: r("POST", "/providers/{provider}/use-mine"),
  providerLogin: r("POST", "/providers/{provider}/login"),
  preflight: r("GET", "/providers/{provider}/preflight"),
  preflightWithProfile: r("POST", "/providers/{provider}/preflight"),
  settlePreflight: r("POST", "/providers/{provider}/preflight/{item}"),
  terminalInput: r("POST", "/terminals/{terminal}/input"),
  openShell: r("POST", "/terminals/shell"),
  closeTerminal: r("DELETE", "/terminals/{terminal}"),
  putKey: r("PUT", "/keys/{name}"),
  setKey: r("POST", "/keys/{name}/set"),
  // knowledge
  decisions: r("GET", "/decisions"),
  recordDecision: r("POST", "/decisions"),
  kbSources: r("GET", "/kb/sources"),
  kbSearch: r("GET", "/kb/search"),
  addKbSource: r("POST", "/kb/sources"),
  removeKbSource: r("DELETE", "/kb/sources/{id}"),
  syncKbSource: r("POST", "/kb/sources/{id}/sync"),
  // agent profiles, rules, routing and settings
  profiles: r("GET", "/profiles"),
  profile: r("GET", "/profiles/{name}"),
  createProfile: r("POST", "/profiles"),
  rulePacks: r("GET", "/rules"),
  routing: r("GET", "/routing"),
  putRouting: r("PUT", "/routing"),
  config: r("GET", "/config"),
  patchConfig: r("PATCH", "/config"),
  userSettings: r("GET", "/user-settings"),
  patchUserSettings: r("PATCH", "/user-settings"),
  // permissions
  permissions: r("GET", "/permissions"),
  changePermissions: r("POST", "/permissions"),
  permissionReport: r("GET", "/permissions/report"),
  setPermissionPreset: r("PUT", "/permissions/preset"),
  setPermissionGroups: r("PUT", "/permissions/groups"),
  setPermissionUnmatched: r("PATCH", "/permissions"),
  createPermissionRule: r("POST", "/permissions/rules"),
  updatePermissionRule: r("PUT", "/permissions/rules/{id}"),
  deletePermissionRule: r("DELETE", "/permissions/rules/{id}"),
  addPermissionException: r("POST", "/permissions/rules/{id}/exceptions"),
  createSavedAction: r("POST", "/permissions/saved"),
  updateSavedAction: r("PUT", "/permissions/saved/{id}"),
  deleteSavedAction: r("DELETE", "/permissions/saved/{id}"),
  permissionAsks: r("GET", "/permissions/asks"),
  decidePermissionAsks: r("POST", "/permissions/asks/decide"),
  permissionAllowAllPlan: r("GET", "/permissions/asks/plan"),
  permissionAllowAll: r("POST", "/permissions/asks/allow-all"),
  permissionUnblock: r("POST", "/permissions/asks/unblock"),
  // organisation and account
  orgPermissions: r("GET", "/org-permissions"),
  assignOrgRole: r("PUT", "/org-permissions/role-assignment"),
  saveOrgApprovalPolicy: r("PUT", "/org-permissions/policy"),
  account: r("GET", "/account"),
  accountLogin: r("POST", "/account/login"),
  accountLogout: r("POST", "/account/logout"),
  switchOrg: r("POST", "/account/switch-org"),
} as const satisfies Record<string, RouteDef>;

export type RouteName = keyof typeof routeTable;

/** Fills a path template: each {x} becomes the percent-encoded text of params[x]. */
export function fillPath(template: string, params: Record<string, string | number> = {}): string {
  return template.replace(/\{(\w+)\}/g, (_, key: string) => {
    const v = params[key];
    if (v === undefined) throw new Error(`route ${template} needs ${key}`);
    return encodeURIComponent(String(v));
  });
}
