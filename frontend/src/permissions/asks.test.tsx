import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { DaemonClient } from "../engine/client";
import { capabilityShortcut, decisionSummary, type AskGroup, type AskRequest } from "./asks";
import { HeldAsks } from "./HeldAsks";
import { scopeOptions } from "./targets";

// An engine that records what the page sends and answers every decision with `answer`.
function engine(answer: unknown = { mode: "once", resumed: [], stopped: [], skipped: [] }) {
  const sent: { method: string; path: string; body: unknown }[] = [];
  const client = new DaemonClient({
    baseUrl: "http://engine",
    token: "t",
    fetch: async (input, init) => {
      const url = new URL(String(input));
      sent.push({ method: init?.method ?? "GET", path: url.pathname, body: init?.body ? JSON.parse(String(init.body)) : null });
      return new Response(JSON.stringify(answer), { status: 200 });
    },
  });
  return { client, sent };
}

const now = Date.now() / 1000;
const request = (agent: string, id: string, exact: string, extra: Partial<AskRequest> = {}): AskRequest => ({
  agent_id: agent,
  request_id: id,
  exact,
  summary: `runs ${exact}`,
  waiting_since: now - 120,
  reason: "no rule covers it",
  root_id: "root-1",
  ...extra,
});

function group(key: string, items: AskRequest[], extra: Partial<AskGroup> = {}): AskGroup {
  const scopes = scopeOptions("bash", items[0].exact);
  return {
    key,
    title: `Allow running ${items[0].exact}?`,
    kind: "bash",
    repo: "/srv/app",
    items,
    scopes,
    general: scopes[1],
    limits: null,
    modes: ["deny", "once", "session", "timed", "forever"],
    rule: null,
    blocked: false,
    ...extra,
  };
}

describe("decision summaries", () => {
  const context = { what: "running npm test", duration: "2 hours" };
  const a = { exact: "npm test", agent_id: "a" };
  const b = { exact: "npm run lint", agent_id: "b" };
  it.each([
    [
      { mode: "always-deny", scope: { label: "Commands starting with npm test" }, stopped: [a, { ...a, exact: "npm test -w" }] },
      "Denied and saved: Commands starting with npm test. Matching requests stop without asking; edit or delete the deny in Saved actions. 2 requests stopped (1 worker).",
    ],
    [{ mode: "once", resumed: [] }, "Allowed once: . The next request like it asks again. 0 requests resumed."],
    [
      { mode: "once", resumed: [a, b] },
      "Allowed once: npm test, npm run lint. The next request like it asks again. 2 requests resumed (2 workers).",
    ],
    [
      { mode: "timed", scope: { label: "Any command" }, resumed: [a], skipped: [{ exact: "rm -rf x", why: "a deny rule" }, { exact: "y" }] },
      "Allowed for 2 hours: Any command. 1 request resumed (1 worker). 2 requests left waiting: rm -rf x (a deny rule), y.",
    ],
    [
      { mode: "forever", scope: { label: "This command only · npm test" }, resumed: [a] },
      "Always allowed: This command only · npm test. Kept in Saved actions until you delete it. 1 request resumed (1 worker).",
    ],
    [{ mode: "session", scope: { label: "S" } }, "Allowed for this session: S. 0 requests resumed."],
    [{ mode: "deny", stopped: [b] }, "Denied: running npm test. No decision saved. 1 request stopped (1 worker)."],
  ])("%j", (result, text) => expect(decisionSummary(result, context)).toBe(text));
});

describe("capability shortcut", () => {
  it.each([
    ["policy: the shell/install baseline is ask", {}, "Shell › Package installs"],
    ["the git/push-protected baseline is ask here", {}, "Git › Push to the default branch"],
    ["the mcp/brand-new baseline is ask", {}, "MCP › brand-new"],
    ["the disk/read baseline is ask", {}, null],
    ["the shell/install baseline is ask", { rule: "r1" }, null],
    ["the shell/install baseline is ask", { blocked: true }, null],
    ["the Shell/install baseline is ask", {}, null],
  ])("%s %j gives %s", (reason, extra, label) => {
    const g = group("g", [request("a", "1", "npm i", { reason })], extra);
    expect(capabilityShortcut(g)?.label ?? null).toBe(label);
  });
});

describe("held asks", () => {
  it("counts workers, requests and items across groups", () => {
    const { client } = engine();
    const groups = [group("g1", [request("a", "1", "npm test"), request("b", "2", "npm test -w")]), group("g2", [request("a", "3", "ls")])];
    render(<HeldAsks client={client} groups={groups} onDone={() => {}} />);
    expect(screen.getByRole("region", { name: "Permissions waiting" }).textContent).toContain("2 workers waiting · 3 requests in 2 items");
  });

  it("refuses a timed approval longer than the rule allows and sends nothing", async () => {
    const { client, sent } = engine();
    const g = group("g1", [request("a", "1", "npm test")], { limits: { life: "time", minutes: 15 } });
    render(<HeldAsks client={client} groups={[g]} onDone={() => {}} />);
    fireEvent.click(screen.getByRole("button", { name: "More ways to allow" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /For 15 minutes…/ }));
    expect(screen.getByText("Up to 15 minutes")).toBeTruthy();
    fireEvent.change(screen.getByRole("spinbutton", { name: "Approval duration" }), { target: { value: "20" } });
    fireEvent.click(screen.getByRole("button", { name: "Allow for 20 minutes" }));
    expect(screen.getByRole("alert").textContent).toBe("Your rule lets an approval last up to 15 minutes.");
    fireEvent.click(screen.getByRole("button", { name: "More ways to allow" }));
    fireEvent.change(screen.getByRole("spinbutton", { name: "Approval duration" }), { target: { value: "0" } });
    fireEvent.click(screen.getByRole("button", { name: "Allow for 0 minutes" }));
    expect(screen.getByRole("alert").textContent).toBe("Choose a valid positive duration.");
    expect(sent).toEqual([]);
  });

  it("sends a decision on the chosen scope and reports what it resumed", async () => {
    const answer = { mode: "session", scope: { label: "Commands starting with npm test" }, resumed: [{ exact: "npm test", agent_id: "a" }] };
    const { client, sent } = engine(answer);
    const done = vi.fn();
    const g = group("g1", [request("a", "1", "npm test"), request("a", "2", "npm test --watch")]);
    render(<HeldAsks client={client} groups={[g]} onDone={done} />);
    fireEvent.click(screen.getByRole("button", { name: "Narrow to this request" }));
    expect(screen.getByText(/This grant resumes 1 request of 2 \(1 worker\)\. Choose “Commands starting with npm test” to resume the other 1/)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Allow" }));
    fireEvent.click(screen.getByRole("button", { name: "Deny" }));
    await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    expect(sent).toEqual([
      { method: "POST", path: "/v1/permissions/asks/decide", body: { key: "g1", scope: "exact", mode: "session" } },
    ]);
    expect(screen.getByRole("status").textContent).toBe(
      "Allowed for this session: Commands starting with npm test. 1 request resumed (1 worker).",
    );
  });

  it("starts on the first scope within the limits and lists the others as not choosable", () => {
    const { client } = engine();
    const g = group("g1", [request("a", "1", "npm test --ci")], { limits: { life: "session", max_scope: "npm test --*" } });
    render(<HeldAsks client={client} groups={[g]} onDone={() => {}} />);
    const select = screen.getByRole("combobox", { name: "Approval scope" }) as HTMLSelectElement;
    expect(select.selectedOptions[0].textContent).toBe("This command only · npm test --ci");
    expect([...select.options].map((o) => o.disabled)).toEqual([false, true, true]);
  });

  it("shows a blocked group without scopes or the Allow menu, with a way to its rule", () => {
    const { client } = engine();
    const open = vi.fn();
    const g = group("g1", [request("a", "1", "rm -rf /", { escalation: "it escalated" })], { blocked: true, rule: "deny-7", modes: ["deny"] });
    render(<HeldAsks client={client} groups={[g]} onDone={() => {}} onOpenRule={open} />);
    expect(screen.getByText("A deny rule blocks this.")).toBeTruthy();
    expect(screen.queryByRole("combobox", { name: "Approval scope" })).toBeNull();
    expect(screen.queryByRole("button", { name: "More ways to allow" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Change the rule that blocks this" }));
    expect(open).toHaveBeenCalledWith("deny-7");
  });

  it("switches a capability to allow, then resumes the group once", async () => {
    const answer = { mode: "once", resumed: [{ exact: "npm i", agent_id: "a" }] };
    const { client, sent } = engine(answer);
    const g = group("g1", [request("a", "1", "npm i", { reason: "the shell/install baseline is ask" })]);
    render(<HeldAsks client={client} groups={[g]} onDone={() => {}} />);
    expect(screen.getByText("Shell › Package installs is set to ask.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "More ways to allow" }));
    fireEvent.click(screen.getByRole("menuitem", { name: /Always for Shell › Package installs/ }));
    await waitFor(() => expect(sent.length).toBe(2));
    expect(sent[0]).toEqual({ method: "PUT", path: "/v1/permissions/groups", body: { groups: { shell: { subcategories: { install: "allow" } } } } });
    expect(sent[1].body).toEqual({ key: "g1", scope: "general", mode: "once" });
    await waitFor(() =>
      expect(screen.getByRole("status").textContent).toBe(
        "Always allowed: Shell › Package installs. Saved as an override in Settings › Permissions. 1 request resumed (1 worker).",
      ),
    );
  });
});
