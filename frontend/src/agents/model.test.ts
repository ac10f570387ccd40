import { describe, expect, it } from "vitest";
import {
  choiceOf,
  keepLearned,
  kindState,
  kindStates,
  listed,
  missingProviders,
  modelLabel,
  movePatch,
  offeredFor,
  pickPatch,
  readRouting,
  reasonOf,
  removePatch,
  addPatch,
  rowNotice,
  shownChain,
  slugOf,
  speedOf,
  validateAgent,
  modelsOf,
  newAgent,
  type KindState,
  type Profile,
} from "./model";

const ready = { installed: true, signed_in: true };
const profiles: Profile[] = [
  { name: "developer", provider: "claude", model: "sonnet-4-5", cost_tier: "medium", ...ready },
  { name: "developer-codex", provider: "codex", model: "gpt-9-mini", cost_tier: "low", installed: true, signed_in: false },
  { name: "developer-heavy", provider: "claude", model: "opus-4-1", cost_tier: "high", ...ready },
  { name: "developer-gemini", provider: "antigravity", model: "gemini-3", installed: false, signed_in: false },
  { name: "developer-fable", provider: "claude", model: "fable-2", cost_tier: "low", ...ready, allowed: false, refusal: "Blocked by Acme." },
  { name: "reviewer", provider: "claude", model: "sonnet-4-5", ...ready },
  { name: "supervisor", provider: "claude", model: "opus-4-1", ...ready },
  { name: "careful-dev", provider: "claude", model: "sonnet-4-5", ...ready, lint_errors: ["unknown rule pack tdd"] },
  { name: "shell", provider: "shell", ...ready },
];
const state = (over: Partial<KindState>): KindState => ({ model: null, fallbacks: [], locked: false, learned: null, effort: null, instructions: "", ...over });
const choice = (id: string) => choiceOf(id, profiles, new Map());

describe("kind state", () => {
  const routing = readRouting({
    kinds: { heavy: { model: "x", fallbacks: ["y"], locked: true, learned: "z" }, light: { learned: "z" } },
    tiers: { light: { values: ["a", "b", "c"] }, medium: { values: ["m"] }, heavy: { values: ["h"] } },
    reviewer: { values: ["r1", "r2"] },
    profiles: [],
  });
  it.each([
    ["light", { model: "a", fallbacks: ["b", "c"], learned: "z", locked: false }],
    ["medium", { model: "m", fallbacks: [], learned: null }],
    ["heavy", { model: "x", fallbacks: ["y"], learned: null, locked: true }],
    ["advanced", { model: null, fallbacks: [] }],
    ["reviewer", { model: "r1", fallbacks: ["r2"] }],
    ["supervisor", { model: null, fallbacks: [] }],
  ] as const)("%s", (kind, expected) => {
    expect(kindState(routing, kind)).toMatchObject(expected);
  });

  it("a shown chain puts the learned id first, once", () => {
    expect(shownChain(state({ model: "a", fallbacks: ["b", "c"], learned: "c" }))).toEqual(["c", "a", "b"]);
    expect(shownChain(state({ model: "", fallbacks: ["", "b"] }))).toEqual(["b"]);
  });

  it("the fast read keeps a learned id seen before, unless the row is locked or now runs it", () => {
    const before = kindStates(readRouting({ kinds: { light: { model: "a", learned: "z" }, medium: { learned: "z" }, heavy: { model: "z", learned: "q" } }, tiers: {}, reviewer: {}, profiles: [] }));
    const next = kindStates(readRouting({ kinds: { light: { model: "a" }, medium: { locked: true }, heavy: { model: "q" } }, tiers: {}, reviewer: {}, profiles: [] }));
    const merged = keepLearned(before, next);
    expect([merged.light.learned, merged.medium.learned, merged.heavy.learned]).toEqual(["z", null, null]);
  });
});

describe("row patches work on ids of the explicit chain", () => {
  const ab = state({ model: "A", fallbacks: ["B"] });
  it.each([
    ["a new model keeps the old chain behind it", ab, "C", { model: "C", fallbacks: ["A", "B"] }],
    ["a fallback picked leaves its old place", ab, "B", { model: "B", fallbacks: ["A"] }],
    ["while learning runs another model the pick locks the row", state({ model: "A", fallbacks: ["B"], learned: "L" }), "C", { model: "C", fallbacks: ["A", "B"], locked: true }],
  ])("pick: %s", (_, s, id, patch) => {
    expect(pickPatch(s, id)).toEqual(patch);
  });

  const abc = state({ model: "A", fallbacks: ["B", "C"], learned: "C" });
  it.each([
    ["the second fallback moves up, even when learned stands first in the shown list", () => movePatch(abc, "C", -1), { fallbacks: ["C", "B"] }],
    ["nothing passes the user's own model", () => movePatch(abc, "B", -1), null],
    ["the last does not move later", () => movePatch(abc, "C", 1), null],
    ["the first fallback moves later", () => movePatch(abc, "B", 1), { fallbacks: ["C", "B"] }],
    ["removing the only fallback leaves none", () => removePatch(ab, "B"), { fallbacks: [] }],
    ["removing by id, not by shown place", () => removePatch(abc, "B"), { fallbacks: ["C"] }],
    ["the user's own model is not removed", () => removePatch(abc, "A"), null],
    ["adding appends", () => addPatch(ab, "D"), { fallbacks: ["B", "D"] }],
  ])("%s", (_, run, patch) => {
    expect(run()).toEqual(patch);
  });
});

describe("choices and why they can't run", () => {
  it.each([
    ["gpt-9-mini", "GPT-9-mini"],
    ["GPT-5", "GPT-5"],
    ["alpha-beta-4-5", "Alpha Beta 4 5"],
    [null, "the CLI's default model"],
  ])("model %s is labelled %s", (model, label) => {
    expect(modelLabel(model)).toBe(label);
  });

  it.each([
    ["developer-codex", "Codex is signed out"],
    ["developer-gemini", "Antigravity isn't connected"],
    ["developer-fable", "Blocked by Acme."],
    ["careful-dev", "1 problem"],
    ["developer", null],
  ])("%s: %s", (name, why) => {
    expect(reasonOf(profiles.find((p) => p.name === name)!, profiles)).toBe(why);
  });

  it("signed out for one profile while the provider runs others", () => {
    const two: Profile[] = [{ name: "developer-x", provider: "codex", installed: true, signed_in: false }, { name: "developer-y", provider: "codex", ...ready }];
    expect(reasonOf(two[0], two)).toBe("Codex is signed out for it");
  });

  it("speed follows the name before the cost", () => {
    expect([speedOf({ name: "developer-fable", cost_tier: "low" }), speedOf({ name: "x", cost_tier: "low" }), speedOf({ name: "x", cost_tier: "high" }), speedOf({ name: "x" })]).toEqual(["slowest", "fast", "slower", "steady"]);
  });

  it("an unknown id is a blocked custom choice", () => {
    expect(choice("ghost")).toMatchObject({ label: "ghost", custom: true, ok: false, why: "no such agent here" });
  });

  it.each([
    ["supervisor", ["developer", "developer-codex", "developer-heavy", "developer-gemini", "careful-dev"]],
    ["reviewer", ["reviewer", "careful-dev"]],
  ] as const)("the %s row offers its role's profiles and custom agents, never a hidden role or a refused one", (kind, names) => {
    expect(offeredFor(kind, profiles).map((p) => p.name)).toEqual(names);
  });

  it("a list leaves out what no fix here makes runnable", () => {
    const missing = missingProviders(profiles);
    expect(missing).toEqual(["codex", "antigravity"]);
    const shown = listed(offeredFor("medium", profiles).map((p) => choice(p.name)), ["developer-heavy"], missing);
    expect(shown.map((c) => c.id)).toEqual(["developer", "careful-dev"]);
    // signed out for this profile alone: a sign-in here fixes it, so it stays offered
    expect(listed([choice("developer-codex")], [], ["antigravity"]).map((c) => c.id)).toEqual(["developer-codex"]);
  });
});

describe("row notice", () => {
  it.each([
    ["a blocked primary with a runnable fallback", state({ model: "developer-codex", fallbacks: ["developer"] }), { kind: "fallback", text: "GPT-9-mini can't run: Codex is signed out. Sonnet 4 5 runs it until then.", connect: "codex" }],
    ["nothing runnable", state({ model: "developer-gemini" }), { kind: "nothing", text: "Nothing here can run this now: Gemini 3 can't (Antigravity isn't connected). This work waits.", connect: "antigravity" }],
    ["no chain at all", state({}), { kind: "nothing", text: "Nothing here can run this now. This work waits.", connect: null }],
    ["a learned model", state({ model: "developer", learned: "developer-heavy" }), { kind: "learned", text: "velmora learned Opus 4 1 does better here", connect: null }],
    ["a runnable primary", state({ model: "developer" }), null],
  ])("%s", (_, s, notice) => {
    expect(rowNotice(s, choice)).toEqual(notice);
  });
});

describe("custom agent builder", () => {
  const taken = profiles.map((p) => p.name);
  const agent = { ...newAgent("medium"), provider: "claude", model: "sonnet-4-5" };
  it.each([
    ["  My Agent! ", "my-agent", null],
    ["!!!", "", "Give it a name."],
    ["developer", "developer", "There's already an agent called developer."],
    ["--Dev__2--", "dev-2", null],
  ])("%j", (name, slug, message) => {
    expect(slugOf(name)).toBe(slug);
    expect(validateAgent({ ...agent, name }, taken)).toBe(message);
  });

  it("asks for a model before anything else but the name", () => {
    expect(validateAgent({ ...agent, name: "developer", model: null }, taken)).toBe("Pick a model.");
  });

  it("a provider's models come from its developer profiles, each once", () => {
    expect(modelsOf("claude", profiles).map((p) => p.name)).toEqual(["developer", "developer-heavy"]);
  });
});
