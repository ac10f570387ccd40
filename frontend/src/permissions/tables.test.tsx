import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { testEngine } from "../providers/testEngine";
import type { PermissionPolicy } from "./policy";
import { RulesView } from "./RulesView";
import { SavedActionsView } from "./SavedActions";
import type { PermissionRule, SavedAction } from "./vocabulary";

afterEach(cleanup);

const rule = (id: string, kind: string, match: string, decision: string, source: string): PermissionRule => ({
  id,
  kind,
  match,
  match_type: "prefix",
  decision,
  label: `${kind} ${match}`,
  source,
});

const RULES = [
  rule("r1", "bash", "npm test", "allow", "preset"),
  rule("r2", "bash", "git push", "ask", "user"),
  rule("r3", "fetch", "https://example.com", "deny", "learned"),
  rule("r4", "read", "src/", "allow", "user"),
];

function rulesView(busy = false) {
  const policy: PermissionPolicy = { preset: null, presets: [], rules: RULES, unmatched: "ask", saved: [] };
  const onEdit = vi.fn();
  const onRemove = vi.fn();
  render(<RulesView client={testEngine().client} policy={policy} busy={busy} run={async () => {}} record={() => {}} onEdit={onEdit} onRemove={onRemove} />);
  // each shown rule by its label, under the header row
  const rows = () => screen.getAllByRole("row").slice(1).map((r) => r.querySelector(".perm-wrap")?.textContent);
  return { onEdit, onRemove, rows };
}

const choose = (name: string, value: string) => fireEvent.change(screen.getByRole("combobox", { name }), { target: { value } });

describe("the rules table", () => {
  it.each([
    ["Capability", "git", ["bash git push"], "1 of 4 rules"],
    ["Capability", "network", ["fetch https://example.com"], "1 of 4 rules"],
    ["Decision filter", "allow", ["bash npm test", "read src/"], "2 of 4 rules"],
    ["Source", "learned", ["fetch https://example.com"], "1 of 4 rules"],
    ["Source", "user", ["bash git push", "read src/"], "2 of 4 rules"],
  ])("the %s filter set to %s keeps the rows it names", (name, value, shown, count) => {
    const { rows } = rulesView();
    expect(screen.getByText("4 rules")).toBeTruthy();
    choose(name, value);
    expect(rows()).toEqual(shown);
    expect(screen.getByText(count)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(rows()).toHaveLength(4);
  });

  it("each filter offers every choice once, the capability list from the catalogue", () => {
    rulesView();
    const options = (name: string) => within(screen.getByRole("combobox", { name })).getAllByRole("option").map((o) => o.textContent);
    expect(options("Capability")).toEqual(["Any capability", "Files", "Shell", "Git & push", "Network", "MCP", "Other"]);
    expect(options("Decision filter")).toEqual(["Any decision", "Allow", "Ask", "Deny"]);
    expect(options("Source")).toEqual(["Any source", "Preset", "You", "Learned"]);
  });

  it("a row's buttons edit and remove that row's rule, and wait while the section is busy", () => {
    const { onEdit, onRemove } = rulesView();
    fireEvent.click(screen.getByRole("button", { name: "Remove Fetch web content rule" }));
    fireEvent.click(screen.getByRole("button", { name: "Edit Read files rule" }));
    expect(onRemove.mock.calls).toEqual([[RULES[2]]]);
    expect(onEdit.mock.calls).toEqual([[RULES[3]]]);
    cleanup();
    rulesView(true);
    expect((screen.getByRole("button", { name: "Edit Fetch web content rule" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "Remove Fetch web content rule" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("the saved actions table", () => {
  const saved = (id: string, kind: string, decision: string): SavedAction => ({ id, kind, pattern: `${kind}:*`, decision, scope: "repo", level: null, note: "" });

  it("names each row's buttons after its action, and they edit and delete that saved action", () => {
    const list = [saved("s1", "read", "allow"), saved("s2", "fetch", "deny")];
    const onEdit = vi.fn();
    const onDelete = vi.fn();
    render(<SavedActionsView saved={list} busy={false} onEdit={onEdit} onDelete={onDelete} />);
    expect(screen.getAllByRole("columnheader").map((h) => h.textContent)).toEqual(["Action & scope", "Decision", "Lasts", "Buttons"]);
    fireEvent.click(screen.getByRole("button", { name: "Delete Fetch web content saved action" }));
    fireEvent.click(screen.getByRole("button", { name: "Edit Read files saved action" }));
    expect(onDelete.mock.calls).toEqual([[list[1]]]);
    expect(onEdit.mock.calls).toEqual([[list[0]]]);
  });
});
