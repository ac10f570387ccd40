import { useCallback, useSyncExternalStore } from "react";
import type { WorkspaceRecord } from "../engine/client";
import { agentTrees, sameShapeChanges, type HiddenParents, type TreeNode } from "../model";
import type { AppState } from "../store/state";
import type { AppStore } from "../store/store";

type Alive = Readonly<Record<string, unknown>>;

/** What a session's rows show of the store: its agent tree and the liveness of its agents. */
export interface SessionView {
  tree: TreeNode | null;
  alive: Alive;
}

// What the sidebar shows of an agent and its workspace: a change elsewhere (the time a status began, the git
// counters) redraws nothing.
const AGENT_FIELDS = ["id", "parent_id", "mode", "status", "reported", "locked", "profile", "provider"] as const;
const WORKSPACE_FIELDS = ["id", "branch", "review", "review_state", "asking", "autopilot"] as const;

/** Whether two nodes show the same agent alike: the fields a row reads of it and of its workspace. */
export function sameNodeShown(a: TreeNode, b: TreeNode): boolean {
  if (a.agent !== b.agent && AGENT_FIELDS.some((f) => a.agent[f] !== b.agent[f])) return false;
  return a.workspace === b.workspace || WORKSPACE_FIELDS.every((f) => a.workspace[f] === b.workspace[f]);
}

/** Whether two trees show the same: the same agents, in the same places, with the same fields a row reads. */
export function sameTree(a: TreeNode | null | undefined, b: TreeNode | null): boolean {
  if (!a || !b) return a === b;
  if (a.children.length !== b.children.length || !sameNodeShown(a, b)) return false;
  return a.children.every((child, i) => sameTree(child, b.children[i]));
}

/**
 * A tree brought to a reading in which some workspaces (by id) were replaced by ones of the same shape:
 * its nodes in those take the new workspace and its agent of the same id. The same object when it has no
 * node in them.
 */
function carried(tree: TreeNode, replaced: ReadonlyMap<string, WorkspaceRecord>): TreeNode {
  const move = (node: TreeNode): TreeNode => {
    const children = node.children.map(move);
    const workspace = replaced.get(node.workspace.id);
    if (!workspace) return children.every((c, k) => c === node.children[k]) ? node : { ...node, children };
    const agent = (workspace.agents ?? []).find((a) => a.id === node.agent.id) ?? node.agent;
    return { agent, workspace, children };
  };
  return move(tree);
}

function eachNode(tree: TreeNode | null, visit: (node: TreeNode) => void) {
  if (!tree) return;
  visit(tree);
  for (const child of tree.children) eachNode(child, visit);
}

/**
 * Every listed session's tree, followed from the store one session at a time: an event that changes an
 * agent touches the sessions with a node in that agent's workspace and tells only their rows, so that its
 * cost does not grow with the sessions listed. A view keeps its identity while nothing it shows changed.
 */
export class SessionTrees {
  private workspaces: readonly WorkspaceRecord[];
  private alive: Alive;
  private hidden: HiddenParents;
  private build: ((root: string) => TreeNode | null) | null = null;
  private readonly views = new Map<string, SessionView>();
  // workspace id → the roots whose trees have a node in it
  private readonly rootsIn = new Map<string, Set<string>>();
  private readonly listeners = new Map<string, Set<() => void>>();
  private unsubscribe: (() => void) | null = null;

  constructor(
    private readonly store: AppStore,
    hidden: HiddenParents,
  ) {
    const state = store.getState();
    this.workspaces = state.workspaces;
    this.alive = state.alive;
    this.hidden = hidden;
  }

  /** Follows the store until the returned function is called; catches up with what changed meanwhile. */
  attach(): () => void {
    this.unsubscribe?.();
    const store = this.store;
    const unsubscribe = store.subscribe(() => this.follow(store.getState(), this.hidden));
    this.unsubscribe = unsubscribe;
    this.follow(store.getState(), this.hidden);
    return () => {
      unsubscribe();
      if (this.unsubscribe === unsubscribe) this.unsubscribe = null;
    };
  }

  setHidden(hidden: HiddenParents): void {
    this.follow(this.store.getState(), hidden);
  }

  view(root: string): SessionView {
    const known = this.views.get(root);
    if (known) return known;
    this.build ??= agentTrees(this.workspaces, this.hidden);
    const view = { tree: this.build(root), alive: this.alive };
    this.keep(root, view);
    return view;
  }

  subscribe(root: string, listener: () => void): () => void {
    let set = this.listeners.get(root);
    if (!set) this.listeners.set(root, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size > 0) return;
      this.listeners.delete(root);
      this.keep(root, null);
    };
  }

  /** Sets (or with null forgets) a root's view, and which workspaces its tree reads. */
  private keep(root: string, view: SessionView | null) {
    eachNode(this.views.get(root)?.tree ?? null, (n) => {
      const roots = this.rootsIn.get(n.workspace.id);
      roots?.delete(root);
      if (roots?.size === 0) this.rootsIn.delete(n.workspace.id);
    });
    if (!view) {
      this.views.delete(root);
      return;
    }
    this.views.set(root, view);
    eachNode(view.tree, (n) => {
      let roots = this.rootsIn.get(n.workspace.id);
      if (!roots) this.rootsIn.set(n.workspace.id, (roots = new Set()));
      roots.add(root);
    });
  }

  private follow(state: AppState, hidden: HiddenParents) {
    const { workspaces, alive } = state;
    const changed = new Set<string>();
    if (workspaces !== this.workspaces || hidden !== this.hidden) {
      const replaced = hidden === this.hidden ? sameShapeChanges(this.workspaces, workspaces) : null;
      this.workspaces = workspaces;
      this.hidden = hidden;
      this.build = null;
      if (replaced === null) this.readAgain(changed);
      else this.carry(replaced, changed);
    }
    if (alive !== this.alive) {
      this.alive = alive;
      for (const [root, view] of this.views) {
        let differs = false;
        eachNode(view.tree, (n) => {
          if (alive[n.agent.id] !== view.alive[n.agent.id]) differs = true;
        });
        if (!differs) continue;
        this.views.set(root, { tree: view.tree, alive });
        changed.add(root);
      }
    }
    for (const root of changed) for (const listener of [...(this.listeners.get(root) ?? [])]) listener();
  }

  // A workspace came, went or changed its agents: every tree is read again, and kept where it shows the same.
  private readAgain(changed: Set<string>) {
    const before = new Map(this.views);
    this.views.clear();
    this.rootsIn.clear();
    for (const [root, old] of before) {
      const fresh = this.view(root);
      if (sameTree(old.tree, fresh.tree)) this.views.set(root, old);
      else changed.add(root);
    }
  }

  // Agents changed within their workspaces: only the trees with a node in those are brought along.
  private carry(replaced: readonly WorkspaceRecord[], changed: Set<string>) {
    const byId = new Map(replaced.map((w) => [w.id, w]));
    const touched = new Set<string>();
    for (const id of byId.keys()) for (const root of this.rootsIn.get(id) ?? []) touched.add(root);
    for (const root of touched) {
      const old = this.views.get(root)!;
      const fresh = carried(old.tree!, byId);
      if (sameTree(old.tree, fresh)) continue;
      this.views.set(root, { tree: fresh, alive: old.alive });
      changed.add(root);
    }
  }
}
const idsOf = new WeakMap<TreeNode, ReadonlySet<string>>();

/** The agent ids of a tree, read once per tree. */
export function treeIds(tree: TreeNode | null): ReadonlySet<string> {
  if (!tree) return new Set();
  let ids = idsOf.get(tree);
  if (!ids) {
    const all = new Set<string>();
    eachNode(tree, (n) => all.add(n.agent.id));
    idsOf.set(tree, (ids = all));
  }
  return ids;
}

/** A session's view for one row: it re-renders when that session's tree or its agents' liveness change. */
export function useSessionView(trees: SessionTrees, root: string): SessionView {
  const subscribe = useCallback((listener: () => void) => trees.subscribe(root, listener), [trees, root]);
  const read = useCallback(() => trees.view(root), [trees, root]);
  return useSyncExternalStore(subscribe, read, read);
}
