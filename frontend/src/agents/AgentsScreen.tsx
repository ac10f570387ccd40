import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { displayError, type DaemonClient } from "../engine";
import { PageHeader } from "../frame/PageHeader";
import { useSessions } from "../store";
import { ChoiceLabel, ChoiceList, Chip, ConnectLink, Cost } from "./ChoiceList";
import { CustomAgentBuilder, type RulePack } from "./CustomAgentBuilder";
import {
  addPatch,
  canMove,
  choiceOf as makeChoice,
  connectedProviders,
  efforts,
  explicitChain,
  isCustom,
  keepLearned,
  kindInfo,
  kindStates,
  learningOverrides,
  missingProviders,
  modelLabel,
  movePatch,
  newAgent,
  offeredFor,
  pickPatch,
  problemsText,
  providerLabel as providerLabelOf,
  readRouting,
  removePatch,
  rowNotice,
  shownChain,
  sizes,
  slugOf,
  type Choice,
  type Kind,
  type KindPatch,
  type KindState,
  type Routing,
  type UnsavedAgent,
} from "./model";
import "./agents.css";

type PanelName = "pick" | "fallbacks" | "more" | "make";
interface Panel {
  kind: Kind;
  name: PanelName;
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function readDescriptions(list: unknown): Map<string, string> {
  const out = new Map<string, string>();
  if (Array.isArray(list)) {
    for (const p of list) {
      if (p && typeof p === "object" && typeof p.name === "string" && typeof p.description === "string") out.set(p.name, p.description);
    }
  }
  return out;
}

function readRules(list: unknown): RulePack[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((r) => r && typeof r === "object" && typeof r.name === "string")
    .map((r) => ({ name: r.name as string, description: typeof r.description === "string" ? r.description : "" }));
}

export interface AgentsScreenProps {
  client: DaemonClient;
  onNavigate: (target: string) => void;
}

export function AgentsScreen({ client, onNavigate }: AgentsScreenProps) {
  const { repos } = useSessions();
  const repo = repos && repos.length > 0 ? repos[0].repo_root : null;
  const [routing, setRouting] = useState<Routing | null>(null);
  const [states, setStates] = useState<Record<Kind, KindState> | null>(null);
  const [descriptions, setDescriptions] = useState<Map<string, string>>(new Map());
  const [rules, setRules] = useState<RulePack[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [panel, setPanel] = useState<Panel | null>(null);
  const [adding, setAdding] = useState<Kind | null>(null);
  const [problems, setProblems] = useState<string | null>(null);
  const [agent, setAgent] = useState<UnsavedAgent | null>(null);
  const [createError, setCreateError] = useState<string | null>(null);
  const [fresh, setFresh] = useState<string | null>(null);
  const latest = useRef(0);

  const load = useCallback(async () => {
    if (!repo) return;
    const n = ++latest.current;
    try {
      const [fast, profiles, packs] = await Promise.all([
        client.routing(repo, { scope: "user", learned: false }),
        client.profiles(repo).catch(() => []),
        client.rulePacks(repo).catch(() => []),
      ]);
      if (n !== latest.current) return;
      const r = readRouting(fast);
      setRouting(r);
      setStates((before) => keepLearned(before, kindStates(r)));
      setDescriptions(readDescriptions(profiles));
      setRules(readRules(packs));
      setLoadError(null);
    } catch (e) {
      if (n === latest.current) setLoadError(`Could not load agents: ${displayError(messageOf(e))}`);
      return;
    }
    try {
      const full = await client.routing(repo, { scope: "user" });
      if (n !== latest.current) return;
      const r = readRouting(full);
      setRouting(r);
      setStates(kindStates(r));
    } catch {
      // the fast read stands; learning is a nicety
    }
  }, [client, repo]);

  useEffect(() => {
    setRouting(null);
    setStates(null);
    setLoadError(null);
    setPanel(null);
    setAdding(null);
    setProblems(null);
    setAgent(null);
    setBusy(false);
    setSaveError(null);
    void load();
  }, [load]);

  const profiles = useMemo(() => routing?.profiles ?? [], [routing]);
  const choiceOf = useCallback((id: string) => makeChoice(id, profiles, descriptions), [profiles, descriptions]);
  const missing = useMemo(() => missingProviders(profiles), [profiles]);
  const connected = useMemo(() => connectedProviders(profiles), [profiles]);
  const frozen = !!routing?.policy?.applies && routing.policy.editable === false;

  const save = async (kind: Kind, patch: KindPatch) => {
    if (!repo || frozen) return;
    setBusy(true);
    setSaveError(null);
    try {
      await client.putRouting({ repo, scope: "user", kinds: { [kind]: patch } });
    } catch (e) {
      setSaveError(`Could not save: ${displayError(messageOf(e))}`);
    }
    try {
      await load();
    } finally {
      setBusy(false);
    }
  };

  const openPanel = (kind: Kind, name: PanelName) => {
    setAdding(null);
    setAgent(null);
    setPanel((p) => (p && p.kind === kind && p.name === name ? null : { kind, name }));
  };

  const startBuilder = (kind: Kind) => {
    setAdding(null);
    setCreateError(null);
    setAgent(newAgent(kind));
    setPanel({ kind, name: "make" });
  };

  const create = async () => {
    if (!repo || !agent || !agent.provider || !agent.model || !states || !panel) return;
    const slug = slugOf(agent.name);
    const rowKind = panel.kind;
    setBusy(true);
    setCreateError(null);
    try {
      await client.createProfile({
        repo,
        name: slug,
        description: agent.purpose.trim(),
        provider: agent.provider,
        model: agent.model,
        effort: agent.effort,
        instructions: agent.instructions,
        rules: agent.rules,
      });
      if (agent.useFor) {
        await client.putRouting({ repo, scope: "user", kinds: { [agent.useFor]: { model: slug, fallbacks: explicitChain(states[agent.useFor]) } } });
      }
      setFresh(slug);
      setAgent(null);
      setPanel({ kind: agent.useFor ?? rowKind, name: "pick" });
      await load();
    } catch (e) {
      setCreateError(displayError(messageOf(e)));
    } finally {
      setBusy(false);
    }
  };

  const customAgents = profiles.filter((p) => isCustom(p.name) && p.provider !== "shell" && p.provider !== "subagent");
  const usedMissing = states
    ? missing.filter((m) => (Object.keys(states) as Kind[]).some((k) => shownChain(states[k]).some((id) => choiceOf(id).provider === m)))
    : [];

  const row = (kind: Kind) =>
    states && (
      <Row
        key={kind}
        kind={kind}
        state={states[kind]}
        choiceOf={choiceOf}
        choices={offeredFor(kind, profiles).map((p) => choiceOf(p.name))}
        missing={missing}
        panel={panel?.kind === kind ? panel.name : null}
        adding={adding === kind}
        problems={problems}
        locked={busy || frozen}
        fresh={fresh}
        openPanel={(name) => openPanel(kind, name)}
        setAdding={(on) => setAdding(on ? kind : null)}
        setProblems={(key) => setProblems((p) => (p === key ? null : key))}
        save={(patch) => save(kind, patch)}
        onMake={() => startBuilder(kind)}
        onNavigate={onNavigate}
        builder={
          panel?.kind === kind && panel.name === "make" && agent ? (
            <CustomAgentBuilder
              kind={kind}
              agent={agent}
              setAgent={setAgent}
              profiles={profiles}
              connected={connected}
              rules={rules}
              taken={profiles.map((p) => p.name)}
              choiceOf={choiceOf}
              descriptions={descriptions}
              current={states}
              busy={busy}
              error={createError}
              onCreate={() => void create()}
              onCancel={() => {
                setAgent(null);
                setPanel(null);
              }}
              onNavigate={onNavigate}
            />
          ) : null
        }
      />
    );

  return (
    <section className="agents-screen" aria-label="Agents">
      <PageHeader title="Agents" lede="Which model runs each kind of work, and what takes over at a limit." />
      <div className="agents-card agents-how">
        <h2 className="agents-h2">How a task gets run</h2>
        <p className="agents-dim">Automatic. You only choose what runs each kind of work, below.</p>
        <ol className="agents-how-steps">
          <li>
            <b>A task comes in</b>
            <span>From you, or from a supervisor splitting up bigger work.</span>
          </li>
          <li>
            <b>It's sized</b>
            <span>The supervisor calls it Light, Medium, Heavy or Advanced. Automatic: you don't size tasks.</span>
          </li>
          <li>
            <b>That size's agent runs it</b>
            <span>The model or custom agent you chose for that size.</span>
          </li>
          <li>
            <b>At a limit, the next one</b>
            <span>A usage limit, or a provider that isn't connected: the next fallback takes over. None left: the task waits and you're told.</span>
          </li>
        </ol>
      </div>

      {repos !== null && repos.length === 0 && <p className="empty-note">No repo yet: start a session in one and it shows here.</p>}
      {repo && !states && !loadError && (
        <p className="agents-dim" role="status">
          Loading…
        </p>
      )}
      {loadError && (
        <div className="alert agents-alert" role="alert">
          <span>{loadError}</span>
          <button type="button" className="btn" onClick={() => void load()}>
            Retry
          </button>
        </div>
      )}

      {states && routing && (
        <>
          <div>
            <h2 className="agents-h2">Who does each kind of work</h2>
            <p className="agents-dim">
              Pick a model, or one of your custom agents. Only connected providers' models are offered. velmora's hosted learning may run a better
              model for a kind of work, and says so on the row; lock a row to keep your choice.
            </p>
          </div>
          {routing.policy?.applies && (
            <p className="agents-policy">
              🔒 Your org's policy applies: models it doesn't allow aren't offered.
              {routing.policy.editable === false && ` Nothing here can change now: ${routing.policy.reason || "the policy couldn't be read"}.`}
            </p>
          )}
          {saveError && (
            <p className="alert" role="alert">
              {saveError}
            </p>
          )}
          <h3 className="agents-h3">Sizes · the supervisor gives every task one</h3>
          <div className="agents-rows">{sizes.map(row)}</div>
          <h3 className="agents-h3">Every branch, and the session itself</h3>
          <div className="agents-rows">{(["reviewer", "supervisor"] as Kind[]).map(row)}</div>
          {usedMissing.map((m) => (
            <p key={m} className="agents-missing">
              <Chip provider={m} /> {providerLabelOf(m)} isn't connected, so its models aren't offered and rows skip it.{" "}
              <ConnectLink provider={m} onNavigate={onNavigate} />
            </p>
          ))}
          <p className="agents-dim agents-foot">
            {customAgents.length > 0 ? (
              <>
                Your custom agents:{" "}
                {customAgents.map((p, i) => (
                  <span key={p.name}>
                    {i > 0 && ", "}
                    <span className="mono">{p.name}</span>
                    {(p.lint_errors ?? []).length > 0 && ` (${problemsText((p.lint_errors ?? []).length)})`}
                  </span>
                ))}
                . They're listed with the models in every picker; "Make a custom agent…" is at the foot of it.
              </>
            ) : (
              <>No custom agents yet: "Make a custom agent…" is at the foot of every row's model list.</>
            )}
          </p>
        </>
      )}
    </section>
  );
}

interface RowProps {
  kind: Kind;
  state: KindState;
  choiceOf: (id: string) => Choice;
  choices: Choice[];
  missing: readonly string[];
  panel: PanelName | null;
  adding: boolean;
  problems: string | null;
  locked: boolean;
  fresh: string | null;
  openPanel: (name: PanelName) => void;
  setAdding: (on: boolean) => void;
  setProblems: (key: string) => void;
  save: (patch: KindPatch) => void;
  onMake: () => void;
  onNavigate: (target: string) => void;
  builder: React.ReactNode;
}

function Row(props: RowProps) {
  const { kind, state, choiceOf, choices, missing, panel, adding, problems, locked, fresh, openPanel, setAdding, setProblems, save, onMake, onNavigate, builder } = props;
  const name = kindInfo[kind].name;
  const shown = shownChain(state);
  const explicit = explicitChain(state);
  const primary = shown.length > 0 ? choiceOf(shown[0]) : null;
  const fallbacks = shown.slice(1).map(choiceOf);
  const notice = rowNotice(state, choiceOf);
  const problemsKey = (id: string) => `${kind}:${id}`;
  const openProblems = problems && problems.startsWith(`${kind}:`) ? problems.slice(kind.length + 1) : null;

  const problemsToggle = (c: Choice) =>
    c.problems.length > 0 && (
      <button type="button" className="agents-problems-toggle" aria-expanded={openProblems === c.id} onClick={() => setProblems(problemsKey(c.id))}>
        {problemsText(c.problems.length)} {openProblems === c.id ? "▴" : "▾"}
      </button>
    );

  return (
    <div className="agents-row" role="group" aria-label={`${name} work`}>
      <div className="agents-row-name">
        <b>{name}</b>
        <span className="agents-dim">{kindInfo[kind].blurb}</span>
      </div>
      <div className="agents-row-primary">
        <button type="button" className="agents-primary" aria-label={`${name} runs on`} aria-expanded={panel === "pick"} onClick={() => openPanel("pick")}>
          {primary ? (
            <>
              <span className="agents-primary-top">
                <Chip provider={primary.provider} />
                <span className="agents-primary-label" title={primary.label}>
                  {primary.custom ? <span className="mono">{primary.label}</span> : primary.label}
                </span>
                {primary.custom && primary.provider && <span className="agents-dim agents-primary-model"> · {modelLabel(primary.model)}</span>}
                <span className="agents-caret" aria-hidden="true">
                  ▾
                </span>
              </span>
              <span className="agents-primary-meta">
                <Cost cost={primary.cost} />
                <span className="agents-dim">{primary.speed}</span>
                {state.learned && <span className="agents-learned">learned</span>}
              </span>
            </>
          ) : (
            "Pick a model ▾"
          )}
        </button>
        {primary && problemsToggle(primary)}
        {notice && (
          <p className={notice.kind === "learned" ? "agents-notice" : "agents-notice warn"}>
            {notice.text}
            {notice.kind === "learned" && (
              <>
                {" · "}
                <button type="button" className="agents-link" disabled={locked} onClick={() => save({ locked: true })}>
                  use mine instead
                </button>{" "}
                <span className="agents-dim">Lock this row to keep your choice.</span>
              </>
            )}
            {notice.connect && (
              <>
                {" "}
                <ConnectLink provider={notice.connect} onNavigate={onNavigate} />
              </>
            )}
          </p>
        )}
      </div>
      <div className="agents-row-fallbacks">
        <button type="button" className="agents-fallbacks" aria-expanded={panel === "fallbacks"} onClick={() => openPanel("fallbacks")}>
          <span>
            If it's at its limit:{" "}
            {fallbacks.length === 0
              ? "the task waits"
              : fallbacks.map((c, i) => (
                  <span key={c.id}>
                    {i > 0 && ", then "}
                    {c.ok ? c.label : <s>{c.label}</s>}
                  </span>
                ))}
          </span>
          <span className="agents-dim">
            fallbacks ({fallbacks.length}) {panel === "fallbacks" ? "▴" : "▾"}
          </span>
        </button>
      </div>
      <div className="agents-row-actions">
        <button
          type="button"
          className="btn"
          aria-pressed={state.locked}
          disabled={locked}
          title={state.locked ? "Locked: learning won't change this row. Click to let it." : "Learning may run a better model here. Click to lock your choice."}
          onClick={() => save({ locked: !state.locked })}
        >
          {state.locked ? "🔒 Locked" : "🔓 Lock"}
        </button>
        <button type="button" className="btn" aria-expanded={panel === "more"} onClick={() => openPanel("more")}>
          More {panel === "more" ? "▴" : "▾"}
        </button>
      </div>

      {panel === "pick" && (
        <div className="agents-panel">
          {learningOverrides(state) && (
            <p className="agents-notice">Learning runs {choiceOf(state.learned!).label} here now. Picking one locks this row, so learning won't change it.</p>
          )}
          <ChoiceList
            name={name}
            choices={choices}
            current={state.model}
            skip={[]}
            fresh={fresh}
            onPick={(id) => {
              openPanel("pick");
              save(pickPatch(state, id));
            }}
            onMake={onMake}
            missing={missing}
            onNavigate={onNavigate}
          />
        </div>
      )}
      {panel === "fallbacks" && (
        <div className="agents-panel">
          <p className="agents-dim">Tried in order when the one before it is at its limit or can't run. None left: the task waits and you're told.</p>
          {fallbacks.length === 0 ? (
            <p className="agents-dim">No fallbacks yet.</p>
          ) : (
            <ol className="agents-fallback-list" aria-label={`${name} fallbacks`}>
              {fallbacks.map((c) => (
                <li key={c.id}>
                  <span className="agents-fallback-label">
                    <Chip provider={c.provider} /> {c.ok ? <ChoiceLabel choice={c} /> : <s>{c.label}</s>} <Cost cost={c.cost} />
                    {!c.ok && <span className="agents-dim"> skipped: {c.why}</span>}
                    {problemsToggle(c)}
                  </span>
                  {state.learned && c.id === state.model ? (
                    <span className="agents-dim">your pick</span>
                  ) : (
                    <span className="agents-fallback-buttons">
                      <button type="button" className="btn" aria-label={`Move ${c.label} earlier`} disabled={locked || !canMove(state, c.id, -1)} onClick={() => save(movePatch(state, c.id, -1)!)}>
                        ↑
                      </button>
                      <button type="button" className="btn" aria-label={`Move ${c.label} later`} disabled={locked || !canMove(state, c.id, 1)} onClick={() => save(movePatch(state, c.id, 1)!)}>
                        ↓
                      </button>
                      <button type="button" className="btn" aria-label={`Remove ${c.label}`} disabled={locked || explicit.indexOf(c.id) < 1} onClick={() => save(removePatch(state, c.id)!)}>
                        ✕
                      </button>
                    </span>
                  )}
                </li>
              ))}
            </ol>
          )}
          <button type="button" className="agents-link" aria-expanded={adding} onClick={() => setAdding(!adding)}>
            {adding ? "−" : "+"} Add a fallback
          </button>
          {adding && (
            <ChoiceList
              name={`${name} fallbacks`}
              choices={choices}
              current={null}
              skip={shown}
              fresh={fresh}
              onPick={(id) => {
                setAdding(false);
                save(addPatch(state, id));
              }}
              missing={missing}
              onNavigate={onNavigate}
            />
          )}
        </div>
      )}
      {panel === "more" && <MorePanel name={name} state={state} locked={locked} save={save} />}
      {panel === "make" && builder}
      {openProblems && (
        <div className="agents-problems" role="region" aria-label={`Problems of ${openProblems}`}>
          <ul>
            {choiceOf(openProblems).problems.map((p, i) => (
              <li key={i}>✕ {p}</li>
            ))}
          </ul>
          <p className="agents-dim">Found when velmora checked {openProblems}. Until it's fixed in its file, routing skips it and uses the next fallback.</p>
        </div>
      )}
    </div>
  );
}

function MorePanel({ name, state, locked, save }: { name: string; state: KindState; locked: boolean; save: (patch: KindPatch) => void }) {
  const [text, setText] = useState(state.instructions);
  useEffect(() => setText(state.instructions), [state.instructions]);
  return (
    <div className="agents-panel">
      <div className="agents-field-row">
        <span className="agents-field-label" id={`agents-effort-${name}`}>
          Effort
        </span>
        <div role="group" aria-labelledby={`agents-effort-${name}`} className="agents-segments">
          {efforts.map((e) => (
            <button key={e} type="button" aria-pressed={state.effort === e} disabled={locked} onClick={() => save({ effort: e })}>
              {e}
            </button>
          ))}
        </div>
      </div>
      <label className="agents-fields">
        <span>Instructions</span>
        <textarea
          className="input"
          rows={3}
          placeholder={`Added to whatever runs ${name} work.`}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onBlur={() => {
            const next = text.trim() ? text : null;
            if (next !== (state.instructions || null)) save({ instructions: next });
          }}
        />
      </label>
    </div>
  );
}
