// The engine settings the screen edits as typed controls, and the arithmetic of drafts over a base the
// engine sent. Nothing here writes a file: the engine applies a change set and says where it went.

export type SettingKind = "list" | "number" | "boolean" | "choice";

export interface Choice {
  value: string | null;
  label: string;
}

export interface SettingDefinition {
  key: string;
  label: string;
  kind: SettingKind;
  fallback: unknown;
  unit?: string;
  repoOnly: boolean;
  common: boolean;
  blurb: string;
  choices?: readonly Choice[];
}

export const settingDefinitions: readonly SettingDefinition[] = [
  {
    key: "checks",
    label: "Checks",
    kind: "list",
    fallback: [],
    repoOnly: true,
    common: true,
    blurb: "Commands a branch must pass before it merges, one per line, run from the repo root.",
  },
  {
    key: "max_agents",
    label: "Workers at once",
    kind: "number",
    fallback: 5,
    repoOnly: false,
    common: true,
    blurb: "How many workers a session runs at the same time. 0 means no cap.",
  },
  {
    key: "autopilot",
    label: "Autopilot",
    kind: "boolean",
    fallback: true,
    repoOnly: false,
    common: true,
    blurb: "A new session's supervisor keeps driving toward the goal on its own.",
  },
  {
    key: "plan_first",
    label: "Plan first",
    kind: "boolean",
    fallback: false,
    repoOnly: false,
    common: true,
    blurb: "Workers propose a plan and wait for your approval before they edit anything.",
  },
  {
    key: "overlap",
    label: "Overlapping tasks",
    kind: "choice",
    fallback: null,
    repoOnly: false,
    common: false,
    blurb: "What happens to a task whose files overlap one already running.",
    choices: [
      { value: null, label: "Default: block within a session, queue behind another session's" },
      { value: "block", label: "Block it" },
      { value: "warn", label: "Warn and start it" },
      { value: "queue", label: "Queue it until the other merges" },
    ],
  },
  {
    key: "stale_after",
    label: "Close idle workers after",
    kind: "number",
    fallback: 30,
    unit: "minutes",
    repoOnly: false,
    common: false,
    blurb: "A worker that has reported and sits idle this long is closed. 0 keeps it open.",
  },
  {
    key: "coordinator",
    label: "Coordinator",
    kind: "boolean",
    fallback: false,
    repoOnly: false,
    common: false,
    blurb: "A coordinator above this repo's sessions holds and orders queued work.",
  },
  {
    key: "sidebar",
    label: "Sidebar",
    kind: "choice",
    fallback: "left",
    repoOnly: false,
    common: false,
    blurb: "Where the terminal dashboard sits beside the chat.",
    choices: [
      { value: "left", label: "Left of the chat" },
      { value: "bottom", label: "Below the chat" },
    ],
  },
];

export const userDefinitions = settingDefinitions.filter((d) => !d.repoOnly);
export const projectDefinitions = settingDefinitions.filter((d) => d.repoOnly);

export type Values = Record<string, unknown>;

export type OverrideSource = "local" | "repo";

/** The engine's settings answer as the screen reads it; anything malformed reads as empty. */
export interface SettingsAnswer {
  repo: Values | null;
  user: Values;
  overrides: Record<string, OverrideSource>;
  keys: unknown[];
}

function isObject(v: unknown): v is Values {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function readSettingsAnswer(raw: unknown): SettingsAnswer {
  const body = isObject(raw) ? raw : {};
  const overrides: Record<string, OverrideSource> = {};
  if (isObject(body.overrides)) {
    for (const [key, source] of Object.entries(body.overrides)) {
      if (source === "local" || source === "repo") overrides[key] = source;
    }
  }
  return {
    repo: isObject(body.repo) ? body.repo : null,
    user: isObject(body.user) ? body.user : {},
    overrides,
    keys: Array.isArray(body.keys) ? body.keys : [],
  };
}

/** A layer's value for each definition, the definition's fallback where the layer has none. */
export function layerValues(layer: Values | null | undefined, definitions: readonly SettingDefinition[]): Values {
  const out: Values = {};
  for (const d of definitions) {
    const v = layer?.[d.key];
    out[d.key] = v === null || v === undefined ? d.fallback : v;
  }
  return out;
}

const jsonText = (v: unknown) => JSON.stringify(v === undefined ? null : v);

export function sameValue(a: unknown, b: unknown): boolean {
  return jsonText(a) === jsonText(b);
}

/** The keys whose draft differs from the base, in the definitions' order. */
export function changedKeys(base: Values, draft: Values, definitions: readonly SettingDefinition[]): string[] {
  return definitions.filter((d) => !sameValue(base[d.key], draft[d.key])).map((d) => d.key);
}

export function changeSet(base: Values, draft: Values, definitions: readonly SettingDefinition[]): Values {
  const out: Values = {};
  for (const key of changedKeys(base, draft, definitions)) out[key] = draft[key];
  return out;
}

/** A new base for the same layer: the user's pending changes stay laid over it. A pending change the new
 *  base already holds is then no change at all. */
export function rebase(oldBase: Values, oldDraft: Values, newBase: Values, definitions: readonly SettingDefinition[]): Values {
  const draft: Values = { ...newBase };
  for (const key of changedKeys(oldBase, oldDraft, definitions)) draft[key] = oldDraft[key];
  return draft;
}

export function isInvalidNumber(v: unknown): boolean {
  return typeof v !== "number" || Number.isNaN(v);
}

/** The labels of the number settings among `keys` whose draft value is not a number. */
export function invalidLabels(draft: Values, definitions: readonly SettingDefinition[], keys?: readonly string[]): string[] {
  return definitions
    .filter((d) => d.kind === "number" && (keys === undefined || keys.includes(d.key)) && isInvalidNumber(draft[d.key]))
    .map((d) => d.label);
}

export function needsNumberText(labels: readonly string[]): string {
  return `${labels.join(", ")} needs a number: the engine keeps what is saved as it is, and an empty value would break it.`;
}

function asText(v: unknown): string {
  if (typeof v === "string") return v;
  if (typeof v === "number" || typeof v === "boolean") return String(v);
  return JSON.stringify(v);
}

/** How a value reads in a sentence, e.g. "On", "Default", "30 minutes". */
export function displayValue(definition: SettingDefinition, value: unknown): string {
  if (typeof value === "boolean") return value ? "On" : "Off";
  const v = value === undefined ? null : value;
  if (definition.kind === "choice") {
    const choice = definition.choices?.find((c) => sameValue(c.value, v));
    if (choice) return choice.label;
    return v === null ? "Default" : asText(v);
  }
  if (v === null) return "Default";
  return definition.unit ? `${asText(v)} ${definition.unit}` : asText(v);
}

/** The engine's change that drops a project's override: the uncommitted file is the "repo" scope, the
 *  committed one the "shared" scope. */
export function overrideClear(source: OverrideSource, key: string, repo: string) {
  return { scope: source === "local" ? "repo" : "shared", repo, unset: [key] };
}

/** A layer's keys that no definition names, with their values as text; the user's "_" keys are the
 *  engine's own bookkeeping and stay hidden. */
export function otherSettings(layer: Values | null, { hideInternal }: { hideInternal: boolean }): [string, string][] {
  if (!layer) return [];
  const named = new Set(settingDefinitions.map((d) => d.key));
  return Object.entries(layer)
    .filter(([key]) => !named.has(key) && !(hideInternal && key.startsWith("_")))
    .map(([key, value]) => [key, asText(value)]);
}

/** A list setting's text as the engine's list: one entry a line, trimmed, blank lines dropped. */
export function parseList(text: string): string[] {
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
}

export function countText(n: number): string {
  return n === 1 ? "1 change" : `${n} changes`;
}
