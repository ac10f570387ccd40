import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { createStore, initialAppState, reduceApp, StoreContext, type AppStore } from "../store";
import { testEngine } from "../providers/testEngine";
import type { Readiness } from "../goal/model";
import { ReviewSheet } from "./ReviewSheet";

let store: AppStore;
beforeEach(() => {
  store = createStore(reduceApp, initialAppState);
  store.dispatch({ type: "snapshot", workspaces: [{ id: "w", agents: [{ id: "s1", status: "idle" }] }], inbox: [] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const settle = () => act(async () => {});
const FILE = "one\ntwo\nthree\nfour\n";
const DIFF = {
  branch: "velmora/fix",
  base: "main",
  files: [{ path: "src/a.ts", status: "M", hunks: [{ text: "@@ -2,1 +2,2 @@\n-2\n+two\n+three\n" }] }],
};

function engine(diff: () => { status: number; body?: unknown } = () => ({ status: 200, body: DIFF })) {
  const e = testEngine();
  e.on("GET /v1/sessions/s1/diff", diff);
  e.on("GET /v1/sessions/s1/file", () => ({ status: 200, body: { content: FILE, base: "b1" } }));
  e.on("GET /v1/config", () => ({ status: 200, body: { repo: { auto_pr: false } } }));
  e.on("PUT /v1/sessions/s1/file", () => ({ status: 200, body: {} }));
  return e;
}

function sheet(e: ReturnType<typeof testEngine>, readiness: Readiness = { state: "ready", reasons: [], pr: null }) {
  const ui = (r: Readiness): ReactNode => (
    <StoreContext.Provider value={store}>
      <ReviewSheet client={e.client} root="s1" repo="/srv/app" readiness={r} onClose={() => {}} openUrl={async () => {}} />
    </StoreContext.Provider>
  );
  const view = render(ui(readiness));
  return { rerender: (r: Readiness) => view.rerender(ui(r)) };
}

async function editHunk(text: string) {
  await screen.findByText("@@ -2,1 +2,2 @@");
  await settle();
  fireEvent.click(screen.getByText("@@ -2,1 +2,2 @@"));
  const box = await screen.findByRole("textbox", { name: /Edit the new side/ });
  fireEvent.change(box, { target: { value: text } });
  return box;
}

describe("saving a hunk edit", () => {
  it("splices the edit into the file as re-read and writes it with the pinned base", async () => {
    const e = engine();
    sheet(e);
    const box = await editHunk("TWO\nTHREE");
    fireEvent.keyDown(box, { key: "s", ctrlKey: true });
    await settle();
    expect(e.named("PUT /v1/sessions/s1/file").map((r) => r.body)).toEqual([{ path: "src/a.ts", content: "one\nTWO\nTHREE\nfour\n", base: "b1" }]);
  });

  it.each([
    ["the base moved", { content: FILE, base: "b2" }],
    ["the lines moved", { content: "zero\none\ntwo\nthree\nfour\n", base: "b1" }],
  ])("writes nothing and keeps the edit when %s", async (_, now) => {
    const e = engine();
    sheet(e);
    const box = await editHunk("mine");
    e.on("GET /v1/sessions/s1/file", () => ({ status: 200, body: now }));
    fireEvent.keyDown(box, { key: "s", metaKey: true });
    await screen.findByText("Changed since you started editing");
    expect(e.named("PUT /v1/sessions/s1/file")).toEqual([]);
    expect((screen.getByRole("textbox", { name: /Edit the new side/ }) as HTMLTextAreaElement).value).toBe("mine");
    expect(screen.getByRole("button", { name: "Copy my edit" })).toBeTruthy();
  });

  it.each([
    ["stale", "the file changed", "Changed since you started editing"],
    ["busy", "the agent is writing", "Busy: the agent is writing"],
  ])("an engine refusal with code %s keeps the draft and says so", async (code, message, shown) => {
    const e = engine();
    e.on("PUT /v1/sessions/s1/file", () => ({ status: 409, body: { error: { code, message } } }));
    sheet(e);
    const box = await editHunk("mine");
    fireEvent.keyDown(box, { key: "s", ctrlKey: true });
    await screen.findByText(shown);
    expect((screen.getByRole("textbox", { name: /Edit the new side/ }) as HTMLTextAreaElement).value).toBe("mine");
  });
});

it("a new file with a blank path is refused before anything is written", async () => {
  const e = engine();
  sheet(e);
  fireEvent.click(await screen.findByRole("button", { name: "+ New file…" }));
  fireEvent.change(screen.getByRole("textbox", { name: "New file content" }), { target: { value: "hello" } });
  fireEvent.keyDown(screen.getByRole("textbox", { name: "New file content" }), { key: "s", ctrlKey: true });
  await screen.findByText("Name the file first.");
  expect(e.named("PUT /v1/sessions/s1/file")).toEqual([]);
  expect((screen.getByRole("textbox", { name: "New file content" }) as HTMLTextAreaElement).value).toBe("hello");
});

describe("re-checking", () => {
  const notReady = () => ({ status: 409, body: { error: { code: "not_ready", message: "a check failed" }, reasons: ["a check failed"] } });

  it("retries a not-ready diff three times while ready, then waits; readiness turning ready reloads at once", async () => {
    vi.useFakeTimers();
    const e = engine(notReady);
    const { rerender } = sheet(e);
    await act(async () => {});
    for (const ms of [400, 800, 1200, 5000]) {
      await act(async () => {
        vi.advanceTimersByTime(ms);
      });
    }
    expect(e.named("GET /v1/sessions/s1/diff")).toHaveLength(4);
    expect(screen.getByText("a check failed")).toBeTruthy();

    rerender({ state: "not_ready", reasons: ["milestone 2 regressed"], pr: null });
    expect(screen.getByText(/velmora is re-checking the session: a check failed\. Nothing here is lost\./)).toBeTruthy();
    e.on("GET /v1/sessions/s1/diff", () => ({ status: 200, body: DIFF }));
    rerender({ state: "ready", reasons: [], pr: null });
    await act(async () => {});
    expect(e.named("GET /v1/sessions/s1/diff")).toHaveLength(5);
    expect(screen.getByText("velmora/fix → main", { exact: false })).toBeTruthy();
  });
});

it("a busy supervisor turns editing off and no hunk edit starts", async () => {
  store.dispatch({ type: "snapshot", workspaces: [{ id: "w", agents: [{ id: "s1", status: "processing" }] }], inbox: [] });
  const e = engine();
  sheet(e);
  await screen.findByText("✎ editing off · supervisor busy");
  await settle();
  fireEvent.click(screen.getByText("@@ -2,1 +2,2 @@"));
  expect(screen.queryByRole("textbox")).toBeNull();
});

it("an edit whose file left the diff stays listed as not in the diff anymore, with its text", async () => {
  const e = engine();
  const { rerender } = sheet(e);
  await editHunk("kept");
  e.on("GET /v1/sessions/s1/diff", () => ({ status: 200, body: { ...DIFF, files: [] } }));
  // the engine re-judging the session reloads the diff
  rerender({ state: "not_ready", reasons: [], pr: null });
  rerender({ state: "ready", reasons: [], pr: null });
  await screen.findByText("not in the diff anymore");
  expect(screen.getByText("·")).toBeTruthy();
  fireEvent.click(screen.getByText("not in the diff anymore"));
  await screen.findByText("not in the diff anymore · your edit is kept until you save or discard it");
  expect((screen.getByRole("textbox") as HTMLTextAreaElement).value).toBe("kept");
});

it("with auto_pr on, a pull request the engine opened is shown and opened from the footer", async () => {
  const e = engine();
  e.on("GET /v1/config", () => ({ status: 200, body: { repo: { auto_pr: true } } }));
  const opened: string[] = [];
  render(
    <StoreContext.Provider value={store}>
      <ReviewSheet
        client={e.client}
        root="s1"
        repo="/srv/app"
        readiness={{ state: "ready", reasons: [], pr: { url: "https://git.example.com/pulls/9" } }}
        onClose={() => {}}
        openUrl={async (u) => void opened.push(u)}
      />
    </StoreContext.Provider>,
  );
  await screen.findByText("✓ velmora opened the PR.");
  fireEvent.click(screen.getByRole("button", { name: "Open the PR ↗" }));
  expect(opened).toEqual(["https://git.example.com/pulls/9"]);
});

it.each([
  ["deleted at the pinned base", { status: 200, body: {} }, null],
  ["refused as stale", { status: 409, body: { error: { code: "stale", message: "the file changed" } } }, "Stale: the file changed"],
])("a file's ✕ is %s", async (_, answer, shown) => {
  const e = engine();
  e.on("DELETE /v1/sessions/s1/file", () => answer);
  sheet(e);
  const remove = await screen.findByRole("button", { name: "Delete src/a.ts from the branch" });
  await act(async () => {});
  expect((remove as HTMLButtonElement).disabled).toBe(false);
  fireEvent.click(remove);
  await settle();
  expect(e.named("DELETE /v1/sessions/s1/file").map((r) => r.body)).toEqual([{ path: "src/a.ts", base: "b1" }]);
  if (shown) expect(screen.getByRole("alert").textContent).toBe(shown);
  else expect(e.named("GET /v1/sessions/s1/diff")).toHaveLength(2);
});
