import { costMark, listed, modelLabel, providerLabel, type Choice } from "./model";

export function Chip({ provider }: { provider: string }) {
  const letter = (providerLabel(provider) || "?").charAt(0).toUpperCase();
  return (
    <span className={`agents-chip chip-${provider}`} aria-hidden="true">
      {letter}
    </span>
  );
}

export function Cost({ cost }: { cost: string }) {
  const { mark, words } = costMark(cost);
  return (
    <span className="agents-cost" aria-label={words} title={words}>
      {mark}
    </span>
  );
}

export function ConnectLink({ provider, text, onNavigate }: { provider: string; text?: string; onNavigate: (target: string) => void }) {
  return (
    <button type="button" className="agents-link" onClick={() => onNavigate("providers")}>
      {text ?? `Connect ${providerLabel(provider)}`}
    </button>
  );
}

export function ChoiceLabel({ choice }: { choice: Choice }) {
  return choice.custom ? (
    <>
      <span className="mono">{choice.label}</span>
      {choice.provider && <span className="agents-dim"> · {modelLabel(choice.model)}</span>}
    </>
  ) : (
    <span>{choice.label}</span>
  );
}


export interface ChoiceListProps {
  name: string;
  choices: readonly Choice[];
  current: string | null;
  skip: readonly string[];
  fresh: string | null;
  onPick: (id: string) => void;
  onMake?: () => void;
  missing: readonly string[];
  onNavigate: (target: string) => void;
}

export function ChoiceList({ name, choices, current, skip, fresh, onPick, onMake, missing, onNavigate }: ChoiceListProps) {
  const shown = listed(choices, skip, missing);
  const custom = shown.filter((c) => c.custom);
  const providers: string[] = [];
  for (const c of shown) if (!c.custom && !providers.includes(c.provider)) providers.push(c.provider);
  const entry = (c: Choice) =>
    c.ok ? (
      <li key={c.id}>
        <button type="button" className={c.id === current ? "agents-choice current" : "agents-choice"} aria-current={c.id === current ? "true" : undefined} onClick={() => onPick(c.id)}>
          <span className="agents-choice-main">
            <Chip provider={c.provider} />
            <ChoiceLabel choice={c} />
            {c.id === fresh && <span className="agents-new">new</span>}
            <span className="agents-choice-meta">
              <Cost cost={c.cost} /> {c.speed}
            </span>
          </span>
          {c.good && <span className="agents-choice-good">{c.good}</span>}
        </button>
      </li>
    ) : (
      <li key={c.id} className="agents-choice blocked" aria-disabled="true">
        <span className="agents-choice-main">
          <Chip provider={c.provider} />
          <ChoiceLabel choice={c} />
          <span className="agents-choice-meta">
            <Cost cost={c.cost} /> {c.speed} · {c.why}
          </span>
        </span>
      </li>
    );
  return (
    <div role="group" aria-label={`Choices for ${name}`} className="agents-choices">
      {custom.length > 0 && (
        <div className="agents-choice-group">
          <div className="agents-group-title">Your custom agents</div>
          <ul>{custom.map(entry)}</ul>
        </div>
      )}
      {providers.map((p) => (
        <div key={p} className="agents-choice-group">
          <div className="agents-group-title">
            <Chip provider={p} /> {providerLabel(p)}
          </div>
          <ul>{shown.filter((c) => !c.custom && c.provider === p).map(entry)}</ul>
        </div>
      ))}
      {onMake && (
        <button type="button" className="agents-make" onClick={onMake}>
          <span>+ Make a custom agent…</span>
          <span className="agents-dim">A model plus your effort, instructions and rules</span>
        </button>
      )}
      {missing.map((p) => (
        <p key={p} className="agents-missing">
          <Chip provider={p} /> {providerLabel(p)} isn't connected, so its models aren't offered.{" "}
          <ConnectLink provider={p} text="Connect it in Settings › Providers" onNavigate={onNavigate} />
        </p>
      ))}
    </div>
  );
}
