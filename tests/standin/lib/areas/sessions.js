'use strict';
// Repositories, sessions by repository root (state.sessions) and agents by id (the workspaces'
// agents first, then state.agents for agents that left every workspace); what the page does to a
// session or an agent: rename, close, hand over, move the work of a scratch session, close,
// kill or rewind an agent; and the agent profiles of a repository (state.profiles by repository root).

const path = require('node:path');
const { HttpError, ok, repoFilter, findSession, startJob } = require('./common');

function needText(body, key) {
  if (!body || typeof body[key] !== 'string' || body[key].trim() === '') {
    throw new HttpError(400, 'bad_request', `${key} must be text`);
  }
  return body[key];
}

function findAgent(state, id) {
  for (const w of state.workspaces) {
    const at = (w.agents || []).findIndex((a) => a.id === id);
    if (at >= 0) return { workspace: w, at, agent: w.agents[at] };
  }
  throw new HttpError(404, 'not_found', `no agent ${id}`);
}

// Agents leave their workspace; the page still learns their parent through GET /v1/agents/{id}.
function leave(state, found) {
  found.workspace.agents.splice(found.at, 1);
  state.agents = state.agents.filter((a) => a.id !== found.agent.id).concat([{ ...found.agent }]);
}

let sessionCount = 0;

const routes = [
  { method: 'GET', path: '/v1/repos', handler: (d) => ok(d.state.repos) },
  {
    method: 'GET',
    path: '/v1/sessions',
    handler: (d, req) => {
      const repo = repoFilter(req);
      if (repo === null) return ok(Object.values(d.state.sessions).flat());
      return ok(d.state.sessions[repo] || []);
    },
  },
  {
    method: 'POST',
    path: '/v1/sessions/:id/close',
    handler: (d, req) => {
      const { params } = req;
      const { root } = findSession(d.state, params.id);
      d.state.sessions[root] = d.state.sessions[root].filter((s) => s.id !== params.id);
      d.events.push({ kind: 'session.closed', root_id: params.id, repo: root });
      return ok({});
    },
  },
  {
    method: 'POST',
    path: '/v1/sessions/:id/rename',
    handler: (d, req) => {
      const { params } = req;
      if (!req.body || typeof req.body.name !== 'string') throw new HttpError(400, 'bad_request', 'name must be text');
      const { session, root } = findSession(d.state, params.id);
      session.name = req.body.name;
      d.events.push({ kind: 'session.renamed', root_id: params.id, repo: root });
      return ok({});
    },
  },
  {
    method: 'POST',
    path: '/v1/sessions/:id/handover',
    handler: (d, req) => {
      const { id } = req.params;
      const to = needText(req.body, 'to');
      const { session, root } = findSession(d.state, id);
      sessionCount += 1;
      const fresh = { id: `${id}-h${sessionCount}`, status: 'running', created_at: Date.now() / 1000, name: session.name, goal: session.goal, mode: session.mode, handed_to: to };
      session.status = 'paused';
      session.status_since = Date.now() / 1000;
      d.state.sessions[root].push(fresh);
      d.events.push({ kind: 'session.handover', root_id: id, repo: root, payload: { to: fresh.id } });
      return ok({ id: fresh.id });
    },
  },
  {
    // The job's result names the repository the work went to and the branch made there; the number
    // of commits is state.transferCommits (default 1).
    method: 'POST',
    path: '/v1/sessions/:id/transfer',
    handler: (d, req) => {
      const { id } = req.params;
      const target = needText(req.body, 'target_path');
      const { session, root } = findSession(d.state, id);
      const known = d.state.repos.find((r) => r && (target === r.repo_root || target.startsWith(`${r.repo_root}/`)));
      const repoRoot = known ? known.repo_root : target.replace(/\/+$/, '');
      const branch = typeof req.body.branch === 'string' && req.body.branch.trim() !== ''
        ? req.body.branch
        : `velmora/from-${path.basename(root.replace(/\/+$/, ''))}`;
      const commits = Number.isInteger(d.state.transferCommits) ? d.state.transferCommits : 1;
      return startJob(d, 'moving the scratch work', { commits, repo_root: repoRoot, branch }, {
        kind: 'session.transfer',
        onDone: () => {
          session.moved_to = repoRoot;
          session.status = 'paused';
        },
      });
    },
  },
  {
    method: 'POST',
    path: '/v1/agents/:id/close',
    handler: (d, req) => {
      const found = findAgent(d.state, req.params.id);
      const stopped = ['processing', 'starting', 'waiting'].includes(found.agent.status);
      leave(d.state, found);
      d.events.push({ kind: 'agent.closed', agent_id: found.agent.id, workspace_id: found.workspace.id, repo: found.workspace.repo_root });
      return ok({ closed: found.agent.id, stopped });
    },
  },
  {
    method: 'POST',
    path: '/v1/agents/:id/kill',
    handler: (d, req) => {
      const found = findAgent(d.state, req.params.id);
      found.workspace.agents.splice(found.at, 1);
      d.events.push({ kind: 'agent.killed', agent_id: found.agent.id, workspace_id: found.workspace.id, repo: found.workspace.repo_root });
      return ok({ killed: found.agent.id });
    },
  },
  {
    // The rewound worker leaves; a fresh one, "{id}-t{turn}", takes its place under the same parent.
    method: 'POST',
    path: '/v1/agents/:id/rewind',
    handler: (d, req) => {
      const found = findAgent(d.state, req.params.id);
      const to = Number(req.body && req.body.to);
      if (!Number.isInteger(to) || to < 1) throw new HttpError(400, 'bad_request', 'to must be a turn number');
      if (!found.agent.parent_id) throw new HttpError(400, 'bad_request', 'only a worker can be rewound');
      const freshId = `${found.agent.id}-t${to}`;
      return startJob(d, `rewinding to turn ${to}`, { agent: freshId }, {
        kind: 'agent.rewind',
        onDone: () => {
          const now = findAgent(d.state, found.agent.id);
          const profile = typeof req.body.profile === 'string' ? req.body.profile : now.agent.profile;
          const fresh = { ...now.agent, id: freshId, status: 'starting', status_since: Date.now() / 1000, reported: false, profile };
          delete fresh.window;
          leave(d.state, now);
          now.workspace.agents.splice(now.at, 0, fresh);
          d.events.push({ kind: 'agent.rewound', agent_id: freshId, workspace_id: now.workspace.id, repo: now.workspace.repo_root });
        },
      });
    },
  },
  {
    method: 'GET',
    path: '/v1/profiles',
    handler: (d, req) => {
      const repo = repoFilter(req);
      return ok(repo === null ? [] : d.state.profiles[repo] || []);
    },
  },
  {
    method: 'GET',
    path: '/v1/agents/:id',
    handler: (d, req) => {
      const { params } = req;
      for (const w of d.state.workspaces) {
        const agent = (w.agents || []).find((a) => a.id === params.id);
        if (agent) return ok({ ...agent, workspace_id: w.id });
      }
      const hidden = d.state.agents.find((a) => a.id === params.id);
      if (hidden) return ok(hidden);
      throw new HttpError(404, 'not_found', `no agent ${params.id}`);
    },
  },
];

const state = () => ({ repos: [], sessions: {}, agents: [], profiles: {}, transferCommits: 1 });

module.exports = { routes, state };
