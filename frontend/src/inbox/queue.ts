// The inbox's queue: which items show, in which group under which heading, and how many things wait.

import type { AgentRecord, RepoRecord, SessionRecord, WorkspaceRecord } from "../engine/client";
import { rootAgentOf, type HiddenParents } from "../model/tree";
import type { AskGroup } from "../permissions/asks";
import { inboxItemKey, type InboxItem } from "./items";

export interface InboxGroup {
  key: string;
  title: string;
  subtitle?: string;
  root?: string;
  repo?: string;
  items: InboxItem[];
}

export interface QueueInput {
  inbox: readonly InboxItem[];
  workspaces: readonly WorkspaceRecord[];
  hidden: HiddenParents;
  find: (id: string) => SessionRecord | null;
  repoOf: (id: string) => string | null;
  repos: readonly RepoRecord[] | null;
  session: string | null;
  hiddenKeys: ReadonlySet<string>;
  held: (item: InboxItem) => boolean;
  asks: readonly AskGroup[];
  appUpdate: boolean;
}

export interface Queue {
  groups: InboxGroup[];
  asks: AskGroup[];
  count: number;
  sessions: number;
}

export function sessionTitle(find: (id: string) => SessionRecord | null, root: string): string {
  const s = find(root);
  return s?.name || s?.goal || root;
}

function repoName(repos: readonly RepoRecord[] | null, root: string): string {
  return repos?.find((r) => r.repo_root === root)?.name || root;
}

/** The root session of each agent, found once per queue. */
export function rootFinder(workspaces: readonly WorkspaceRecord[], hidden: HiddenParents) {
  const agents: AgentRecord[] = workspaces.flatMap((w) => w.agents ?? []);
  const cache = new Map<string, string | null>();
  return (agent: string | null | undefined): string | null => {
    if (!agent) return null;
    if (!cache.has(agent)) cache.set(agent, rootAgentOf(agents, agent, hidden));
    return cache.get(agent) ?? null;
  };
}

export function buildQueue(input: QueueInput): Queue {
  const rootOf = rootFinder(input.workspaces, input.hidden);
  const shown = input.inbox.filter((item) => {
    if (input.session !== null && rootOf(item.agent_id) !== input.session) return false;
    if (input.hiddenKeys.has(inboxItemKey(item))) return false;
    return !input.held(item);
  });

  const groups = new Map<string, InboxGroup>();
  for (const item of shown) {
    const root = rootOf(item.agent_id);
    const key = root ?? (item.agent_id ? `ws:${item.workspace_id || item.agent_id}` : item.kind === "setup" ? "setup" : "org");
    let group = groups.get(key);
    if (!group) {
      group = heading(key, item, root, input);
      groups.set(key, group);
    }
    group.items.push(item);
  }

  const asks =
    input.session === null
      ? [...input.asks]
      : input.asks
          .map((g) => ({ ...g, items: g.items.filter((r) => r.root_id === input.session) }))
          .filter((g) => g.items.length > 0);

  const list = [...groups.values()];
  return {
    groups: list,
    asks,
    count: shown.length + asks.length + (input.appUpdate && input.session === null ? 1 : 0),
    sessions: list.filter((g) => g.root !== undefined).length,
  };
}

function heading(key: string, item: InboxItem, root: string | null, input: QueueInput): InboxGroup {
  if (root === null && item.kind === "setup") return { key, title: "Setup", subtitle: "velmora on this computer", items: [] };
  if (root !== null) {
    const repo = input.repoOf(root);
    const subtitle = repo ? `${root} · ${repoName(input.repos, repo)}` : root;
    return { key, title: sessionTitle(input.find, root), subtitle, root, repo: repo ?? undefined, items: [] };
  }
  if (item.agent_id) return { key, title: item.workspace_id || item.agent_id, subtitle: "not in a session shown here", items: [] };
  return { key, title: "Your org", items: [] };
}
