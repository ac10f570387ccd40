'use strict';
// The engine's own facts: version and API, the debug switch, the workspace snapshot.

const path = require('node:path');
const { HttpError, ok, repoFilter } = require('./common');

const routes = [
  {
    method: 'GET',
    path: '/v1/meta',
    handler: (d) => ok({
      api_version: d.cfg.apiVersion,
      engine_version: d.cfg.version,
      pid: process.pid,
      db_path: path.join(d.cfg.home, 'velmora.db'),
      tmux: true,
      airgap: d.cfg.airgap,
      ...d.state.meta,
    }),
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
];

const state = (cfg) => ({
  debug: { staff: cfg.staff, enabled: false },
  workspaces: [],
  alive: {},
  org: { bar: null, notices: [] },
  meta: {},
  jobFailure: null,
});

module.exports = { routes, state };
