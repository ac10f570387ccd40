import { useState } from "react";
import type { DaemonClient } from "../engine/client";
import { displayError } from "../engine/errors";
import { ageText } from "../model/ages";
import { AllowMenu, type AllowMenuItem } from "./AllowMenu";
import {
  askWhat,
  capabilityShortcut,
  decisionSummary,
  requestsPhrase,
  waitingAge,
  workersPhrase,
  type AskGroup,
  type DecideResult,
} from "./asks";
import { PermissionCard } from "./PermissionCard";
import { askCoverage, scopeAllowed } from "./targets";
import { durationText, durationUnits, limitsText, splitDuration, toMinutes, type ScopeOption } from "./vocabulary";

/** Runs one decision for the whole section; the task answers the line to report. */
export type RunDecision = (task: () => Promise<string>) => void;

export interface AskCardProps {
  client: DaemonClient;
  group: AskGroup;
  /** Every group shown, for counting what a grant resumes. */
  groups: readonly AskGroup[];
  running: boolean;
  run: RunDecision;
  onOpenRule?: (rule?: string) => void;
}

function scopeList(group: AskGroup): ScopeOption[] {
  const scopes = Array.isArray(group.scopes) ? group.scopes : [];
  const general = group.general;
  if (!general || scopes.some((s) => s.value === general.value && s.pattern === general.pattern)) return scopes;
  // The engine lists its general scope among the others; one that does not is still offered, last.
  return [...scopes, general];
}

function generalIndex(scopes: readonly ScopeOption[], general: ScopeOption | undefined): number {
  if (!general) return 0;
  const at = scopes.findIndex((s) => s.value === general.value && s.pattern === general.pattern);
  return at < 0 ? 0 : at;
}

function initialScope(group: AskGroup, scopes: readonly ScopeOption[]): number {
  const general = generalIndex(scopes, group.general);
  if (scopes[general] && scopeAllowed(scopes[general], group.limits)) return general;
  const first = scopes.findIndex((s) => scopeAllowed(s, group.limits));
  return first < 0 ? general : first;
}

function longestApproval(group: AskGroup): number | null {
  const limits = group.limits;
  return limits?.life === "time" && typeof limits.minutes === "number" ? limits.minutes : null;
}

function whyText(group: AskGroup): string {
  const first = group.items[0];
  if (!group.blocked && first?.escalation) return first.escalation;
  if (group.blocked) return "A deny rule blocks this.";
  if (group.rule) return `Your rule asks: ${limitsText(group.limits).toLowerCase()}.`;
  const shortcut = capabilityShortcut(group);
  if (shortcut) return `${shortcut.label} is set to ask.`;
  if (first?.reason) return displayError(first.reason);
  return "No rule covers this, and unmatched actions ask you.";
}

export function AskCard({ client, group, groups, running, run, onOpenRule }: AskCardProps) {
  const scopes = scopeList(group);
  const longest = longestApproval(group);
  const [chosen, setChosen] = useState(() => initialScope(group, scopes));
  const [amount, setAmount] = useState(() => String(splitDuration(Math.min(30, longest ?? 30)).value));
  const [unit, setUnit] = useState(() => splitDuration(Math.min(30, longest ?? 30)).unit);
  const [editing, setEditing] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const scope = scopes[chosen] ?? scopes[0];
  const what = askWhat(group.title);
  const shortcut = capabilityShortcut(group);
  const modes = Array.isArray(group.modes) ? group.modes : [];
  const has = (mode: string) => modes.includes(mode);
  const exactIndex = scopes.findIndex((s) => s.value === "exact");
  const general = generalIndex(scopes, group.general);
  const exact = exactIndex >= 0 && exactIndex !== general ? scopes[exactIndex] : null;
  const amountNumber = Number(amount);
  const durationLabel = `${amount} ${amountNumber === 1 ? unit.replace(/s$/, "") : unit}`;
  const minutes = toMinutes(amountNumber, unit);

  const workers = [...new Set(group.items.map((r) => r.worker || r.agent_id))].join(", ");
  const oldest = group.items.reduce((min, r) => Math.min(min, r.waiting_since), Infinity);
  const age = `waiting ${ageText(Math.max(0, Date.now() / 1000 - oldest))}`;

  const decide = (mode: string, on: ScopeOption | undefined = scope) => {
    if (!on) return;
    if (mode === "timed") {
      if (!(minutes > 0)) {
        setError("Choose a valid positive duration.");
        return;
      }
      if (longest !== null && minutes > longest) {
        setError(`Your rule lets an approval last up to ${durationText(longest)}.`);
        return;
      }
    }
    setError(null);
    run(async () => {
      const request = mode === "timed" ? { key: group.key, scope: on.value, mode, minutes } : { key: group.key, scope: on.value, mode };
      const answer = (await client.decidePermissionAsks(request)) as unknown as DecideResult;
      return decisionSummary(answer, { what, duration: durationLabel });
    });
  };

  const allowCapability = () => {
    if (!shortcut || !scope) return;
    setError(null);
    run(async () => {
      await client.setPermissionGroups({ [shortcut.group]: { subcategories: { [shortcut.sub]: "allow" } } });
      const mode = has("once") ? "once" : has("session") ? "session" : "timed";
      const request =
        mode === "timed"
          ? { key: group.key, scope: scope.value, mode, minutes: longest ?? 30 }
          : { key: group.key, scope: scope.value, mode };
      const answer = (await client.decidePermissionAsks(request)) as unknown as DecideResult;
      const resumed = answer?.resumed ?? [];
      return `Always allowed: ${shortcut.label}. Saved as an override in Settings › Permissions. ${requestsPhrase(resumed)} resumed (${workersPhrase(resumed)}).`;
    });
  };

  const total = groups.reduce((n, g) => n + g.items.length, 0);
  const covered = scope ? askCoverage(groups, group, scope) : [];
  let grant = `This grant resumes ${covered.length === total ? `all ${requestsPhrase(covered)}` : `${requestsPhrase(covered)} of ${total}`} (${workersPhrase(covered)}).`;
  if (exact && chosen === exactIndex && group.items.length > 1) {
    grant += ` Choose “${scopes[general]?.label ?? ""}” to resume the other ${group.items.length - 1} in this item with one grant.`;
  }

  const items: AllowMenuItem[] = [];
  if (has("session")) items.push({ title: "For this session", hint: "Until the session ends", onSelect: () => decide("session") });
  if (has("timed"))
    items.push({ title: `For ${durationLabel}…`, hint: "Choose how long", keepOpen: true, onSelect: () => setEditing(true) });
  if (shortcut) items.push({ title: `Always for ${shortcut.label}`, hint: "Saved as an override in Settings", onSelect: allowCapability });
  const exactAny = exactIndex >= 0 ? scopes[exactIndex] : null;
  if (has("forever") && exactAny && scopeAllowed(exactAny, group.limits))
    items.push({ title: "Always allow this exact request", hint: "Kept in Saved actions", onSelect: () => decide("forever", exactAny) });

  const showMenu = !group.blocked && (has("session") || has("timed"));
  const ruleLink =
    onOpenRule && (group.rule || !group.blocked) ? (
      <>
        {" "}
        <button type="button" className="link-button" onClick={() => onOpenRule(group.rule ?? undefined)}>
          {group.blocked ? "Change the rule that blocks this" : group.rule ? "Change the rule" : "Add a rule"}
        </button>
      </>
    ) : null;

  const decisions =
    modes.length === 0 ? null : (
      <div className="perm-decisions">
        {has("deny") && (
          <button type="button" className="btn" disabled={running} onClick={() => decide("deny")}>
            Deny
          </button>
        )}
        {has("once") && (
          <button type="button" className="btn" disabled={running} onClick={() => decide("once")}>
            Allow once
          </button>
        )}
        {showMenu && (
          <AllowMenu
            label="Allow"
            disabled={running}
            onPrimary={() => (has("session") ? decide("session") : decide("timed"))}
            items={items}
            footer={(close) =>
              editing && has("timed") ? (
                <div className="duration-editor">
                  <input
                    className="input-underline duration-amount"
                    type="number"
                    min={1}
                    aria-label="Approval duration"
                    value={amount}
                    onChange={(e) => setAmount(e.target.value)}
                  />
                  <select
                    className="input-underline"
                    aria-label="Approval duration unit"
                    value={unit}
                    onChange={(e) => setUnit(e.target.value)}
                  >
                    {durationUnits.map((u) => (
                      <option key={u.value} value={u.value}>
                        {u.label}
                      </option>
                    ))}
                  </select>
                  {longest !== null && <span className="note-small">Up to {durationText(longest)}</span>}
                  <button
                    type="button"
                    className="btn-primary"
                    disabled={running}
                    onClick={() => {
                      close();
                      decide("timed");
                    }}
                  >
                    Allow for {durationLabel}
                  </button>
                </div>
              ) : null
            }
          />
        )}
      </div>
    );

  const details = (
    <>
      <ul className="perm-requests" aria-label="Requests">
        {group.items.map((r) => (
          <li key={`${r.agent_id}:${r.request_id}`}>
            <code className="mono">{r.exact}</code> · {r.worker || r.agent_id} · {waitingAge(r.waiting_since)}
          </li>
        ))}
      </ul>
      {group.items.some((r) => r.summary) && (
        <pre className="pre-block perm-summaries mono">{group.items.map((r) => r.summary ?? "").join("\n")}</pre>
      )}
      {!group.blocked && (
        <div className="perm-scope">
          <label className="perm-scope-label">
            Apply to{" "}
            <select
              className="input-underline"
              aria-label="Approval scope"
              value={chosen}
              onChange={(e) => setChosen(Number(e.target.value))}
            >
              {scopes.map((s, i) => (
                <option key={`${s.value}:${i}`} value={i} disabled={!scopeAllowed(s, group.limits)}>
                  {s.label}
                </option>
              ))}
            </select>
          </label>
          {exact && (
            <button
              type="button"
              className="btn-quiet"
              disabled={chosen === exactIndex || !scopeAllowed(exact, group.limits)}
              onClick={() => setChosen(exactIndex)}
            >
              Narrow to this request
            </button>
          )}
          <p className="note-small perm-grant">{grant}</p>
        </div>
      )}
    </>
  );

  return (
    <PermissionCard
      name={group.title}
      source="hook"
      anchor={group.key}
      who={workers}
      what={`asks to allow ${what}`}
      chip={shortcut?.label}
      age={age}
      why={
        <>
          {whyText(group)}
          {ruleLink}
        </>
      }
      decisions={
        <>
          {decisions}
          {error && (
            <p className="alert" role="alert">
              {error}
            </p>
          )}
        </>
      }
      details={details}
    />
  );
}

