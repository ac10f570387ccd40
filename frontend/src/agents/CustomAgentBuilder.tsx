import type { Dispatch, SetStateAction } from "react";
import { Chip, Cost } from "./ChoiceList";
import {
  builderProviders,
  builderSteps,
  costMark,
  efforts,
  kindInfo,
  kinds,
  modelLabel,
  modelsOf,
  providerLabel,
  reachedStep,
  slugOf,
  speedOf,
  validateAgent,
  type Choice,
  type Kind,
  type KindState,
  type Profile,
  type UnsavedAgent,
} from "./model";

export interface RulePack {
  name: string;
  description: string;
}

export interface CustomAgentBuilderProps {
  kind: Kind;
  agent: UnsavedAgent;
  setAgent: Dispatch<SetStateAction<UnsavedAgent | null>>;
  profiles: readonly Profile[];
  connected: ReadonlySet<string>;
  rules: readonly RulePack[];
  taken: readonly string[];
  choiceOf: (id: string) => Choice;
  descriptions: ReadonlyMap<string, string>;
  current: Record<Kind, KindState>;
  busy: boolean;
  error: string | null;
  onCreate: () => void;
  onCancel: () => void;
  onNavigate: (target: string) => void;
}

export function CustomAgentBuilder(props: CustomAgentBuilderProps) {
  const { kind, agent, setAgent, profiles, connected, rules, taken, choiceOf, descriptions, current, busy, error, onCreate, onCancel, onNavigate } = props;
  const set = (change: Partial<UnsavedAgent>) => setAgent((a) => (a ? { ...a, ...change } : a));
  const slug = slugOf(agent.name);
  const reached = reachedStep(agent);
  const message = validateAgent(agent, taken);
  const offered = builderProviders(profiles, connected);
  const unconnected = offered.filter((p) => !connected.has(p));
  const models = agent.provider ? modelsOf(agent.provider, profiles) : [];
  const chosen = models.find((p) => p.model === agent.model) ?? null;
  const useFor = agent.useFor;
  const ahead = useFor && current[useFor].model ? choiceOf(current[useFor].model!).label : null;

  const step = (index: number, body: React.ReactNode) => (
    <section key={builderSteps[index].key} className={index > reached ? "agents-step later" : "agents-step"} aria-labelledby={`agents-step-${index}`}>
      <h3 id={`agents-step-${index}`} className="agents-step-title">
        <span className="agents-step-number">{index + 1}</span> {builderSteps[index].title}
      </h3>
      {body}
    </section>
  );

  return (
    <section className="agents-builder" aria-label="New custom agent">
      <header>
        <h3 className="agents-builder-title">New custom agent</h3>
        <p className="agents-dim">
          A model plus how it should work. When it's made, it's in every model list, and {kindInfo[kind].name} can use it.
        </p>
      </header>
      {step(
        0,
        <div className="agents-fields">
          <label>
            <span>Name</span>
            <input className="input mono" placeholder="careful-dev" value={agent.name} onChange={(e) => set({ name: e.target.value })} />
          </label>
          <label>
            <span>What it's for</span>
            <input className="input" placeholder="Feature work, tests first, small commits" value={agent.purpose} onChange={(e) => set({ purpose: e.target.value })} />
          </label>
        </div>,
      )}
      {step(
        1,
        <>
          <div role="group" aria-label="Provider" className="agents-toggles">
            {offered.map((p) =>
              connected.has(p) ? (
                <button key={p} type="button" className="agents-toggle" aria-pressed={agent.provider === p} onClick={() => set({ provider: p, model: null })}>
                  <Chip provider={p} /> {providerLabel(p)} <span className="agents-dim">{modelsOf(p, profiles).length} models</span>
                </button>
              ) : (
                <button key={p} type="button" className="agents-toggle" disabled>
                  <Chip provider={p} /> {providerLabel(p)} <span className="agents-dim">not connected</span>
                </button>
              ),
            )}
          </div>
          {unconnected.length > 0 && (
            <p className="agents-dim">
              Only connected providers can run agents here. {joinAnd(unconnected.map(providerLabel))}:{" "}
              <button type="button" className="agents-link" onClick={() => onNavigate("providers")}>
                connect in Settings › Providers
              </button>
              .
            </p>
          )}
          {agent.provider ? (
            <div role="group" aria-label="Model" className="agents-models">
              {models.map((p) => {
                const cost = costMark(p.cost_tier);
                return (
                  <button key={p.model!} type="button" className="agents-model" aria-pressed={agent.model === p.model} onClick={() => set({ model: p.model! })}>
                    <span className="agents-model-name">{modelLabel(p.model)}</span>
                    <span className="agents-dim">
                      {cost.mark} {cost.words} · {speedOf(p)}
                    </span>
                    {descriptions.get(p.name) && <span className="agents-choice-good">{descriptions.get(p.name)}</span>}
                  </button>
                );
              })}
            </div>
          ) : (
            <p className="agents-dim">Pick a provider to see its models.</p>
          )}
        </>,
      )}
      {step(
        2,
        <>
          <div className="agents-field-row">
            <span className="agents-field-label" id="agents-builder-effort">
              Effort
            </span>
            <div role="group" aria-labelledby="agents-builder-effort" className="agents-segments">
              {efforts.map((e) => (
                <button key={e} type="button" aria-pressed={agent.effort === e} onClick={() => set({ effort: e })}>
                  {e}
                </button>
              ))}
            </div>
            <span className="agents-dim">Higher thinks longer and costs more.</span>
          </div>
          <label className="agents-fields">
            <span>Instructions</span>
            <textarea className="input" rows={3} placeholder="Write the failing test first. Keep each commit to one step." value={agent.instructions} onChange={(e) => set({ instructions: e.target.value })} />
          </label>
          <div role="group" aria-label="Rules" className="agents-rules">
            <p className="agents-dim">
              Rules are short instructions velmora adds to this agent's brief.{" "}
              <button type="button" className="agents-link" onClick={() => onNavigate("knowledge")}>
                See all rules
              </button>
            </p>
            {rules.length === 0 ? (
              <p className="agents-dim">No rule packs here yet.</p>
            ) : (
              rules.map((r) => (
                <label key={r.name} className="agents-rule">
                  <input
                    type="checkbox"
                    checked={agent.rules.includes(r.name)}
                    onChange={(e) => set({ rules: e.target.checked ? [...agent.rules, r.name] : agent.rules.filter((x) => x !== r.name) })}
                  />
                  <span className="mono">{r.name}</span> <span className="agents-dim">{r.description}</span>
                </label>
              ))
            )}
          </div>
        </>,
      )}
      {step(
        3,
        <>
          <div className="agents-field-row">
            <span className="agents-field-label" id="agents-builder-use">
              Use it for
            </span>
            <div role="group" aria-labelledby="agents-builder-use" className="agents-segments">
              <button type="button" aria-pressed={useFor === null} onClick={() => set({ useFor: null })}>
                Any kind of work
              </button>
              {kinds.map((k) => (
                <button key={k} type="button" aria-pressed={useFor === k} onClick={() => set({ useFor: k })}>
                  {kindInfo[k].name}
                </button>
              ))}
            </div>
          </div>
          <p className="agents-dim">
            {useFor
              ? `It runs ${kindInfo[useFor].name} work first${ahead ? `; ${ahead} becomes its first fallback` : ""}.`
              : "It can work at any level: it's saved and offered in every model list, so you can pick it for any kind of work, now or later."}
          </p>
        </>,
      )}
      {step(
        4,
        <>
          <p className="agents-summary">
            {chosen && agent.provider ? (
              <>
                <b className="mono">{slug || "…"}</b> runs on {modelLabel(agent.model)} ({providerLabel(agent.provider)}) <Cost cost={chosen.cost_tier ?? "medium"} /> · {agent.effort} effort
                {agent.rules.length > 0 && ` · rules ${agent.rules.join(", ")}`}, and{" "}
                {useFor ? `runs ${kindInfo[useFor].name} work${ahead ? `, ahead of ${ahead}` : ""}` : "can work at any level, picked from any model list"}.
              </>
            ) : (
              "Pick a model first."
            )}
          </p>
          <p className={message ? "agents-check warn" : "agents-check ok"} role="status">
            {message ?? "velmora checked it: the model is available and every rule pack is installed."}
          </p>
          {error && (
            <p className="alert" role="alert">
              Could not create it: {error}
            </p>
          )}
          <div className="agents-builder-foot">
            <span className="agents-dim">
              Saved to <span className="mono">~/.velmora/agents/{slug || "…"}.md</span>.
            </span>
            <span className="agents-builder-actions">
              <button type="button" className="btn" onClick={onCancel}>
                Cancel
              </button>
              <button type="button" className="btn-primary" disabled={message !== null || busy} onClick={onCreate}>
                {busy ? "Creating…" : "Create agent"}
              </button>
            </span>
          </div>
        </>,
      )}
    </section>
  );
}

function joinAnd(names: string[]): string {
  return names.join(" and ");
}
