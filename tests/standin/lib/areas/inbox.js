'use strict';
// What waits on the user, and the fixes the inbox can run.

const { ok, repoFilter, startJob } = require('./common');

const routes = [
  {
    method: 'GET',
    path: '/v1/inbox',
    handler: (d, req) => {
      const repo = repoFilter(req);
      return ok(d.state.inbox.filter((i) => repo === null || i.repo === repo || i.repo_root === repo));
    },
  },
  { method: 'POST', path: '/v1/setup/codex-hook', handler: (d) => startJob(d, 'installing the codex hook', {}) },
];

const state = () => ({ inbox: [] });

module.exports = { routes, state };
