// What the agents screen derives from the engine's routing answer: each kind's chain, why a profile
// can't run, how a model is named, and the patches a row change sends. Everything here is pure so the
// screen only wires it to clicks.

import { catalogueKeys, providerName } from "../providers";

export type Kind = "light" | "medium" | "heavy" | "advanced" | "reviewer" | "supervisor";
export const sizes: readonly Kind[] = ["light", "medium", "heavy", "advanced"];
export const kinds: readonly Kind[] = [...sizes, "reviewer", "supervisor"];

export const kindInfo: Record<Kind, { name: string; blurb: string }> = {
  light: { name: "Light", blurb: "Small, well-specified, mechanical work: docs, renames, simple tests." },
  medium: { name: "Medium", blurb: "Normal feature work and bugfixes." },
  heavy: { name: "Heavy", blurb: "System architecture and broad refactoring." },
  advanced: { name: "Advanced", blurb: "Complex, long-running design and implementation." },
  reviewer: { name: "Reviewer", blurb: "Reviews every branch before it merges. Never edits." },
  supervisor: { name: "Supervisor", blurb: "Plans the work, sizes each task, hands it out, merges." },
};

export const efforts = ["low", "medium", "high"] as const;

export interface KindEntry {
  model?: string | null;
  fallbacks?: (string | null)[] | null;
  locked?: boolean | null;
  learned?: string | null;
  effort?: string | null;
  instructions?: string | null;
}
export interface Profile {
  name: string;
  provider: string;
  model?: string | null;
  cost_tier?: string | null;
  installed?: boolean;
  signed_in?: boolean;
  excluded?: boolean;
  allowed?: boolean;
  refusal?: string | null;
  lint_errors?: string[] | null;
}
export interface Policy {
  applies?: boolean;
  editable?: boolean;
  reason?: string | null;
}
export interface Routing {
  kinds: Partial<Record<string, KindEntry>>;
  tiers: Partial<Record<string, { values?: string[] }>>;
  reviewer: { values?: string[] };
  profiles: Profile[];
  policy?: Policy | null;
}
export interface KindState {
  model: string | null;
  fallbacks: string[];
  locked: boolean;
  learned: string | null;
  effort: string | null;
  instructions: string;
}
export type KindPatch = Partial<{
  model: string;
  fallbacks: string[];
  locked: boolean;
  effort: string;
  instructions: string | null;
}>;

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}
function strings(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
}

/** Reads the engine's answer defensively: a field of the wrong shape counts as absent. */
export function readRouting(answer: unknown): Routing {
  const a = obj(answer);
  const profiles = (Array.isArray(a.profiles) ? a.profiles : [])
    .map(obj)
    .filter((p) => typeof p.name === "string" && p.name !== "")
    .map((p) => ({ ...p, provider: typeof p.provider === "string" ? p.provider : "" }) as Profile);
  const policy = a.policy && typeof a.policy === "object" ? (a.policy as Policy) : null;
  return {
    kinds: obj(a.kinds) as Routing["kinds"],
    tiers: obj(a.tiers) as Routing["tiers"],
    reviewer: obj(a.reviewer) as Routing["reviewer"],
    profiles,
    policy,
  };
}

function defaults(routing: Routing, kind: Kind): string[] {
  if (kind === "supervisor") return [];
  if (kind === "reviewer") return strings(routing.reviewer.values);
  return strings(obj(routing.tiers[kind]).values);
}

export function kindState(routing: Routing, kind: Kind): KindState {
  const entry = obj(routing.kinds[kind]) as KindEntry;
  const base = defaults(routing, kind);
  const locked = entry.locked === true;
  const model = typeof entry.model === "string" && entry.model ? entry.model : (base[0] ?? null);
  const fallbacks = Array.isArray(entry.fallbacks) ? strings(entry.fallbacks) : base.slice(1);
  return {
    model,
    fallbacks,
    locked,
    learned: locked ? null : typeof entry.learned === "string" && entry.learned ? entry.learned : null,
    effort: typeof entry.effort === "string" ? entry.effort : null,
    instructions: typeof entry.instructions === "string" ? entry.instructions : "",
  };
}

export function kindStates(routing: Routing): Record<Kind, KindState> {
  return Object.fromEntries(kinds.map((k) => [k, kindState(routing, k)])) as Record<Kind, KindState>;
}

/** The fast read carries no learning; keeping the learned id seen before stops its notice from blinking off. */
export function keepLearned(before: Record<Kind, KindState> | null, next: Record<Kind, KindState>): Record<Kind, KindState> {
  if (!before) return next;
  const out = { ...next };
  for (const k of kinds) {
    const old = before[k].learned;
    const now = next[k];
    if (!now.learned && !now.locked && old && old !== now.model) out[k] = { ...now, learned: old };
  }
  return out;
}

export function explicitChain(s: KindState): string[] {
  return [s.model, ...s.fallbacks].filter((x): x is string => typeof x === "string" && x !== "");
}

export function shownChain(s: KindState): string[] {
  const chain = explicitChain(s);
  return s.learned ? [s.learned, ...chain.filter((id) => id !== s.learned)] : chain;
}

/** Learning runs a model other than the user's own pick. */
export function learningOverrides(s: KindState): boolean {
  return s.learned !== null && s.learned !== s.model;
}

/** A pick puts the id first and keeps the rest of the chain behind it. Where the panel promised that
 * picking locks the row, the patch locks it too, else learning would replace the pick again. */
export function pickPatch(s: KindState, id: string): KindPatch {
  const patch: KindPatch = { model: id, fallbacks: explicitChain(s).filter((x) => x !== id) };
  if (learningOverrides(s)) patch.locked = true;
  return patch;
}

/** Moves by id within the explicit chain: the shown list may start with a learned id. Nothing passes the user's own model. */
export function movePatch(s: KindState, id: string, delta: -1 | 1): KindPatch | null {
  const chain = explicitChain(s);
  const at = chain.indexOf(id);
  const to = at + delta;
  if (at < 1 || to < 1 || to >= chain.length) return null;
  [chain[at], chain[to]] = [chain[to], chain[at]];
  return { fallbacks: chain.slice(1) };
}

export function canMove(s: KindState, id: string, delta: -1 | 1): boolean {
  return movePatch(s, id, delta) !== null;
}

export function removePatch(s: KindState, id: string): KindPatch | null {
  const chain = explicitChain(s);
  const at = chain.indexOf(id);
  if (at < 1) return null;
  chain.splice(at, 1);
  return { fallbacks: chain.slice(1) };
}

export function addPatch(s: KindState, id: string): KindPatch {
  return { fallbacks: [...s.fallbacks.filter((x) => x !== ""), id] };
}

// ---- profiles ----

export const builtInProfiles: ReadonlySet<string> = new Set([
  "backend-auditor", "coordinator", "developer", "developer-codex", "developer-fable", "developer-gemini",
  "developer-heavy", "developer-light", "developer-local", "developer-opencode", "qa", "reviewer",
  "reviewer-codex", "reviewer-gemini", "reviewer-local", "reviewer-opencode", "subagent", "supervisor",
]);
const neverRoles = new Set(["coordinator", "subagent", "supervisor"]);
const neverProviders = new Set(["shell", "subagent"]);

export const isCustom = (name: string) => !builtInProfiles.has(name);

export type Blocker = "problems" | "not_installed" | "signed_out" | "excluded" | "refused";

export function blockerOf(p: Profile): Blocker | null {
  if ((p.lint_errors ?? []).length > 0) return "problems";
  if (!p.installed) return "not_installed";
  if (!p.signed_in) return "signed_out";
  if (p.excluded) return "excluded";
  if (p.allowed === false) return "refused";
  return null;
}

export function providerLabel(key: string): string {
  if (key === "native") return "Local models";
  return (catalogueKeys as readonly string[]).includes(key) ? providerName(key) : key;
}

export const problemsText = (n: number) => (n === 1 ? "1 problem" : `${n} problems`);

export function reasonOf(p: Profile, profiles: readonly Profile[]): string | null {
  const name = providerLabel(p.provider);
  switch (blockerOf(p)) {
    case "problems":
      return problemsText((p.lint_errors ?? []).length);
    case "not_installed":
      return `${name} isn't connected`;
    case "signed_out":
      return profiles.some((o) => o !== p && o.provider === p.provider && o.installed && o.signed_in)
        ? `${name} is signed out for it`
        : `${name} is signed out`;
    case "excluded":
      return `${name} is excluded from routing`;
    case "refused":
      return p.refusal || "your org doesn't allow it";
    default:
      return null;
  }
}

const providerOrder = ["claude", "codex", "opencode", "antigravity", "native"];
export function orderProviders(keys: Iterable<string>): string[] {
  const set = new Set([...keys].filter((k) => k && !neverProviders.has(k)));
  const known = providerOrder.filter((k) => set.has(k));
  const rest = [...set].filter((k) => !providerOrder.includes(k)).sort();
  return [...known, ...rest];
}

export function connectedProviders(profiles: readonly Profile[]): Set<string> {
  return new Set(profiles.filter((p) => p.installed && p.signed_in).map((p) => p.provider));
}

export function missingProviders(profiles: readonly Profile[]): string[] {
  const connected = connectedProviders(profiles);
  return orderProviders(profiles.map((p) => p.provider)).filter((k) => k !== "native" && !connected.has(k));
}

export function modelLabel(model: string | null | undefined): string {
  if (!model) return "the CLI's default model";
  if (/^gpt/i.test(model)) return "GPT" + model.slice(3);
  return model
    .split("-")
    .map((part) => (/^[0-9]/.test(part) ? part : part.charAt(0).toUpperCase() + part.slice(1)))
    .join(" ");
}

export type Speed = "slowest" | "fast" | "slower" | "steady";
export function speedOf(p: Pick<Profile, "name" | "cost_tier">): Speed {
  if (/-(fable|advanced|reasoning)/.test(p.name)) return "slowest";
  if (p.cost_tier === "low") return "fast";
  if (p.cost_tier === "high") return "slower";
  return "steady";
}

export function costMark(cost: string | null | undefined): { mark: string; words: string } {
  if (cost === "low") return { mark: "$", words: "low cost" };
  if (cost === "high") return { mark: "$$$", words: "high cost" };
  return { mark: "$$", words: "medium cost" };
}

export interface Choice {
  id: string;
  label: string;
  custom: boolean;
  provider: string;
  model: string | null;
  cost: string;
  speed: Speed;
  good: string;
  ok: boolean;
  blocker: Blocker | null;
  why: string | null;
  problems: string[];
}

export function choiceOf(id: string, profiles: readonly Profile[], descriptions: ReadonlyMap<string, string>): Choice {
  const p = profiles.find((x) => x.name === id);
  if (!p) {
    return { id, label: id, custom: true, provider: "", model: null, cost: "medium", speed: "steady", good: "", ok: false, blocker: null, why: "no such agent here", problems: [] };
  }
  const custom = isCustom(id);
  const blocker = blockerOf(p);
  return {
    id,
    label: custom ? id : modelLabel(p.model),
    custom,
    provider: p.provider,
    model: p.model ?? null,
    cost: p.cost_tier ?? "medium",
    speed: speedOf(p),
    good: descriptions.get(id) ?? "",
    ok: blocker === null,
    blocker,
    why: reasonOf(p, profiles),
    problems: p.lint_errors ?? [],
  };
}

/** The profiles a kind's lists offer: its own role's profiles and every custom agent, never a hidden role or a refused one. */
export function offeredFor(kind: Kind, profiles: readonly Profile[]): Profile[] {
  const base = kind === "reviewer" ? "reviewer" : "developer";
  return profiles.filter(
    (p) =>
      !neverRoles.has(p.name) &&
      !neverProviders.has(p.provider) &&
      blockerOf(p) !== "refused" &&
      (isCustom(p.name) || p.name === base || p.name.startsWith(base + "-")),
  );
}

/** What a model list shows: what can run, plus what a fix in place would make runnable. */
export function listed(choices: readonly Choice[], skip: readonly string[], missing: readonly string[]): Choice[] {
  return choices.filter(
    (c) => !skip.includes(c.id) && (c.ok || (c.blocker !== "not_installed" && c.blocker !== "refused" && !missing.includes(c.provider))),
  );
}

export interface Notice {
  kind: "learned" | "fallback" | "nothing";
  text: string;
  connect: string | null;
}

function connectFor(c: Choice | undefined): string | null {
  return c && (c.blocker === "not_installed" || c.blocker === "signed_out") ? c.provider : null;
}

/** The one line under a row's primary that says what actually runs. */
export function rowNotice(s: KindState, choice: (id: string) => Choice): Notice | null {
  const shown = shownChain(s).map(choice);
  const primary = shown[0];
  const runnable = shown.find((c) => c.ok);
  if (!runnable) {
    const text = primary ? `Nothing here can run this now: ${primary.label} can't (${primary.why}). This work waits.` : "Nothing here can run this now. This work waits.";
    return { kind: "nothing", text, connect: connectFor(primary) };
  }
  if (s.learned) return { kind: "learned", text: `velmora learned ${choice(s.learned).label} does better here`, connect: null };
  if (primary && !primary.ok) {
    return { kind: "fallback", text: `${primary.label} can't run: ${primary.why}. ${runnable.label} runs it until then.`, connect: connectFor(primary) };
  }
  return null;
}

// ---- custom agent builder ----

export interface UnsavedAgent {
  name: string;
  purpose: string;
  provider: string | null;
  model: string | null;
  effort: string;
  instructions: string;
  rules: string[];
  useFor: Kind | null;
}

export const newAgent = (kind: Kind): UnsavedAgent => ({
  name: "",
  purpose: "",
  provider: null,
  model: null,
  effort: "medium",
  instructions: "",
  rules: [],
  useFor: kind,
});

export function slugOf(name: string): string {
  return name
    .trim()
    .toLowerCase()
    .replace(/[^a-z0-9-]+/g, "-")
    .replace(/^-+|-+$/g, "");
}

export function validateAgent(a: UnsavedAgent, taken: readonly string[]): string | null {
  const slug = slugOf(a.name);
  if (!slug) return "Give it a name.";
  if (!a.provider || !a.model) return "Pick a model.";
  if (taken.includes(slug)) return `There's already an agent called ${slug}.`;
  return null;
}

export const builderSteps = [
  { key: "what", title: "What it's for" },
  { key: "model", title: "Provider and model" },
  { key: "how", title: "How it works" },
  { key: "where", title: "Where it's used" },
  { key: "check", title: "Check and create" },
] as const;

export function reachedStep(a: UnsavedAgent): number {
  if (!a.name.trim() || !a.purpose.trim()) return 0;
  if (!a.model) return 1;
  return 4;
}

export function builderProviders(profiles: readonly Profile[], connected: ReadonlySet<string>): string[] {
  return orderProviders(profiles.map((p) => p.provider)).filter((k) => k !== "native" || connected.has(k));
}

/** A provider's models, each once; the first profile that offers one describes it. */
export function modelsOf(provider: string, profiles: readonly Profile[]): Profile[] {
  const seen = new Set<string>();
  const out: Profile[] = [];
  for (const p of profiles) {
    if (p.provider !== provider || !p.model || blockerOf(p) === "refused") continue;
    if (p.name !== "developer" && !p.name.startsWith("developer-")) continue;
    if (seen.has(p.model)) continue;
    seen.add(p.model);
    out.push(p);
  }
  return out;
}
