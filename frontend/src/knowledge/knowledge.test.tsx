import { act, fireEvent, screen } from "@testing-library/react";
import { DaemonError } from "../engine";
import { testEngine, type Asked } from "../providers/testEngine";
import { storeForEachTest } from "../store/testing";
import { KnowledgeScreen } from "./KnowledgeScreen";
import { agoText, conflictId, isStale, matchesDecision, readDecisions, recordBody, sourceName } from "./model";

const NOW = Date.parse("2026-03-01T12:00:00Z") / 1000;
const DAY = 86400;

beforeAll(() => vi.stubEnv("TZ", "UTC"));
afterAll(() => vi.unstubAllEnvs());
afterEach(() => vi.useRealTimers());
const { event, settle, render } = storeForEachTest();

describe("the page's own reading of the engine's knowledge", () => {
  it.each([
    ["a folder with a trailing slash", { kind: "folder", scope: "/home/ana/notes/" }, "notes"],
    ["a folder with several trailing slashes", { kind: "folder", scope: "~/Notes/design///" }, "design"],
    ["the root folder keeps its scope", { kind: "folder", scope: "/" }, "/"],
    ["a folder without a scope reads its kind", { kind: "folder", scope: null }, "folder"],
    ["another kind is named by its whole scope", { kind: "confluence", scope: "ENG/runbooks" }, "ENG/runbooks"],
    ["another kind without a scope", { kind: "web", scope: null }, "web"],
  ])("source name: %s", (_, source, name) => {
    expect(sourceName(source)).toBe(name);
  });

  it.each([
    ["updated 181 days ago is stale", NOW - 181 * DAY, true],
    ["updated 179 days ago is not", NOW - 179 * DAY, false],
    ["updated exactly 180 days ago is not", NOW - 180 * DAY, false],
    ["without a time is not", undefined, false],
  ])("a hit %s", (_, updatedAt, stale) => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(NOW * 1000);
    expect(isStale({ updated_at: updatedAt })).toBe(stale);
  });

  it.each([
    ["59 seconds", NOW - 59, "just now"],
    ["90 minutes", NOW - 90 * 60, "1h ago"],
    ["three days", NOW - 3 * DAY - 5, "3d ago"],
  ])("an age of %s reads %s", (_, at, text) => {
    expect(agoText(at, NOW)).toBe(text);
  });

  const conflict = (message: string, code = "conflict") => new DaemonError(code, message, 409);
  it.each([
    ["eight lower-case hex digits", conflict("storage is decided for these paths (abcdef01)"), "abcdef01"],
    ["upper-case digits", conflict("storage is decided (ABCDEF01)"), null],
    ["nine digits", conflict("storage is decided (abcdef012)"), null],
    ["seven digits", conflict("storage is decided (abcdef0)"), null],
    ["no parentheses", conflict("storage is decided: abcdef01"), null],
    ["another code", conflict("bad topic (abcdef01)", "bad_request"), null],
    ["not an engine error", new Error("(abcdef01)"), null],
  ])("a conflict id needs %s", (_, error, id) => {
    expect(conflictId(error)).toBe(id);
  });

  it("the record request trims its fields, leaves out an empty rationale and splits the paths at commas and line breaks", () => {
    const form = { topic: " storage ", decision: " Use SQLite. ", rationale: "   ", paths: "src/db/**, ,src/cache/**\r\n  docs/*.md\n" };
    expect(recordBody("/r", form)).toEqual({ repo: "/r", topic: "storage", decision: "Use SQLite.", paths: ["src/db/**", "src/cache/**", "docs/*.md"] });
    expect(recordBody("/r", { ...form, rationale: " fast ", paths: "" }, "abcdef01")).toEqual({
      repo: "/r",
      topic: "storage",
      decision: "Use SQLite.",
      rationale: "fast",
      paths: [],
      supersedes: "abcdef01",
    });
  });

  it("the decision filter looks at topic, body and rationale without regard to case, and copes without a rationale", () => {
    const [withWhy, without] = readDecisions([
      { id: "a", topic: "storage", body: "Use SQLite.", rationale: "One FILE to back up." },
      { id: "b", topic: "style", body: "Tabs for Go." },
      "not a decision",
    ]);
    expect(["file", "sqlite", "STORAGE", "  "].map((t) => matchesDecision(withWhy, t))).toEqual([true, true, true, true]);
    expect(["file", "go", "tabs for"].map((t) => matchesDecision(without, t))).toEqual([false, true, true]);
  });
});

// ---- the screen against an engine the test answers -----------------------------------------------------

const REPO = "/srv/app";

function mount(lists: { decisions?: unknown[]; sources?: unknown[] } = {}) {
  const engine = testEngine();
  engine.on("GET /v1/repos", () => ({ status: 200, body: [{ repo_root: REPO, name: "app" }] }));
  engine.on("GET /v1/sessions", () => ({ status: 200, body: [] }));
  engine.on("GET /v1/decisions", () => ({ status: 200, body: lists.decisions ?? [] }));
  engine.on("GET /v1/kb/sources", () => ({ status: 200, body: lists.sources ?? [] }));
  render(<KnowledgeScreen client={engine.client} />, engine.client);
  return engine;
}

const NOTES = { id: "k1", kind: "folder", scope: "/home/ana/notes/", docs: 4 };

describe("reloads on engine events", () => {
  it("a burst of events while a load runs costs one more load, not one per event", async () => {
    const engine = mount();
    await settle();
    const held: Asked[] = [];
    engine.on("GET /v1/decisions", (req) => void held.push(req));
    engine.on("GET /v1/kb/sources", (req) => void held.push(req));
    const before = engine.named("GET /v1/kb/sources").length;
    for (let i = 0; i < 5; i++) event("session.edited", {});
    await settle();
    expect(engine.named("GET /v1/kb/sources").length - before).toBe(1);

    engine.on("GET /v1/decisions", () => ({ status: 200, body: [] }));
    engine.on("GET /v1/kb/sources", () => ({ status: 200, body: [] }));
    act(() => held.forEach((req) => req.answer(200, [])));
    await settle();
    expect(engine.named("GET /v1/kb/sources").length - before).toBe(2);
  });
});

describe("source jobs", () => {
  it("a re-index whose end arrives before its answer is not left pending", async () => {
    const engine = mount({ sources: [NOTES] });
    await settle();
    let post: Asked | undefined;
    engine.on("POST /v1/kb/sources/k1/sync", (req) => void (post = req));
    fireEvent.click(await screen.findByRole("button", { name: "Re-index notes" }));
    await settle();
    event("job.done", { job: "j1" });
    act(() => post!.answer(200, { job: "j1" }));
    await settle();
    expect(screen.queryByText("Re-indexing notes…")).toBeNull();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "Re-index notes" }).disabled).toBe(false);
  });

  it.each([
    ["without a message", {}, "Re-indexing notes didn't finish: the engine gave no reason"],
    ["with a message", { error: { message: "the folder is gone" } }, "Re-indexing notes didn't finish: the folder is gone."],
  ])("a re-index that fails %s says so with its label", async (_, extra, text) => {
    const engine = mount({ sources: [NOTES] });
    await settle();
    engine.on("POST /v1/kb/sources/k1/sync", () => ({ status: 200, body: { job: "j2" } }));
    fireEvent.click(await screen.findByRole("button", { name: "Re-index notes" }));
    await settle();
    expect(screen.getByText("Re-indexing notes…")).toBeTruthy();
    expect(screen.getByText(/Indexing…/)).toBeTruthy();
    event("job.progress", { job: "j2", text: "reading" });
    event("job.failed", { job: "other" });
    expect(screen.getByText("Re-indexing notes…")).toBeTruthy();
    event("job.failed", { job: "j2", ...extra });
    expect(screen.queryByText("Re-indexing notes…")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe(text);
  });
});

describe("search", () => {
  it("typing quickly sends one search with the whole text 250 ms after the last key, and clearing hides the hits at once", async () => {
    const engine = mount({ decisions: [{ id: "a", topic: "storage", body: "Use SQLite.", status: "accepted" }] });
    await settle();
    vi.useFakeTimers();
    engine.on("GET /v1/kb/search", () => ({ status: 200, body: [{ chunk_id: "c1", title: "Runbook", text: "Back up the cache." }] }));
    const box = screen.getByRole("searchbox", { name: "Search knowledge" });
    fireEvent.change(box, { target: { value: "ca" } });
    act(() => vi.advanceTimersByTime(200));
    fireEvent.change(box, { target: { value: "cache " } });
    act(() => vi.advanceTimersByTime(249));
    expect(engine.named("GET /v1/kb/search")).toHaveLength(0);
    expect(screen.getByText("searching…")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(1));
    expect(engine.named("GET /v1/kb/search").map((r) => new URL(r.path, "http://x").searchParams.get("q"))).toEqual(["cache"]);
    expect(screen.getByText("the best passage, as agents get them")).toBeTruthy();
    expect(screen.getByText("0 of 1 match")).toBeTruthy();

    fireEvent.change(box, { target: { value: "" } });
    expect(screen.queryByText("In the documents")).toBeNull();
    expect(screen.getByText("1 in force")).toBeTruthy();
  });
});
