import { LAST_SESSION_KEY, defaultRoute, firstRoute, nextAsk, readLastSession, samePlace, saveLastSession } from "./route";
import { NO_ENGINE, STREAM_DROPPED, TOKEN_REFUSED, shownStatus } from "./engineStatus";
import type { EngineStatus } from "../engine";

const repos = [{ repo_root: "/r/a" }, { repo_root: "/r/b" }];
const sessions = {
  "/r/a": [
    { id: "s1", status: "paused" },
    { id: "s2", status: "failed" },
  ],
  "/r/b": [
    { id: "s3", status: "running" },
    { id: "s4", status: "idle" },
  ],
};

describe("first route", () => {
  it.each([
    ["the last session, even when paused", { root: "s1", repo: "/r/a" }, "s1", "/r/a"],
    ["the last session in its own repository", { root: "s4", repo: "/r/b" }, "s4", "/r/b"],
    ["the first going session when the last one is gone", { root: "gone", repo: "/r/a" }, "s3", "/r/b"],
    ["the first going session when the last one moved repository", { root: "s1", repo: "/r/b" }, "s3", "/r/b"],
    ["the first going session when nothing was kept", null, "s3", "/r/b"],
  ])("chooses %s", (_, last, root, repo) => {
    expect(firstRoute(repos, sessions, last)).toEqual({ screen: "session", root, repo, agent: root });
  });

  it("opens the new-session screen with no session, or only paused and failed ones", () => {
    expect(firstRoute([], {}, null)).toEqual(defaultRoute);
    expect(firstRoute(repos, { "/r/a": sessions["/r/a"] }, null)).toEqual({ screen: "new" });
  });
});

describe("last session in browser storage", () => {
  beforeEach(() => localStorage.clear());

  it("reads back what was saved", () => {
    saveLastSession({ root: "s1", repo: "/r/a" });
    expect(readLastSession()).toEqual({ root: "s1", repo: "/r/a" });
  });

  it.each([
    ["missing", null],
    ["not JSON", "{root"],
    ["a number for root", JSON.stringify({ root: 7, repo: "/r/a" })],
    ["no repo", JSON.stringify({ root: "s1" })],
    ["null", "null"],
    ["a list", "[]"],
  ])("counts a value that is %s as none", (_, stored) => {
    if (stored !== null) localStorage.setItem(LAST_SESSION_KEY, stored);
    expect(readLastSession()).toBeNull();
  });
});

describe("places and section requests", () => {
  it("asking twice for the same section gives two different values", () => {
    expect(nextAsk()).not.toBe(nextAsk());
  });

  it.each([
    [{ screen: "inbox" }, { screen: "inbox", session: "s1" }, true],
    [{ screen: "session", root: "s1", repo: "/a", agent: "s1" }, { screen: "session", root: "s1", repo: "/a", agent: "w2" }, true],
    [{ screen: "session", root: "s1", repo: "/a" }, { screen: "session", root: "s2", repo: "/a" }, false],
    [{ screen: "new" }, { screen: "inbox" }, false],
  ] as const)("%o and %o are the same place: %s", (a, b, same) => {
    expect(samePlace(a, b)).toBe(same);
  });
});

describe("engine status shown by the strip", () => {
  const meta = { api_version: "1.0", engine_version: "0.9", pid: 1, db_path: "", tmux: true, airgap: false };
  const ok: EngineStatus = { state: "ok", meta };
  const old: EngineStatus = { state: "upgrade-engine", meta };
  const down: EngineStatus = { state: "unreachable", message: NO_ENGINE };
  it.each([
    [ok, "open", ok],
    [ok, "connecting", ok],
    [ok, "idle", ok],
    [ok, "unauthorized", { state: "unreachable", message: TOKEN_REFUSED }],
    [ok, "closed", { state: "unreachable", message: STREAM_DROPPED }],
    [old, "closed", old],
    [old, "unauthorized", old],
    [down, "closed", down],
    [{ state: "connecting" }, "closed", { state: "connecting" }],
  ] as const)("%o with the stream %s shows %o", (checked, connection, shown) => {
    expect(shownStatus(checked, connection)).toEqual(shown);
  });
});
