'use strict';
// Repositories, sessions by repository root (state.sessions) and agents by id (the workspaces'
// agents first, then state.agents for agents that left every workspace).

const { HttpError, ok, repoFilter, findSession } = require('./common');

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

const state = () => ({ repos: [], sessions: {}, agents: [] });

module.exports = { routes, state };
