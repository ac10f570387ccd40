// The organisation's answer as the approvals panel reads it, and the approval-limit drafts edited in it.

export interface OrgIdentity {
  org_id: string;
  sub: string;
  role: string;
  policy_role: string;
}
export interface OrgMember {
  sub: string;
  email: string;
  role: string;
  policy_role: string;
}
export interface OrgRole {
  name: string;
  builtin: boolean;
  holders?: string[];
  permissions: string[];
}
export type Grants = Record<string, unknown>;
export interface OrgPolicy {
  version: number;
  roles?: Record<string, Grants>;
  permission_grants?: Grants | null;
}
export interface OrgAnswer {
  identity: OrgIdentity;
  members: OrgMember[];
  roles: OrgRole[];
  policy: OrgPolicy;
  can_edit_policy: boolean;
  policy_readonly_reason: string;
  inventory_error: string;
  /** The identity as the engine sent it, for telling whether the signed-in account changed. */
  identityJson: string;
}

export const KINDS = ["read", "write", "edit", "bash", "fetch", "mcp", "other"] as const;
export const OVERRIDABLE = ["git-push", "env"] as const;
export const SCOPES = ["branch", "remote", "repo", "all"] as const;
export const LIFETIMES = ["session", "time", "forever"] as const;

/** A draft of one role's approval limits: the saved fields, completed with these where one is missing. */
export interface Draft {
  allow: boolean;
  kinds: string[];
  overridable: string[];
  /** Null while the field is empty. */
  max_minutes: number | null;
  max_uses: number | null;
  deny: string[];
  allow_persistent: boolean;
  lifetimes: string[];
  scopes: string[];
  [field: string]: unknown;
}

const DEFAULTS: Draft = {
  allow: false,
  kinds: [],
  overridable: [],
  max_minutes: 60,
  max_uses: 20,
  deny: [],
  allow_persistent: false,
  lifetimes: ["session", "time"],
  scopes: ["branch"],
};

export const LIMITS = { max_minutes: [1, 1440], max_uses: [1, 1000] } as const;

/** Fields the account service sent that the editor does not know are kept, so a save never drops them. */
export function completeDraft(saved: Grants | null | undefined): Draft {
  const draft: Draft = { ...structuredClone(DEFAULTS) };
  for (const [key, value] of Object.entries(saved ?? {})) {
    if (value !== null && value !== undefined) draft[key] = structuredClone(value);
  }
  return draft;
}

export function inRange(value: number | null, [low, high]: readonly [number, number]): boolean {
  return typeof value === "number" && Number.isInteger(value) && value >= low && value <= high;
}

export function draftIsValid(draft: Draft): boolean {
  return inRange(draft.max_minutes, LIMITS.max_minutes) && inRange(draft.max_uses, LIMITS.max_uses);
}

/** The denied targets as the text area shows them, and back: every line as typed is an entry. */
export function denyText(deny: readonly string[]): string {
  return deny.join("\n");
}
export function denyList(text: string): string[] {
  return text === "" ? [] : text.split("\n");
}

export function toggled(list: readonly string[], choice: string, on: boolean): string[] {
  return on ? (list.includes(choice) ? [...list] : [...list, choice]) : list.filter((c) => c !== choice);
}

export function effectiveRole(who: { role: string; policy_role: string }): string {
  return who.policy_role ? who.policy_role : who.role;
}

/** The saved limits of an approval role ("" is the organisation default); undefined: the role inherits. */
export function savedLimits(policy: OrgPolicy, role: string): Grants | null | undefined {
  if (role === "") return policy.permission_grants ?? null;
  const roles = policy.roles ?? {};
  return Object.prototype.hasOwnProperty.call(roles, role) ? roles[role] : undefined;
}

/** The draft a role's editor starts from: its own saved limits, or for an inheriting role the default's. */
export function startingDraft(policy: OrgPolicy, role: string): Draft {
  const saved = savedLimits(policy, role);
  return completeDraft(saved === undefined ? savedLimits(policy, "") : saved);
}

/**
 * Whether the approval-limit editor may save. A chosen role must be one the organisation lists, so
 * that limits never go to a role that no longer exists; the organisation default (the empty id) is
 * no listed role and always counts as chosen well, also when the role listing failed.
 */
export function editingBlocked(state: { busy: boolean; stale: boolean; answer: OrgAnswer; role: string }): boolean {
  const { busy, stale, answer, role } = state;
  if (busy || stale || !answer.can_edit_policy) return true;
  return role !== "" && !answer.roles.some((r) => r.name === role);
}

export interface Choice {
  id: string;
  label: string;
  detail?: string;
}

export function memberChoices(members: readonly OrgMember[]): Choice[] {
  return members.map((m) => ({ id: m.sub, label: m.email || m.sub, detail: `${m.sub} · ${effectiveRole(m)}` }));
}

export function roleChoices(roles: readonly OrgRole[]): Choice[] {
  return roles.map((r) => {
    const permissions = r.permissions?.length ? r.permissions.join(", ") : "No administrative permissions";
    return { id: r.name, label: r.name, detail: `${r.builtin ? "Built-in" : "Custom"} · ${r.holders?.length ?? 0} members · ${permissions}` };
  });
}

/** Whether a choice matches a search: the text as one piece, anywhere in its label, detail and id. */
export function matches(choice: Choice, search: string): boolean {
  return [choice.label, choice.detail ?? "", choice.id].join(" ").toLowerCase().includes(search.toLowerCase());
}

/** Reads an answer defensively: lists that are missing read as empty, texts as empty. */
export function readAnswer(raw: unknown): OrgAnswer {
  const a = (typeof raw === "object" && raw !== null ? raw : {}) as Partial<OrgAnswer>;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const identity = (a.identity ?? {}) as Partial<OrgIdentity>;
  return {
    identity: { org_id: text(identity.org_id), sub: text(identity.sub), role: text(identity.role), policy_role: text(identity.policy_role) },
    members: Array.isArray(a.members) ? a.members : [],
    roles: Array.isArray(a.roles) ? a.roles : [],
    policy: a.policy && typeof a.policy === "object" ? a.policy : { version: 0 },
    can_edit_policy: a.can_edit_policy === true,
    policy_readonly_reason: text(a.policy_readonly_reason),
    inventory_error: text(a.inventory_error),
    identityJson: JSON.stringify(a.identity ?? null),
  };
}
