import { useCallback, useEffect, useMemo, type ReactNode } from "react";
import { PageHeader } from "../frame/PageHeader";
import { openUrl as openOutside } from "../frame/links";
import { appUpdateItem } from "../model/updates";
import { HeldAsks } from "../permissions/HeldAsks";
import { usePermissionAsks } from "../permissions/asks";
import type { InboxScreenProps } from "../routes/slots";
import { useAppState, useSessions, useStore, type AppState } from "../store";
import { forgetGone, useInboxActions } from "./actions";
import { InboxCard, type CardContext, type SessionLink } from "./InboxCard";
import { inboxItemKey, type InboxItem } from "./items";
import { PermissionItemCard } from "./PermissionItemCard";
import { inboxPlaces } from "./places";
import { buildQueue, rootFinder, sessionTitle, type InboxGroup } from "./queue";
import "./inbox.css";

const selectInbox = (s: AppState) => s.inbox as InboxItem[];
const selectWorkspaces = (s: AppState) => s.workspaces;
const selectSynced = (s: AppState) => s.synced;
const selectError = (s: AppState) => s.error;
const selectAppUpdate = (s: AppState) => s.appUpdate;

const LEDE_TAIL = ". Every card goes to its session; permissions velmora holds are answered here, the rest in the agent's terminal.";

/** Everything that waits on the user, by session, with held permission asks first. */
export function InboxScreen(props: InboxScreenProps) {
  const { client, refresh, onOpen, session, onShowAll, onOpenRule, appUpdates } = props;
  const openUrl = props.openUrl ?? openOutside;
  const store = useStore();
  const inbox = useAppState(selectInbox);
  const workspaces = useAppState(selectWorkspaces);
  const synced = useAppState(selectSynced);
  const error = useAppState(selectError);
  const appUpdate = useAppState(selectAppUpdate);
  const sessions = useSessions();
  const asks = usePermissionAsks(client, inbox);
  const latestInbox = useCallback(() => store.getState().inbox as InboxItem[], [store]);
  const actions = useInboxActions(client, latestInbox, refresh);
  const { clearHidden } = actions;

  useEffect(() => {
    clearHidden();
    forgetGone(new Set(inbox.map(inboxItemKey)));
  }, [inbox, clearHidden]);

  const UpdateCard = inboxPlaces.AppUpdateCard;
  const update = session === null && appUpdates && UpdateCard ? appUpdateItem(appUpdate) : null;

  const queue = useMemo(
    () =>
      buildQueue({
        inbox,
        workspaces,
        hidden: sessions.hidden,
        find: sessions.find,
        repoOf: sessions.repoOf,
        repos: sessions.repos,
        session,
        hiddenKeys: actions.hidden,
        held: asks.held,
        asks: asks.groups,
        appUpdate: update !== null,
      }),
    [inbox, workspaces, sessions, session, actions.hidden, asks.held, asks.groups, update],
  );
  const rootOf = useMemo(() => rootFinder(workspaces, sessions.hidden), [workspaces, sessions.hidden]);

  const limitedTitle = session === null ? null : sessionTitle(sessions.find, session);
  let lede: string;
  if (synced && queue.count > 0) {
    lede = `${queue.count} waiting across ${queue.sessions} session${queue.sessions === 1 ? "" : "s"}`;
    if (limitedTitle !== null) lede += ` (only ${limitedTitle})`;
    lede += LEDE_TAIL;
  } else {
    lede = limitedTitle !== null ? `Nothing waits on you in ${limitedTitle}.` : "Nothing waits on you.";
  }
  const shownItems = queue.groups.reduce((n, g) => n + g.items.length, 0);

  const context: CardContext = { client, workspaces, repos: sessions.repos, actions, refresh, onOpen };
  const linkOf = (item: InboxItem): SessionLink | null => {
    const root = rootOf(item.agent_id);
    const repo = root === null ? null : sessions.repoOf(root);
    return root !== null && repo && item.agent_id ? { root, repo, agent: item.agent_id } : null;
  };
  const afterDecision = () => {
    void asks.reload();
    void refresh();
  };

  return (
    <div className="inbox">
      <PageHeader title="Inbox" lede={lede}>
        {limitedTitle !== null && (
          <>
            <span className="inbox-only">Only {limitedTitle}</span>
            <button type="button" className="btn" onClick={onShowAll}>
              Show every session{inbox.length > shownItems ? ` (${inbox.length})` : ""}
            </button>
          </>
        )}
      </PageHeader>

      {error && (
        <div className="alert" role="alert">
          <p>{error}</p>
          <button type="button" className="btn" onClick={() => void refresh()}>
            Retry
          </button>
        </div>
      )}
      {!synced && !error && (
        <p className="empty-note" role="status">
          Loading…
        </p>
      )}
      {synced && queue.count === 0 && (
        <div className="inbox-clear card">
          <span className="inbox-clear-mark" aria-hidden="true">
            ✓
          </span>
          <p className="section-title">All clear</p>
          <p className="note-small">
            Nothing needs you. The workers keep going, and anything that waits on you shows up here and on the sidebar's Inbox
            entry.
          </p>
        </div>
      )}

      <div className="inbox-queue">
        {update && UpdateCard && appUpdates && (
          <section className="inbox-group" aria-label="This app">
            <GroupHead title="This app" subtitle="velmora on this computer" />
            <UpdateCard item={update} appUpdates={appUpdates} openUrl={openUrl} />
          </section>
        )}
        <HeldAsks client={client} groups={queue.asks} onDone={afterDecision} onOpenRule={onOpenRule} />
        {queue.groups.map((group) => (
          <GroupSection key={group.key} group={group} context={context} linkOf={linkOf} />
        ))}
      </div>
    </div>
  );
}

function GroupHead({ title, subtitle, children }: { title: string; subtitle?: string; children?: ReactNode }) {
  return (
    <div className="inbox-group-head">
      <div className="inbox-group-titles">
        <h2 className="section-title inbox-group-title">{title}</h2>
        {subtitle && <p className="inbox-group-subtitle mono">{subtitle}</p>}
      </div>
      {children}
    </div>
  );
}

function GroupSection({
  group,
  context,
  linkOf,
}: {
  group: InboxGroup;
  context: CardContext;
  linkOf: (item: InboxItem) => SessionLink | null;
}) {
  const { onOpen } = context;
  return (
    <section className="inbox-group" aria-label={group.title}>
      <GroupHead title={group.title} subtitle={group.subtitle}>
        {group.root && group.repo && onOpen && (
          <button type="button" className="link-button" onClick={() => onOpen(group.root!, group.repo!)}>
            Open the session ›
          </button>
        )}
      </GroupHead>
      {group.items.map((item, i) => {
        const props = {
          ...context,
          item,
          link: linkOf(item),
          sessionTitle: group.root ? group.title : undefined,
          repo: group.repo,
        };
        const key = `${inboxItemKey(item)}#${i}`;
        return item.kind === "permission" ? <PermissionItemCard key={key} {...props} /> : <InboxCard key={key} {...props} />;
      })}
    </section>
  );
}
