import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { testEngine } from "../providers/testEngine";
import { ChoicePicker } from "./ChoicePicker";
import { editingBlocked, readAnswer, roleChoices, type OrgAnswer } from "./model";
import { OrgApprovalsPanel } from "./OrgApprovalsPanel";

afterEach(cleanup);

const settle = () => act(async () => {});

function organisation(over: Record<string, unknown> = {}) {
  return {
    identity: { org_id: "org_1", sub: "u_admin", role: "admin", policy_role: "" },
    members: [
      { sub: "u_admin", email: "ada@example.test", role: "admin", policy_role: "" },
      { sub: "u_bob", email: "", role: "member", policy_role: "reviewer" },
    ],
    roles: [
      { name: "admin", builtin: true, holders: ["u_admin"], permissions: ["members.manage", "policy.edit"] },
      { name: "member", builtin: true, holders: [], permissions: [] },
      { name: "reviewer", builtin: false, permissions: ["policy.edit"] },
    ],
    policy: { version: 7, roles: { admin: { allow: true, kinds: ["read"], deny: ["bash prefix rm"] } }, permission_grants: { allow: true, kinds: ["read", "edit"], max_minutes: 30 } },
    can_edit_policy: true,
    policy_readonly_reason: "",
    inventory_error: "",
    ...over,
  };
}

/** The panel over an engine answering `org` (changed by the test as it goes), opened. */
async function panel(org: Record<string, unknown> = organisation()) {
  const engine = testEngine();
  const world = { org };
  engine.on("GET /v1/org-permissions", () => ({ status: 200, body: world.org }));
  render(<OrgApprovalsPanel client={engine.client} />);
  fireEvent.click(screen.getByRole("button", { name: "Organization approvals" }));
  await settle();
  return { engine, world };
}

const limits = () => screen.getByRole("form", { name: "Organization approval limits" });
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const saves = (engine: ReturnType<typeof testEngine>) => engine.named("PUT /v1/org-permissions/policy").map((r) => r.body as Record<string, unknown>);

function choose(label: string, choice: string) {
  fireEvent.click(screen.getByText(label).parentElement!.querySelector("summary")!);
  fireEvent.click(within(screen.getByRole("group", { name: `Available ${label.toLowerCase()}` })).getByRole("button", { name: new RegExp(`^${choice}`) }));
}

describe("versioned saves", () => {
  it("a 409 blocks saving until the policy is reloaded; the drafts stay and the next save names the new version", async () => {
    const { engine, world } = await panel();
    engine.on("PUT /v1/org-permissions/policy", () => ({ status: 409, body: { error: { code: "version_conflict", message: "the policy changed (version 8)" } } }));
    fireEvent.click(within(limits()).getByLabelText("bash"));
    choose("Approval roles", "member");
    fireEvent.change(within(limits()).getByLabelText("Maximum uses"), { target: { value: "5" } });
    fireEvent.click(button("Save approval limits"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("the policy changed (version 8)");
    expect(button("Save approval limits").disabled).toBe(true);
    expect(button("Use inherited limits").disabled).toBe(true);

    world.org = organisation({ policy: { version: 8, roles: {}, permission_grants: { allow: false } } });
    engine.on("PUT /v1/org-permissions/policy", (req) => ({ status: 200, body: { version: 9, roles: { member: req.body }, permission_grants: { allow: false } } }));
    fireEvent.click(button("Reload policy and keep drafts"));
    await settle();
    expect(button("Save approval limits").disabled).toBe(false);
    expect((within(limits()).getByLabelText("Maximum uses") as HTMLInputElement).value).toBe("5");
    fireEvent.click(button("Save approval limits"));
    await settle();
    expect(saves(engine).at(-1)).toMatchObject({ org_id: "org_1", actor_sub: "u_admin", if_version: 8, role: "member" });
    expect((saves(engine).at(-1)!.permission_grants as Record<string, unknown>).max_uses).toBe(5);

    choose("Approval roles", "Organization default");
    expect((within(limits()).getByLabelText("bash") as HTMLInputElement).checked).toBe(true);
  });

  it("a per-role save the account service cannot do also blocks editing", async () => {
    const { engine } = await panel();
    engine.on("PUT /v1/org-permissions/policy", () => ({ status: 400, body: { error: { code: "scoped_save_unsupported", message: "per-role limits are not supported" } } }));
    choose("Approval roles", "admin");
    fireEvent.click(button("Use inherited limits"));
    await settle();
    expect(saves(engine)[0]).toEqual({ org_id: "org_1", actor_sub: "u_admin", if_version: 7, role: "admin", permission_grants: null });
    expect(screen.getByRole("alert").textContent).toBe("per-role limits are not supported");
    expect(button("Save approval limits").disabled).toBe(true);
  });

  it("a reload under another identity keeps the old answer, blocks editing and keeps the drafts", async () => {
    const { world } = await panel();
    fireEvent.click(within(limits()).getByLabelText("Allow approvals to persist across restarts"));
    world.org = organisation({ identity: { org_id: "org_1", sub: "u_other", role: "admin", policy_role: "" }, policy: { version: 12 } });
    fireEvent.click(button("Reload policy and keep drafts"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(
      "Your account identity changed. Reopen Organization settings before editing; your current drafts have been kept here.",
    );
    expect(screen.getByText(/^Policy version 7\./)).toBeTruthy();
    expect(button("Save approval limits").disabled).toBe(true);
    expect((within(limits()).getByLabelText("Allow approvals to persist across restarts") as HTMLInputElement).checked).toBe(true);
  });

  it("a saved draft goes out with the form's fields; an emptied deny list is empty and a trailing line an empty entry", async () => {
    const { engine } = await panel();
    engine.on("PUT /v1/org-permissions/policy", (req) => ({ status: 200, body: { version: 8, roles: {}, permission_grants: req.body && (req.body as Record<string, unknown>).permission_grants } }));
    const deny = within(limits()).getByLabelText("Denied targets");
    fireEvent.change(deny, { target: { value: "bash prefix rm\n" } });
    fireEvent.click(button("Save approval limits"));
    await settle();
    expect(saves(engine)[0].permission_grants).toEqual({
      allow: true,
      kinds: ["read", "edit"],
      overridable: [],
      max_minutes: 30,
      max_uses: 20,
      deny: ["bash prefix rm", ""],
      allow_persistent: false,
      lifetimes: ["session", "time"],
      scopes: ["branch"],
    });
    expect(screen.getByRole("status").textContent).toBe("Approval limits saved.");
    expect(screen.getByText(/^Policy version 8\./)).toBeTruthy();
    fireEvent.change(within(limits()).getByLabelText("Denied targets"), { target: { value: "" } });
    fireEvent.click(button("Save approval limits"));
    await settle();
    expect(saves(engine)[1]).toMatchObject({ if_version: 8, permission_grants: { deny: [] } });
  });

  it("does not send limits out of range", async () => {
    const { engine } = await panel();
    engine.on("PUT /v1/org-permissions/policy", () => ({ status: 200, body: { version: 8 } }));
    fireEvent.change(within(limits()).getByLabelText("Maximum minutes"), { target: { value: "1441" } });
    fireEvent.click(button("Save approval limits"));
    fireEvent.change(within(limits()).getByLabelText("Maximum minutes"), { target: { value: "" } });
    fireEvent.click(button("Save approval limits"));
    await settle();
    expect(saves(engine)).toEqual([]);
  });
});

describe("which approval role may be edited", () => {
  const answer = (over: Record<string, unknown> = {}): OrgAnswer => readAnswer(organisation(over));
  it.each([
    ["the organisation default", "", {}, false],
    ["the organisation default while the role listing failed", "", { roles: [], inventory_error: "account service timed out" }, false],
    ["a listed role", "reviewer", {}, false],
    ["a role no longer listed", "auditor", {}, true],
    ["any role when the account may not edit", "", { can_edit_policy: false }, true],
  ])("%s", (_, role, over, blocked) => {
    expect(editingBlocked({ busy: false, stale: false, answer: answer(over), role })).toBe(blocked);
  });

  it("keeps the default editable with the inventory unavailable, without the pickers", async () => {
    const { engine } = await panel(organisation({ roles: [], members: [], inventory_error: "account service timed out" }));
    engine.on("PUT /v1/org-permissions/policy", () => ({ status: 200, body: { version: 8 } }));
    expect(screen.getByText(/^Member and role inventory unavailable: account service timed out\./)).toBeTruthy();
    expect(screen.queryByText("Members")).toBeNull();
    expect(button("Save approval limits").disabled).toBe(false);
    fireEvent.click(button("Save approval limits"));
    await settle();
    expect(saves(engine)[0]).toMatchObject({ role: null, if_version: 7 });
  });

  it("an inheriting role compares as Inherited and starts from the default; each role keeps its own draft", async () => {
    await panel();
    choose("Approval roles", "reviewer");
    fireEvent.click(screen.getByText("Current saved limits for comparison"));
    expect(within(limits()).getByText("Inherited")).toBeTruthy();
    expect((within(limits()).getByLabelText("Maximum minutes") as HTMLInputElement).value).toBe("30");
    fireEvent.click(within(limits()).getByLabelText("mcp"));
    choose("Approval roles", "admin");
    expect((within(limits()).getByLabelText("mcp") as HTMLInputElement).checked).toBe(false);
    expect(within(limits()).getByText(/"bash prefix rm"/)).toBeTruthy();
    choose("Approval roles", "reviewer");
    expect((within(limits()).getByLabelText("mcp") as HTMLInputElement).checked).toBe(true);
  });
});

describe("assigning roles", () => {
  it("choosing a member preselects their role; assigning sends it and takes the new listing but keeps the policy shown", async () => {
    const { engine, world } = await panel();
    engine.on("PUT /v1/org-permissions/role-assignment", () => ({ status: 200, body: {} }));
    choose("Members", "u_bob");
    expect(screen.getByText("Assignment roles").parentElement!.querySelector("summary")!.textContent).toBe("reviewer");
    expect(button("Assign role").disabled).toBe(true);
    choose("Assignment roles", "admin");
    world.org = organisation({ policy: { version: 99, roles: {} }, members: [{ sub: "u_bob", email: "bob@example.test", role: "admin", policy_role: "" }] });
    fireEvent.click(button("Assign role"));
    await settle();
    expect(engine.named("PUT /v1/org-permissions/role-assignment")[0].body).toEqual({ org_id: "org_1", actor_sub: "u_admin", sub: "u_bob", role: "admin" });
    expect(screen.getByText("Members").parentElement!.querySelector("summary")!.textContent).toBe("bob@example.test");
    expect(screen.getByText(/^Policy version 7\./)).toBeTruthy();
  });

  it("shows a refused assignment with the engine's own words", async () => {
    const { engine } = await panel();
    engine.on("PUT /v1/org-permissions/role-assignment", () => ({ status: 400, body: { error: { code: "last_owner", message: "the organization must keep at least one owner" } } }));
    choose("Members", "ada");
    choose("Assignment roles", "member");
    fireEvent.click(button("Assign role"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("the organization must keep at least one owner");
    expect(button("Save approval limits").disabled).toBe(false);
  });

  it("a failed first load offers to load again", async () => {
    const engine = testEngine();
    engine.on("GET /v1/org-permissions", () => ({ status: 502, body: { error: { code: "upstream", message: "account service: 502 Bad Gateway" } } }));
    render(<OrgApprovalsPanel client={engine.client} />);
    fireEvent.click(screen.getByRole("button", { name: "Organization approvals" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toContain("account service: 502 Bad Gateway");
    engine.on("GET /v1/org-permissions", () => ({ status: 200, body: organisation() }));
    fireEvent.click(button("Load organization"));
    await settle();
    expect(screen.getByText("org_1 · u_admin · admin")).toBeTruthy();
    fireEvent.click(button("Hide organization approvals"));
    fireEvent.click(button("Organization approvals"));
    expect(engine.named("GET /v1/org-permissions")).toHaveLength(2);
  });
});

describe("choice picker", () => {
  function picker() {
    const chosen: string[] = [];
    render(
      <div>
        <button type="button">outside</button>
        <ChoicePicker label="Assignment roles" choices={roleChoices(readAnswer(organisation()).roles)} chosen={[]} onChoose={(id) => chosen.push(id)} />
      </div>,
    );
    const summary = screen.getByText("Choose assignment roles").closest("summary")!;
    return { chosen, summary };
  }

  it("finds every role whose detail lists a permission, matching the text as one piece", () => {
    const { summary } = picker();
    fireEvent.click(summary);
    const search = screen.getByRole("searchbox", { name: "Search assignment roles" });
    expect(document.activeElement).toBe(search);
    const names = () => within(screen.getByRole("group", { name: "Available assignment roles" })).queryAllByRole("button").map((b) => b.querySelector(".choice-name")?.textContent);
    fireEvent.change(search, { target: { value: "POLICY.EDIT" } });
    expect(names()).toEqual(["admin", "reviewer"]);
    fireEvent.change(search, { target: { value: "custom · 0" } });
    expect(names()).toEqual(["reviewer"]);
    // the id follows the detail, so the last permission and the id read as one piece; words apart do not
    fireEvent.change(search, { target: { value: "edit admin" } });
    expect(names()).toEqual(["admin"]);
    fireEvent.change(search, { target: { value: "built-in policy" } });
    expect(names()).toEqual([]);
    expect(screen.getByText("No matches.")).toBeTruthy();
  });

  it("Escape closes it and goes no further; a press outside closes it; choosing returns the focus", () => {
    const { chosen, summary } = picker();
    const beyond = vi.fn();
    document.addEventListener("keydown", beyond);
    fireEvent.click(summary);
    fireEvent.keyDown(screen.getByRole("searchbox"), { key: "Escape" });
    expect(screen.queryByRole("searchbox")).toBeNull();
    expect(document.activeElement).toBe(summary);
    expect(beyond).not.toHaveBeenCalled();
    document.removeEventListener("keydown", beyond);

    fireEvent.click(summary);
    fireEvent.pointerDown(screen.getByRole("button", { name: "outside" }));
    expect(screen.queryByRole("searchbox")).toBeNull();

    fireEvent.click(summary);
    fireEvent.click(screen.getByRole("button", { name: /^member/ }));
    expect(chosen).toEqual(["member"]);
    expect(screen.queryByRole("searchbox")).toBeNull();
    expect(document.activeElement).toBe(summary);
  });
});
