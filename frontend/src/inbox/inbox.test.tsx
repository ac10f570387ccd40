import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { DaemonClient } from "../engine/client";
import { createStore, initialAppState, reduceApp, SessionsProvider, StoreContext, type AppStore } from "../store";
import { InboxScreen } from "./InboxScreen";
import { inboxItemKey, itemHeadline, itemProvider, promptText, type InboxItem } from "./items";

const REPO = { repo_root: "/srv/app", name: "app" };
const WORKSPACES = [
  {
    id: "app/main",
    branch: "main",
    agents: [
      { id: "root-1", parent_id: null, provider: "claude" },
      { id: "w-1", parent_id: "root-1", profile: "builder", provider: "codex" },
    ],
  },
  { id: "app/fix-login", branch: "fix-login", agents: [{ id: "w-2", parent_id: "root-1", provider: "claude" }] },
];

// The engine as the screen reaches it: repositories, sessions, held asks and inbox answers, recorded.
function engine(asks: unknown[] = [], session = { id: "root-1", name: "Checkout rework", goal: "rework checkout" }) {
  const posted: { path: string; body: unknown }[] = [];
  let release: (() => void) | null = null;
  const client = new DaemonClient({
    baseUrl: "http://engine",
    token: "t",
    fetch: async (input, init) => {
      const url = new URL(String(input));
      const answer = (body: unknown) => new Response(JSON.stringify(body), { status: 200 });
      if (url.pathname === "/v1/repos") return answer([REPO]);
      if (url.pathname === "/v1/sessions") return answer([session]);
      if (url.pathname === "/v1/permissions/asks") return answer(asks);
      if (url.pathname.startsWith("/v1/inbox/")) {
        posted.push({ path: url.pathname, body: JSON.parse(String(init?.body)) });
        await new Promise<void>((r) => (release = r));
        return answer({});
      }
      return new Response(JSON.stringify({ error: { code: "not_found", message: "no" } }), { status: 404 });
    },
  });
  return { client, posted, release: () => release?.() };
}

function show(client: DaemonClient, inbox: InboxItem[] | null, props: { session?: string | null; refresh?: () => Promise<unknown> } = {}) {
  const store: AppStore = createStore(reduceApp, initialAppState);
  if (inbox) store.dispatch({ type: "snapshot", workspaces: WORKSPACES, inbox });
  const refresh = vi.fn(props.refresh ?? (() => Promise.resolve()));
  render(
    <StoreContext.Provider value={store}>
      <SessionsProvider client={client}>
        <InboxScreen
          client={client}
          refresh={refresh}
          onOpen={() => {}}
          session={props.session ?? null}
          onShowAll={() => {}}
          onOpenRule={() => {}}
          openUrl={async () => {}}
        />
      </SessionsProvider>
    </StoreContext.Provider>,
  );
  return { store, refresh };
}

const lede = () => document.querySelector(".page-lede")?.textContent;

const ask = {
  key: "g1",
  title: "Allow running npm test?",
  kind: "bash",
  repo: "/srv/app",
  items: [{ agent_id: "w-1", request_id: "req-9", exact: "npm test", waiting_since: Date.now() / 1000, root_id: "root-1" }],
  scopes: [{ value: "exact", pattern: "npm test", label: "This command only · npm test", level: null }],
  general: { value: "exact", pattern: "npm test", label: "This command only · npm test", level: null },
  limits: null,
  modes: ["deny", "once"],
  rule: null,
  blocked: false,
};

describe("inbox queue", () => {
  it("groups a session's items apart from an org notice and counts them", async () => {
    const { client } = engine();
    show(client, [
      { kind: "question", agent_id: "w-1", workspace_id: "app/main", reason: "which db?" },
      { kind: "org_notice", notice_id: "n1", reason: "Quarterly audit", detail: "security team" },
      { kind: "plan", agent_id: "w-2", workspace_id: "app/fix-login", reason: "plan", detail: "1. do\n2. test" },
      { kind: "review", agent_id: "root-1", workspace_id: "app/main", reason: "to review" },
    ]);
    await waitFor(() => expect(screen.getByRole("region", { name: "Checkout rework" })).toBeTruthy());
    const sections = [...document.querySelectorAll(".inbox-group")].map((s) => s.getAttribute("aria-label"));
    expect(sections).toEqual(["Checkout rework", "Your org"]);
    const session = screen.getByRole("region", { name: "Checkout rework" });
    expect(within(session).getAllByRole("article").map((a) => a.getAttribute("aria-label"))).toEqual([
      "Question",
      "Plan to approve",
      "Branch to review",
    ]);
    expect(within(session).getByText("root-1 · app")).toBeTruthy();
    expect(lede()).toBe(
      "4 waiting across 1 session. Every card goes to its session; permissions velmora holds are answered here, the rest in the agent's terminal.",
    );
  });

  it("shows a request held by the engine once, as an ask, and counts no session for it", async () => {
    const { client } = engine([ask]);
    show(client, [
      {
        kind: "permission",
        agent_id: "w-1",
        workspace_id: "app/main",
        reason: "wants npm",
        permission: { request_id: "req-9", via: "hook", target: "npm test", tool: "Bash", choices: [{ choice: "deny", label: "Deny" }] },
      },
    ]);
    await waitFor(() => expect(screen.getByRole("region", { name: "Permissions waiting" })).toBeTruthy());
    expect(screen.queryByRole("article", { name: /permission$/ })).toBeNull();
    expect(lede()).toMatch(/^1 waiting across 0 sessions\./);
  });

  it("reads Loading… before the first sync and All clear once synced with nothing waiting", async () => {
    const { client } = engine();
    const { store } = show(client, null);
    expect(screen.getByRole("status").textContent).toBe("Loading…");
    act(() => store.dispatch({ type: "snapshot", workspaces: [], inbox: [] }));
    expect(lede()).toBe("Nothing waits on you.");
    expect(screen.getByText("All clear")).toBeTruthy();
    expect(screen.queryByText("Loading…")).toBeNull();
  });

  it("limited to a session without a name, goes by its goal and offers every session", async () => {
    const { client } = engine([], { id: "root-1", name: "", goal: "rework checkout" });
    show(
      client,
      [
        { kind: "question", agent_id: "w-1", workspace_id: "app/main", reason: "?" },
        { kind: "org_notice", notice_id: "n1", reason: "Audit" },
      ],
      { session: "root-1" },
    );
    await waitFor(() => expect(screen.getByText("Only rework checkout")).toBeTruthy());
    expect(screen.getByRole("button", { name: "Show every session (2)" })).toBeTruthy();
    expect(lede()).toMatch(/^1 waiting across 1 session \(only rework checkout\)\./);
  });
});

describe("answering items", () => {
  const plan: InboxItem = { kind: "plan", agent_id: "w-2", workspace_id: "app/fix-login", reason: "plan", detail: "1. do it" };

  it("sends one answer for two quick clicks and hides the card before the refetch", async () => {
    const { client, posted, release } = engine();
    const { refresh } = show(client, [plan]);
    const approve = await screen.findByRole("button", { name: "Approve" });
    fireEvent.click(approve);
    fireEvent.click(approve);
    await waitFor(() => expect(posted.length).toBe(1));
    expect(posted[0]).toEqual({ path: "/v1/inbox/w-2/approve", body: { feedback: "" } });
    act(() => release());
    await waitFor(() => expect(screen.queryByRole("article", { name: "Plan to approve" })).toBeNull());
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it("answers nothing for an item that changed while the user decided", async () => {
    const { client, posted } = engine();
    const { store } = show(client, [plan]);
    const approve = await screen.findByRole("button", { name: "Approve" });
    // The store moves on without the card having drawn the new text yet: the click still carries the old item.
    store.getState().inbox.splice(0, 1, { ...plan, reason: "plan, revised" });
    fireEvent.click(approve);
    expect(await screen.findByText("This changed while you decided; have another look.")).toBeTruthy();
    expect(posted).toEqual([]);
  });

  it("shows a prompt that belongs to the agent's own window without buttons", async () => {
    const { client } = engine();
    show(client, [
      {
        kind: "permission",
        agent_id: "w-1",
        workspace_id: "app/main",
        reason: "prompt",
        permission: {
          request_id: "r1",
          wording: "╭───╮\nDo you want to run this?\n$ rm -rf build\n╰───╯",
          terminal: "Claude Code asks in its terminal",
          choices: [{ choice: "allow_once", label: "Yes" }],
        },
      },
    ]);
    const card = await screen.findByRole("article", { name: "builder permission" });
    expect(within(card).getByText("Answer in the agent’s window")).toBeTruthy();
    expect(within(card).getByText("rm -rf build")).toBeTruthy();
    expect(within(card).queryByRole("button", { name: /Allow|Deny/ })).toBeNull();
  });
});

describe("a permission prompt the page can answer", () => {
  const item: InboxItem = {
    kind: "permission",
    agent_id: "w-1",
    workspace_id: "app/main",
    reason: "",
    permission: {
      request_id: "r7",
      digest: "d1",
      target: "npm publish",
      tool: "Bash",
      choices: [
        { choice: "allow_always", label: "Always allow npm publish", rule: "Bash(npm publish)" },
        { choice: "deny", label: "No", rule: null },
        { choice: "allow_session", label: "Allow for this session", rule: null },
        { choice: "allow_once", label: "Yes, once", rule: "just this one" },
      ],
    },
  };

  it("maps its choices onto Deny, Allow once and the Allow menu, and answers with the chosen one", async () => {
    const { client, posted, release } = engine();
    show(client, [item]);
    const card = await screen.findByRole("article", { name: "builder permission" });
    expect(within(card).getByText("Held by velmora")).toBeTruthy();
    expect(within(card).getByRole("button", { name: "Allow once" }).getAttribute("title")).toBe("just this one");
    fireEvent.click(within(card).getByRole("button", { name: "More ways to allow" }));
    const entries = within(card).getAllByRole("menuitem").map((b) => b.textContent);
    expect(entries).toEqual(["Always allow npm publishBash(npm publish)", "Allow for this sessionAnswered at once"]);
    fireEvent.click(within(card).getByRole("button", { name: "Allow" }));
    await waitFor(() => expect(posted.length).toBe(1));
    expect(posted[0]).toEqual({ path: "/v1/inbox/w-1/permission", body: { request: "r7", digest: "d1", choice: "allow_session" } });
    act(() => release());
  });

  it("shows a failed answer on its card and lets it be tried again", async () => {
    const client = new DaemonClient({
      baseUrl: "http://engine",
      token: "t",
      fetch: async (input) => {
        const path = new URL(String(input)).pathname;
        if (path.startsWith("/v1/inbox/")) {
          return new Response(JSON.stringify({ error: { code: "conflict", message: "the request was already answered" } }), { status: 409 });
        }
        return new Response(JSON.stringify(path === "/v1/repos" ? [REPO] : []), { status: 200 });
      },
    });
    show(client, [item]);
    const card = await screen.findByRole("article", { name: "builder permission" });
    fireEvent.click(within(card).getByRole("button", { name: "Deny" }));
    expect((await within(card).findByRole("alert")).textContent).toBe("the request was already answered");
    expect(within(card).getByRole("button", { name: "Deny" }).hasAttribute("disabled")).toBe(false);
  });
});

describe("item wording", () => {
  it.each<[InboxItem, string]>([
    [{ kind: "proposed_checks", detail: "npm test\n\n  \nnpm run lint" }, "Proposes 2 check commands for the repo (below)"],
    [{ kind: "proposed_checks", detail: "npm test" }, "Proposes a check command for the repo (below)"],
    [{ kind: "review", reason: "to review" }, "Branch ready to review"],
    [{ kind: "review", reason: "merged" }, "Branch merged"],
    [{ kind: "credentials", detail: "agy needs you", action: { path: "/v1/providers/codex/login" } }, "Codex needs a sign-in"],
    [{ kind: "credentials", detail: "  agy token expired" }, "Gemini (Antigravity) needs a sign-in"],
    [{ kind: "credentials", agent_id: "w-1" }, "Claude needs a sign-in"],
    [{ kind: "permission", permission: { target: "git push", tool: "Bash" } }, "Asks to run Bash: git push"],
    [{ kind: "permission", permission: { target: "git push" } }, "Asks to run git push"],
    [{ kind: "permission", detail: "  may I?  " }, "may I?"],
    [{ kind: "permission" }, "Asks your permission"],
    [{ kind: "merge_failed", reason: "conflict in a.ts" }, "conflict in a.ts"],
    [{ kind: "brand_new", reason: "something new" }, "something new"],
  ])("%j reads %s", (item, headline) => expect(itemHeadline(item)).toBe(headline));

  it("takes a sign-in's provider from its path, its detail, its agent, else Claude", () => {
    expect(itemProvider({ action: { path: "/providers/opencode/login" }, detail: "codex" })).toBe("opencode");
    expect(itemProvider({ action: { path: "/v1/providers/unknown/login" }, detail: "codex now" })).toBe("codex");
    expect(itemProvider({ detail: "nothing known" }, "codex")).toBe("codex");
    expect(itemProvider({ detail: "" }, "shell")).toBe("claude");
  });

  it("finds the prompt's first real line and command", () => {
    const item: InboxItem = { kind: "permission", permission: { wording: "╭─╮\n│ x\n  Run this?\n$ make   \n╰─╯" } };
    expect(promptText(item, false)).toMatchObject({ lead: "Run this?", code: "make", firstLine: "Run this?" });
    expect(promptText(item, true)).toMatchObject({ lead: null, code: null });
  });

  it("keys items by kind, action id and workspace", () => {
    expect(inboxItemKey({ kind: "org_notice", notice_id: "n1", agent_id: "a" })).toBe("org_notice:n1:");
    expect(inboxItemKey({ kind: "setup", fix: "codex_hook_trust", agent_id: "a", workspace_id: "w" })).toBe("setup:codex_hook_trust:w");
    expect(inboxItemKey({ kind: "plan", agent_id: "a", workspace_id: "w" })).toBe("plan:a:w");
  });
});
