// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { CustomAgentBuilder } from "./CustomAgentBuilder";
import { choiceOf, connectedProviders, kindStates, newAgent, readRouting, type Profile, type UnsavedAgent } from "./model";

afterEach(cleanup);

const ready = { installed: true, signed_in: true };
const connectedSet: Profile[] = [
  { name: "developer", provider: "claude", model: "sonnet-4-5", cost_tier: "medium", ...ready },
  { name: "developer-codex", provider: "codex", model: "gpt-9-mini", cost_tier: "low", ...ready },
  { name: "developer-gemini", provider: "antigravity", model: "gemini-3", installed: false },
];

function Harness({ profiles }: { profiles: Profile[] }) {
  const [agent, setAgent] = useState<UnsavedAgent | null>(newAgent("medium"));
  const routing = readRouting({ tiers: { medium: { values: ["developer"] } }, profiles });
  if (!agent) return null;
  return (
    <CustomAgentBuilder
      kind="medium"
      agent={agent}
      setAgent={setAgent}
      profiles={profiles}
      connected={connectedProviders(profiles)}
      rules={[]}
      taken={profiles.map((p) => p.name)}
      choiceOf={(id) => choiceOf(id, profiles, new Map())}
      descriptions={new Map()}
      current={kindStates(routing)}
      busy={false}
      error={null}
      onCreate={() => {}}
      onCancel={() => {}}
      onNavigate={() => {}}
    />
  );
}

const check = () => document.querySelector(".agents-check")!.textContent;
const create = () => screen.getByRole("button", { name: "Create agent" }) as HTMLButtonElement;

describe("custom agent builder form", () => {
  it("choosing another provider clears the model, and the check asks for one again", () => {
    render(<Harness profiles={connectedSet} />);
    fireEvent.change(screen.getByPlaceholderText("careful-dev"), { target: { value: "  My Agent! " } });
    expect(screen.getByText("~/.velmora/agents/my-agent.md")).toBeTruthy();
    const providers = screen.getByRole("group", { name: "Provider" });
    fireEvent.click(within(providers).getByRole("button", { name: /Claude/ }));
    fireEvent.click(within(screen.getByRole("group", { name: "Model" })).getByRole("button", { name: /Sonnet 4 5/ }));
    expect(check()).toMatch(/^velmora checked it/);
    expect(create().disabled).toBe(false);
    fireEvent.click(within(providers).getByRole("button", { name: /Codex/ }));
    expect(check()).toBe("Pick a model.");
    expect(create().disabled).toBe(true);
    expect(within(providers).getByRole("button", { name: /Antigravity/ }).hasAttribute("disabled")).toBe(true);
  });

  it("without a connected provider nothing can be chosen and Create stays disabled", () => {
    const none = connectedSet.map((p) => ({ ...p, signed_in: false }));
    render(<Harness profiles={none} />);
    fireEvent.change(screen.getByPlaceholderText("careful-dev"), { target: { value: "solo" } });
    const buttons = within(screen.getByRole("group", { name: "Provider" })).getAllByRole("button");
    expect(buttons.every((b) => b.hasAttribute("disabled"))).toBe(true);
    expect(screen.getByText("Pick a provider to see its models.")).toBeTruthy();
    expect(create().disabled).toBe(true);
  });

  it("the where step names the kind's current model as the first fallback", () => {
    render(<Harness profiles={connectedSet} />);
    expect(screen.getByText("It runs Medium work first; Sonnet 4 5 becomes its first fallback.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Any kind of work" }));
    expect(screen.getByText(/^It can work at any level/)).toBeTruthy();
  });
});
