'use strict';
// The engine's "/v1/" routes. Each entry is a method, a path pattern (":name" takes one segment,
// percent-decoded) and a handler (daemon, request) → {status, body}. A handler signals a failure by
// throwing HttpError; its code and message become the engine's error body. To add a route, add a row.

const { HttpError } = require('./answers');

function ok(body) {
  return { status: 200, body };
}

function repoFilter(req) {
  const repo = req.query.get('repo');
  return repo === null || repo === '' ? null : repo;
}

function knownRepo(state, root) {
  return state.repos.some((r) => r && r.repo_root === root) || Object.hasOwn(state.config.repos, root);
}

function findSession(state, id) {
  for (const [root, list] of Object.entries(state.sessions)) {
    const session = (list || []).find((s) => s.id === id);
    if (session) return { session, root };
  }
  throw new HttpError(404, 'not_found', `no session ${id}`);
}

let jobCount = 0;

// A job's first progress event goes out before the answer that names the job, as a busy engine's
// may; the page must still match it. The outcome follows on the next turn.
function startJob(d, text, result) {
  jobCount += 1;
  const job = `job-${jobCount}`;
  d.events.push({ kind: 'job.progress', payload: { job, text } });
  setImmediate(() => {
    const failure = d.state.jobFailure;
    if (typeof failure === 'string') d.events.push({ kind: 'job.failed', payload: { job, error: { message: failure } } });
    else d.events.push({ kind: 'job.done', payload: { job, result } });
  });
  return ok({ job });
}

const table = [
  {
    method: 'GET',
    path: '/v1/meta',
    handler: (d) => ok({
      api_version: d.cfg.apiVersion,
      engine_version: d.cfg.version,
      pid: process.pid,
      db_path: require('node:path').join(d.cfg.home, 'velmora.db'),
      tmux: true,
      airgap: d.cfg.airgap,
      ...d.state.meta,
    }),
  },
  { method: 'GET', path: '/v1/repos', handler: (d) => ok(d.state.repos) },
  {
    method: 'GET',
    path: '/v1/config',
    handler: (d, req) => {
      const repo = repoFilter(req);
      if (repo !== null && !knownRepo(d.state, repo)) {
        throw new HttpError(404, 'not_found', `no repository ${repo} is known to velmora`);
      }
      const repoSettings = repo === null ? null : { airgap: false, ...(d.state.config.repos[repo] || {}) };
      return ok({ repo: repoSettings, user: d.state.config.user, overrides: d.state.overrides });
    },
  },
  { method: 'GET', path: '/v1/debug', handler: (d) => ok(d.state.debug) },
  {
    method: 'PUT',
    path: '/v1/debug',
    handler: (d, req) => {
      if (!req.body || typeof req.body.enabled !== 'boolean') {
        throw new HttpError(400, 'bad_request', 'enabled must be true or false');
      }
      d.state.debug = { ...d.state.debug, enabled: req.body.enabled };
      return ok(d.state.debug);
    },
  },
  {
    method: 'GET',
    path: '/v1/snapshot',
    handler: (d, req) => {
      const repo = repoFilter(req);
      return ok(d.state.workspaces.filter((w) => repo === null || w.repo_root === repo));
    },
  },
  {
    method: 'GET',
    path: '/v1/inbox',
    handler: (d, req) => {
      const repo = repoFilter(req);
      return ok(d.state.inbox.filter((i) => repo === null || i.repo === repo || i.repo_root === repo));
    },
  },
  // Sessions by repository root (state.sessions), agents by id (the workspaces' agents first, then
  // state.agents for agents that left every workspace), and jobs that report through the event stream.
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
  { method: 'POST', path: '/v1/engine/upgrade', handler: (d) => startJob(d, 'upgrading the engine', { version: d.cfg.version }) },
  { method: 'POST', path: '/v1/setup/codex-hook', handler: (d) => startJob(d, 'installing the codex hook', {}) },
];

function compile(pattern) {
  return pattern.split('/');
}

for (const route of table) route.segments = compile(route.path);

// Finds the route for a method and a path without its query. Gives {route, params}, or
// {allowed: [methods]} when the path is known under other methods only, or null.
function match(method, pathname) {
  const parts = pathname.split('/');
  const allowed = [];
  for (const route of table) {
    if (route.segments.length !== parts.length) continue;
    const params = {};
    let fits = true;
    for (let i = 0; i < parts.length && fits; i += 1) {
      const seg = route.segments[i];
      if (seg.startsWith(':')) {
        try {
          params[seg.slice(1)] = decodeURIComponent(parts[i]);
        } catch {
          fits = false;
        }
        if (parts[i] === '') fits = false;
      } else if (seg !== parts[i]) {
        fits = false;
      }
    }
    if (!fits) continue;
    if (route.method === method) return { route, params };
    allowed.push(route.method);
  }
  return allowed.length ? { allowed } : null;
}

module.exports = { table, match };
