import { AllowMenu } from "../permissions/AllowMenu";
import { PermissionCard } from "../permissions/PermissionCard";
import { agentDisplayName } from "../model/marks";
import { itemAge, NoteLine, type InboxCardProps } from "./InboxCard";
import { inboxItemKey, isAnswerable, itemHeadline, promptText, type PermissionChoice } from "./items";

/** A permission prompt from the inbox: answered here when the engine offers choices, else in the agent's window. */
export function PermissionItemCard(props: InboxCardProps) {
  const { item, actions, link, onOpen, workspaces } = props;
  const key = inboxItemKey(item);
  const busy = actions.busy.has(key);
  const answerable = isAnswerable(item);
  const prompt = promptText(item, answerable);
  const who = item.agent_id ? agentDisplayName(workspaces, item.agent_id) : "An agent";
  const age = `waiting ${itemAge(key).replace(/ ago$/, "")}`;
  const note = actions.notes[key];
  const details = <pre className="pre-block perm-prompt mono">{prompt.whole || itemHeadline(item)}</pre>;

  if (!answerable) {
    const firstLine = (prompt.lead ?? prompt.whole).split("\n")[0];
    // A bare target would read twice, once as the line and once as the command: show it once, as code.
    const line = prompt.lead === null && prompt.code !== null ? "" : firstLine;
    return (
      <PermissionCard
        name={`${who} permission`}
        source="window"
        who={who}
        what={
          <>
            asks: {line}
            {prompt.code && (
              <>
                {line && " "}
                <code className="mono">{prompt.code}</code>
              </>
            )}
          </>
        }
        chip="Agent prompt"
        age={age}
        why={item.permission?.terminal || "Velmora can't answer this one: it is a question for the agent itself"}
        note={
          <>
            <NoteLine note={note} />
            <div className="notice perm-window-banner" role="note">
              <span>Answer in the agent’s window</span>
              {link && onOpen && (
                <button type="button" className="btn" onClick={() => onOpen(link.root, link.repo, link.agent)}>
                  Open {who}
                </button>
              )}
            </div>
          </>
        }
        details={details}
      />
    );
  }

  const permission = item.permission ?? {};
  const choices = permission.choices ?? [];
  const answer = (choice: PermissionChoice) =>
    void actions.run(item, "permission", {
      request: permission.request_id ?? null,
      digest: permission.digest ?? null,
      choice: choice.choice,
    });
  const deny = choices.find((c) => c.choice === "deny");
  const once = choices.find((c) => c.choice.endsWith("once"));
  const rest = choices.filter((c) => c !== deny && c !== once);
  const primary = rest.find((c) => c.choice.includes("session"));

  return (
    <PermissionCard
      name={`${who} permission`}
      source="hook"
      who={who}
      what={
        <>
          wants to run <code className="mono">{prompt.code ?? prompt.whole}</code>
        </>
      }
      age={age}
      why={item.reason || "Held by velmora"}
      note={<NoteLine note={note} />}
      decisions={
        <div className="perm-decisions">
          {deny && (
            <button type="button" className="btn" disabled={busy} title={deny.rule ?? undefined} onClick={() => answer(deny)}>
              Deny
            </button>
          )}
          {once && (
            <button type="button" className="btn" disabled={busy} title={once.rule ?? undefined} onClick={() => answer(once)}>
              Allow once
            </button>
          )}
          {rest.length > 0 && (
            <AllowMenu
              label="Allow"
              disabled={busy}
              onPrimary={primary ? () => answer(primary) : null}
              items={rest.map((c) => ({ title: c.label, hint: c.rule || "Answered at once", onSelect: () => answer(c) }))}
            />
          )}
        </div>
      }
      details={details}
    />
  );
}
