// The account and cost answers as the screen reads them. The engine's answers are read defensively:
// a field of the wrong type reads as absent rather than breaking the screen.

export interface Org {
  id: string;
  name: string;
  personal: boolean;
  role: string | null;
  current: boolean;
}

export interface Account {
  signed_in: boolean;
  name: string | null;
  org_id: string | null;
  role: string | null;
  orgs: Org[] | null;
}

export interface ModelCost {
  model: string;
  dollars: number;
  tokens: number;
}

export interface CostReport {
  days: number;
  dollars: number;
  tokens: number;
  free: number;
  unknown: number;
  models: ModelCost[];
}

export function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const text = (v: unknown): string | null => (typeof v === "string" ? v : null);
const num = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const record = (v: unknown): Record<string, unknown> => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});

export function readAccount(answer: unknown): Account {
  const a = record(answer);
  const orgs = Array.isArray(a.orgs)
    ? a.orgs.map((o) => {
        const r = record(o);
        return { id: text(r.id) ?? "", name: text(r.name) ?? "", personal: r.personal === true, role: text(r.role), current: r.current === true };
      })
    : null;
  return { signed_in: a.signed_in === true, name: text(a.name), org_id: text(a.org_id), role: text(a.role), orgs };
}

/** The organisation the user works under now: the listed one marked current, else the account's. */
export function currentOrgId(account: Account): string {
  return account.orgs?.find((o) => o.current)?.id ?? account.org_id ?? "";
}

export function orgOptionLabel(org: Org): string {
  let label = org.name === "" ? org.id : org.name;
  if (org.personal) label += " · personal";
  if (org.role) label += ` · ${org.role}`;
  if (org.current) label += " (current)";
  return label;
}

/** The report with its models ordered by what they cost, highest first; equal amounts keep the engine's order. */
export function readCost(answer: unknown, days: number): CostReport {
  const a = record(answer);
  const total = record(a.total);
  const models = Object.entries(record(a.by_model))
    .map(([model, v]) => ({ model, dollars: num(record(v).dollars), tokens: num(record(v).tokens) }))
    .sort((x, y) => y.dollars - x.dollars);
  return {
    days: typeof a.days === "number" ? a.days : days,
    dollars: num(total.dollars),
    tokens: num(total.tokens),
    free: num(total.free),
    unknown: num(total.unknown),
    models,
  };
}
