import { describe, expect, it } from "vitest";
import {
  afterLoad,
  editBlock,
  editErrorText,
  inConflict,
  isStale,
  parseHunks,
  parseNewSide,
  spliceHunk,
  summarize,
  type Draft,
  type FileSummary,
} from "./model";
import { DaemonError } from "../engine";

describe("hunk headers", () => {
  it.each([
    ["@@ -10 +12 @@", 12, 1],
    ["@@ -10,3 +12,4 @@ fn main()", 12, 4],
    ["@@ -5,2 +4,0 @@", 4, 0],
    ["@@ -1,2 @@", 1, 0],
  ])("%s gives start %i and count %i", (header, start, count) => {
    expect(parseNewSide(header)).toEqual({ newStart: start, newCount: count });
  });

  it("splits a file's lines into hunks whose new side leaves out removed lines and no-newline notes", () => {
    const lines = ["@@ -1,2 +1,2 @@", " keep", "-old", "+new", "\\ No newline at end of file", "@@ -9 +9 @@", "+tail"];
    const hunks = parseHunks(lines);
    expect(hunks.map((h) => [h.start, h.end, h.newLines])).toEqual([
      [0, 5, ["keep", "new"]],
      [5, 7, ["tail"]],
    ]);
  });
});

describe("file summaries", () => {
  it.each([
    ["A", "added"],
    ["D", "deleted"],
    ["R100", "renamed"],
    ["M", "modified"],
    ["T", "modified"],
  ])("status %s reads as %s", (status, expected) => {
    expect(summarize({ path: "a", status }).status).toBe(expected);
  });

  it("counts added and removed lines across hunks and drops trailing blank lines", () => {
    const s = summarize({ path: "a", status: "M", hunks: [{ text: "@@ -1 +1,2 @@\n-x\n+y\n+z\n\n" }, { text: "@@ -8 +9 @@\n+w\n" }] });
    expect([s.added, s.removed, s.lines.at(-1)]).toEqual([3, 1, "+w"]);
  });
});

describe("splicing an edited hunk into the file", () => {
  const file = "one\ntwo\nthree\nfour\n";
  it.each([
    ["the middle", 2, 2, "TWO\nTHREE\nextra", "one\nTWO\nTHREE\nextra\nfour\n"],
    ["the start", 1, 1, "ONE", "ONE\ntwo\nthree\nfour\n"],
    ["the end, keeping the final newline", 4, 1, "FOUR", "one\ntwo\nthree\nFOUR\n"],
    ["a pure deletion: after line N", 2, 0, "added", "one\ntwo\nadded\nthree\nfour\n"],
    ["a pure deletion at the top", 0, 0, "added", "added\none\ntwo\nthree\nfour\n"],
    ["an emptied hunk", 2, 2, "", "one\nfour\n"],
  ])("in %s", (_, start, count, text, expected) => {
    expect(spliceHunk(file, start, count, text)).toBe(expected);
  });

  it("leaves a file without a final newline without one", () => {
    expect(spliceHunk("a\nb", 2, 1, "B")).toBe("a\nB");
  });
});

describe("stale files", () => {
  const summary = (hunk: string): FileSummary => summarize({ path: "f", status: "M", hunks: [{ text: hunk }] });
  const check = (hunk: string, content: string) => {
    const s = summary(hunk);
    return isStale(s, parseHunks(s.lines), { content, base: "b1" });
  };
  it.each([
    ["equal", "@@ -1,2 +1,2 @@\n a\n-b\n+B", "a\nB\nc\n", false],
    ["shifted by a line above", "@@ -1,2 +1,2 @@\n a\n-b\n+B", "new\na\nB\nc\n", true],
    ["running past the end", "@@ -3,1 +3,2 @@\n c\n+d", "a\nb\nc\n", true],
    ["a final newline ignored", "@@ -1,1 +1,2 @@\n a\n+b", "a\nb", false],
    ["a pure deletion still at its place", "@@ -2,1 +1,0 @@\n-b", "a\nc\n", false],
  ])("%s", (_, hunk, content, stale) => {
    expect(check(hunk, content)).toBe(stale);
  });

  it("never calls an unpinned, deleted or binary file stale", () => {
    const s = summary("@@ -1 +1 @@\n+x");
    const h = parseHunks(s.lines);
    expect(isStale(s, h, undefined)).toBe(false);
    expect(isStale(s, h, null)).toBe(false);
    expect(isStale({ ...s, status: "deleted" }, h, { content: "y", base: "b" })).toBe(false);
    expect(isStale({ ...s, binary: true }, h, { content: "y", base: "b" })).toBe(false);
  });
});

describe("why an edit cannot start", () => {
  const base: FileSummary = { path: "f", oldPath: null, status: "modified", lines: [], added: 0, removed: 0, binary: false };
  const gate = { supervisor: null, summary: base, pinned: "ok" as const, stale: false, hasDraft: false };
  it.each([
    ["all clear", {}, null],
    ["an unreadable file", { pinned: "failed" as const }, "the file can't be read"],
    ["busy supervisor before an unreadable file", { pinned: "failed" as const, supervisor: "supervisor busy" as const }, "supervisor busy"],
    ["busy supervisor only", { supervisor: "supervisor busy" as const }, "supervisor busy"],
    ["draft before supervisor", { hasDraft: true, supervisor: "supervisor not running" as const }, "finish or discard the edit under way first"],
    ["stale before draft", { stale: true, hasDraft: true }, "the file changed since the diff was read"],
    ["binary before stale", { summary: { ...base, binary: true }, stale: true }, "a binary file"],
    ["deleted before binary", { summary: { ...base, binary: true, status: "deleted" as const } }, "the file is deleted"],
  ])("%s", (_, change, reason) => {
    expect(editBlock({ ...gate, ...change })).toBe(reason);
  });
});

describe("drafts in conflict and edit errors", () => {
  const draft: Draft = { mode: "hunk", text: "x", base: "b1", header: "@@", newStart: 1, newCount: 1, snapshot: [], conflict: false };
  it.each([
    ["same base", { content: "", base: "b1" }, false],
    ["another base", { content: "", base: "b2" }, true],
    ["unreadable file", null, true],
  ])("%s", (_, pin, conflict) => {
    expect(inConflict(draft, pin)).toBe(conflict);
  });

  it.each([
    [new DaemonError("stale", "the file changed", 409), "Stale: the file changed"],
    [new DaemonError("busy", "the agent is writing", 409), "Busy: the agent is writing"],
    [new DaemonError("bad_request", "no such path", 400), "no such path"],
  ])("%s reads %s", (e, text) => {
    expect(editErrorText(e)).toBe(text);
  });
});

describe("automatic reloads while the engine is re-checking", () => {
  it("waits 400, 800 and 1,200 ms, then stops; a clean load starts over", () => {
    const delays: (number | null)[] = [];
    let retries = 0;
    for (let i = 0; i < 4; i++) {
      const next = afterLoad(retries, false);
      retries = next.retries;
      delays.push(next.delay);
    }
    expect(delays).toEqual([400, 800, 1200, null]);
    expect(afterLoad(retries, true)).toEqual({ retries: 0, delay: null });
    expect(afterLoad(0, false).delay).toBe(400);
  });
});
