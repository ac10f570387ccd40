import type { AgentRecord, WorkspaceRecord } from "../engine/client";

export interface TreeNode {
  agent: AgentRecord;
  workspace: WorkspaceRecord;
  children: TreeNode[];
}

/** Agent id → parent id (or null) for agents no longer in any workspace. */
export type HiddenParents = Record<string, string | null>;

interface Placed {
  agent: AgentRecord;
  workspace: WorkspaceRecord;
}

function shownAgents(workspaces: readonly WorkspaceRecord[]): Map<string, Placed> {
  const shown = new Map<string, Placed>();
  for (const workspace of workspaces) {
    for (const agent of workspace.agents ?? []) {
      if (!shown.has(agent.id)) shown.set(agent.id, { agent, workspace });
    }
  }
  return shown;
}

function has(hidden: HiddenParents, id: string): boolean {
  return Object.prototype.hasOwnProperty.call(hidden, id);
}

/**
 * Walks up from an agent's parent: the first shown id is its nearest shown ancestor; hidden ids are passed
 * over to their recorded parent. `missing` is the id at which the walk stopped for lack of knowledge.
 */
function nearestShown(
  agent: AgentRecord,
  shown: Map<string, Placed>,
  hidden: HiddenParents,
): { parent: string | null; missing: string | null } {
  const seen = new Set<string>([agent.id]);
  let id = agent.parent_id ?? null;
  while (id !== null && !seen.has(id)) {
    seen.add(id);
    if (shown.has(id)) return { parent: id, missing: null };
    if (!has(hidden, id)) return { parent: null, missing: id };
    id = hidden[id];
  }
  return { parent: null, missing: null };
}

/**
 * The trees of many sessions over one reading of the workspaces: each agent's nearest shown ancestor is
 * found once, so a list of sessions costs one pass over the agents rather than one per session.
 */
export function agentTrees(
  workspaces: readonly WorkspaceRecord[],
  hiddenParents: HiddenParents = {},
): (rootId: string) => TreeNode | null {
  const shown = shownAgents(workspaces);
  const childrenOf = new Map<string, Placed[]>();
  for (const placed of shown.values()) {
    const { parent } = nearestShown(placed.agent, shown, hiddenParents);
    if (parent === null) continue;
    const list = childrenOf.get(parent) ?? [];
    list.push(placed);
    childrenOf.set(parent, list);
  }
  return (rootId) => {
    const root = shown.get(rootId);
    if (!root) return null;
    const inTree = new Set<string>([rootId]);
    const grow = (placed: Placed): TreeNode => {
      const children: TreeNode[] = [];
      for (const child of childrenOf.get(placed.agent.id) ?? []) {
        if (inTree.has(child.agent.id)) continue;
        inTree.add(child.agent.id);
        children.push(grow(child));
      }
      return { agent: placed.agent, workspace: placed.workspace, children };
    };
    return grow(root);
  };
}

export function buildAgentTree(
  workspaces: readonly WorkspaceRecord[],
  rootId: string,
  hiddenParents: HiddenParents = {},
): TreeNode | null {
  return agentTrees(workspaces, hiddenParents)(rootId);
}

export function missingAncestors(workspaces: readonly WorkspaceRecord[], hiddenParents: HiddenParents = {}): string[] {
  const shown = shownAgents(workspaces);
  const missing: string[] = [];
  for (const placed of shown.values()) {
    const m = nearestShown(placed.agent, shown, hiddenParents).missing;
    if (m !== null && !missing.includes(m)) missing.push(m);
  }
  return missing;
}

export function treeAgentIds(tree: TreeNode | null): Set<string> {
  const ids = new Set<string>();
  const visit = (node: TreeNode) => {
    ids.add(node.agent.id);
    node.children.forEach(visit);
  };
  if (tree) visit(tree);
  return ids;
}

export function rootAgentOf(
  agents: readonly AgentRecord[],
  agentId: string,
  hiddenParents: HiddenParents = {},
): string | null {
  const byId = new Map(agents.map((a) => [a.id, a]));
  if (!byId.has(agentId)) return null;
  let top = agentId;
  const seen = new Set<string>([agentId]);
  let id: string | null = byId.get(agentId)?.parent_id ?? null;
  while (id !== null && !seen.has(id)) {
    seen.add(id);
    const agent = byId.get(id);
    if (agent) {
      top = id;
      id = agent.parent_id ?? null;
    } else if (has(hiddenParents, id)) {
      id = hiddenParents[id];
    } else {
      break;
    }
  }
  return top;
}

export function sessionScope(
  workspaces: readonly WorkspaceRecord[],
  rootId: string,
  workspaceId: string | null | undefined,
  hiddenParents: HiddenParents = {},
): { agents: AgentRecord[]; workspaces: WorkspaceRecord[] } {
  const shown = shownAgents(workspaces);
  const descends = (agent: AgentRecord): boolean => {
    const seen = new Set<string>();
    let id: string | null = agent.id;
    while (id !== null && !seen.has(id)) {
      if (id === rootId) return true;
      seen.add(id);
      const placed = shown.get(id);
      if (placed) id = placed.agent.parent_id ?? null;
      else if (has(hiddenParents, id)) id = hiddenParents[id];
      else id = null;
    }
    return false;
  };
  const agents: AgentRecord[] = [];
  const involved: WorkspaceRecord[] = [];
  const given = workspaces.find((w) => w.id === workspaceId);
  if (given) involved.push(given);
  for (const placed of shown.values()) {
    if (!descends(placed.agent)) continue;
    agents.push(placed.agent);
    if (!involved.includes(placed.workspace)) involved.push(placed.workspace);
  }
  return { agents, workspaces: involved };
}

export function repoRootOf(
  workspace: { id?: string; path?: string | null },
  repositories: readonly { repo_root: string; name: string }[],
  fallback: string | null = null,
): string | null {
  const path = workspace.path ?? "";
  let best: string | null = null;
  let bestLength = -1;
  for (const repo of repositories) {
    const root = repo.repo_root.replace(/\/+$/, "");
    const matches = path === repo.repo_root || path === root || (root !== "" && path.startsWith(`${root}/`));
    if (matches && root.length > bestLength) {
      best = repo.repo_root;
      bestLength = root.length;
    }
  }
  if (best !== null) return best;
  const id = workspace.id ?? "";
  const slash = id.indexOf("/");
  const prefix = slash < 0 ? id : id.slice(0, slash);
  const named = repositories.find((r) => r.name === prefix);
  return named ? named.repo_root : fallback;
}

export function itemsForAgents<T extends { agent_id?: string | null }>(items: readonly T[], ids: ReadonlySet<string>): T[] {
  return items.filter((item) => item.agent_id !== undefined && item.agent_id !== null && ids.has(item.agent_id));
}

/**
 * The workspaces of a new reading that replace ones of the reading before while holding the same agents,
 * in the same order, under the same parents; null when a workspace came, went, moved or changed its agents
 * or their parents. Readings from the store share every workspace an event left alone, so this costs one
 * comparison per workspace and a look at the agents of the replaced ones.
 */
export function sameShapeChanges(before: readonly WorkspaceRecord[], after: readonly WorkspaceRecord[]): WorkspaceRecord[] | null {
  if (before.length !== after.length) return null;
  const replaced: WorkspaceRecord[] = [];
  for (let i = 0; i < after.length; i++) {
    const a = before[i];
    const b = after[i];
    if (a === b) continue;
    const x = a.agents ?? [];
    const y = b.agents ?? [];
    if (a.id !== b.id || x.length !== y.length) return null;
    for (let k = 0; k < x.length; k++) {
      if (x[k].id !== y[k].id || (x[k].parent_id ?? null) !== (y[k].parent_id ?? null)) return null;
    }
    replaced.push(b);
  }
  return replaced;
}
