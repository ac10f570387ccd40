'use strict';
// Settings layers and the engine's own upkeep.

const { HttpError, ok, repoFilter, knownRepo, startJob } = require('./common');

const routes = [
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
  { method: 'POST', path: '/v1/engine/upgrade', handler: (d) => startJob(d, 'upgrading the engine', { version: d.cfg.version }) },
];

const state = () => ({ config: { user: {}, repos: {} }, overrides: {} });

module.exports = { routes, state };
