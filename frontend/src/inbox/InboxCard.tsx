import { useEffect, type ReactNode } from "react";
import type { DaemonClient, RepoRecord, WorkspaceRecord } from "../engine/client";
import { ageText } from "../model/ages";
import { agentDisplayName } from "../model/marks";
import { useJob } from "../store/job";
import type { InboxActions } from "./actions";
import { firstSeenAt } from "./actions";
import {
  inboxItemKey,
  inboxKindAccent,
  inboxKindTag,
  inboxKindTitle,
  itemHeadline,
  itemProvider,
  knownFix,
  type InboxItem,
} from "./items";
import { SignInFlow } from "../providers/SignInFlow";
import { inboxPlaces } from "./places";

/** Where a card can send the user: the item's session, when its root and repository are known. */
export interface SessionLink {
  root: string;
  repo: string;
  agent: string;
}

export interface CardContext {
  client: DaemonClient;
  workspaces: readonly WorkspaceRecord[];
  repos: readonly RepoRecord[] | null;
  actions: InboxActions;
  refresh: () => Promise<unknown>;
  onOpen?: (root: string, repo: string, agent?: string) => void;
}

export interface InboxCardProps extends CardContext {
  item: InboxItem;
  /** The group's title when the group is a session. */
  sessionTitle?: string;
  /** The group's repository, for a sign-in's check. */
  repo?: string;
  link: SessionLink | null;
}

export function itemAge(key: string): string {
  const age = ageText(Math.max(0, (Date.now() - firstSeenAt(key)) / 1000));
  return age === "just now" ? age : `${age} ago`;
}

export function whoOf(item: InboxItem, workspaces: readonly WorkspaceRecord[]): { who: string; branch: string | null } | null {
  if (!item.agent_id) return null;
  const who = agentDisplayName(workspaces, item.agent_id);
  const workspace = workspaces.find((w) => w.id === item.workspace_id);
  const branch = workspace?.branch || item.workspace_id || null;
  return { who, branch: branch && branch !== who ? branch : null };
}

export function NoteLine({ note }: { note: { text: string; failed: boolean } | undefined }) {
  if (!note) return null;
  return (
    <p className={note.failed ? "inbox-note tone-failed" : "inbox-note"} role={note.failed ? "alert" : "status"}>
      {note.text}
    </p>
  );
}

export function GoToSession({ link, onOpen }: { link: SessionLink | null; onOpen?: CardContext["onOpen"] }) {
  if (!link || !onOpen) return null;
  return (
    <button type="button" className="link-button inbox-go" onClick={() => onOpen(link.root, link.repo, link.agent)}>
      Go to session ›
    </button>
  );
}

function DetailLine({ item }: { item: InboxItem }) {
  const detail = item.detail ?? "";
  const headline = itemHeadline(item);
  let shown: ReactNode = null;
  switch (item.kind) {
    case "plan":
    case "proposed_checks":
      if (detail) shown = <pre className="pre-block inbox-pre mono">{detail}</pre>;
      break;
    case "org_notice":
      return detail ? <p className="inbox-detail">from your org's {detail}</p> : null;
    case "setup": {
      const fix = knownFix(item);
      if (fix) return <p className="inbox-detail">{fix.help}</p>;
      if (detail) shown = <p className="inbox-detail clamp-3">{detail}</p>;
      break;
    }
    case "credentials":
    case "login":
      break;
    default:
      if (detail) shown = <p className="inbox-detail clamp-3">{detail}</p>;
  }
  if (shown) return shown;
  const reason = item.reason ?? "";
  return reason && reason !== headline ? <p className="inbox-detail clamp-3">{reason}</p> : null;
}

function Hint({ text }: { text: string }) {
  return <span className="inbox-hint">{text}</span>;
}

export function SetupFixButton({ item, client, actions, refresh }: { item: InboxItem } & CardContext) {
  const fix = knownFix(item);
  const { job, busy, start } = useJob();
  const { settle, report } = actions;
  useEffect(() => {
    if (job?.status === "failed") report(item, job.error || "the fix failed", true);
    // Only a change of the job's state reports; the item itself stays the one this button was made for.
  }, [job?.status]);
  if (!fix) return null;
  return (
    <button
      type="button"
      className="btn-primary"
      disabled={busy}
      onClick={() =>
        start(fix.button, () => client.setupCodexHook(), () => {
          settle(item);
          void refresh();
        })
      }
    >
      {busy && <span className="spinner" aria-hidden="true" />}
      {fix.button}
    </button>
  );
}

function routingSignedIn(answer: unknown, provider: string): boolean {
  const profiles = (answer as { profiles?: unknown } | null)?.profiles;
  if (!Array.isArray(profiles)) return false;
  return profiles.some((p) => {
    const r = p as { provider?: unknown; installed?: unknown; signed_in?: unknown } | null;
    return r?.provider === provider && r.installed === true && r.signed_in === true;
  });
}

export function SignInActions(props: { item: InboxItem; repo?: string } & CardContext) {
  const { item, client, workspaces, repos, refresh } = props;
  if (item.kind === "login") return <CloudSignIn />;
  const agent = workspaces.flatMap((w) => w.agents ?? []).find((a) => a.id === item.agent_id);
  const provider = itemProvider(item, agent?.provider ?? null);
  const repo = props.repo ?? repos?.[0]?.repo_root ?? "";
  return (
    <SignInFlow
      small
      provider={provider}
      check={async () => routingSignedIn(await client.routing(repo), provider)}
      onDone={() => void refresh()}
    />
  );
}

function CloudSignIn() {
  const use = inboxPlaces.useCloudSignIn;
  const Status = inboxPlaces.CloudSignInStatus;
  const cloud = use?.();
  return (
    <div className="inbox-signin">
      <button type="button" className="btn-primary" disabled={!cloud || cloud.busy} onClick={() => cloud?.start()}>
        Sign in to velmora
      </button>
      {Status && cloud && <Status job={cloud.job} compact />}
    </div>
  );
}

export function InboxCard(props: InboxCardProps) {
  const { item, actions, link, onOpen, sessionTitle, workspaces } = props;
  const key = inboxItemKey(item);
  const busy = actions.busy.has(key);
  const who = whoOf(item, workspaces);
  const answer = (action: string, body: Record<string, unknown>) => void actions.run(item, action, body);

  let row: ReactNode;
  switch (item.kind) {
    case "plan":
      row = (
        <>
          <button type="button" className="btn-primary" disabled={busy} onClick={() => answer("approve", { feedback: "" })}>
            Approve
          </button>
          <Hint text="to ask for changes, tell it in its session" />
        </>
      );
      break;
    case "proposed_checks":
      row = (
        <>
          <button type="button" className="btn-primary" disabled={busy} onClick={() => answer("accept", { allow_commands: false })}>
            Accept
          </button>
          <button type="button" className="btn-quiet" disabled={busy} onClick={() => answer("decline", {})}>
            Decline
          </button>
        </>
      );
      break;
    case "org_notice":
      row = (
        <button type="button" className="btn" disabled={busy} onClick={() => answer("read", {})}>
          Mark read
        </button>
      );
      break;
    case "setup":
      row = knownFix(item) ? <SetupFixButton {...props} /> : <Hint text="fixed from a terminal: velmora doctor says how" />;
      break;
    case "credentials":
    case "login":
      row = <SignInActions {...props} />;
      break;
    case "review":
    case "merge_failed":
      row = <Hint text="handled in its session" />;
      break;
    default:
      row = <Hint text="answered in its session" />;
  }

  return (
    <article className={`inbox-card accent-${inboxKindAccent(item)}`} aria-label={inboxKindTitle(item)}>
      <div className="inbox-card-body">
        <div className="inbox-card-text">
          <span className="inbox-tag">{inboxKindTag(item)}</span>
          <p className="inbox-headline">{itemHeadline(item)}</p>
          <DetailLine item={item} />
        </div>
        <div className="inbox-card-meta">
          {who && (
            <span className="inbox-who">
              {who.who}
              {who.branch && <span className="inbox-branch"> · {who.branch}</span>}
            </span>
          )}
          {sessionTitle && <span className="inbox-session">{sessionTitle}</span>}
          <span className="inbox-age">{itemAge(key)}</span>
        </div>
      </div>
      <NoteLine note={actions.notes[key]} />
      <div className="inbox-actions">
        {row}
        <GoToSession link={link} onOpen={onOpen} />
      </div>
    </article>
  );
}
