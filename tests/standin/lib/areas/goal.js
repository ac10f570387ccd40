'use strict';
// Goals and pull-request readiness by session root: state.goals (root → goal record) and
// state.readiness (root → {ready, reasons, pr}). Turning autopilot on or off is told as an event.

const { HttpError, ok } = require('./common');

const routes = [
  {
    method: 'GET',
    path: '/v1/goal',
    handler: (d, req) => {
      const root = req.query.get('root');
      if (!root) throw new HttpError(400, 'bad_request', 'root is required');
      return ok(d.state.goals[root] ?? null);
    },
  },
  {
    method: 'POST',
    path: '/v1/goal/enabled',
    handler: (d, req) => {
      const body = req.body || {};
      if (typeof body.root !== 'string' || typeof body.enabled !== 'boolean') {
        throw new HttpError(400, 'bad_request', 'root must be text and enabled true or false');
      }
      const goal = d.state.goals[body.root];
      if (!goal) throw new HttpError(404, 'not_found', `no goal for ${body.root}`);
      goal.enabled = body.enabled;
      d.events.push({ kind: body.enabled ? 'autopilot.enabled' : 'autopilot.disabled', root_id: body.root });
      return ok({ root: body.root, enabled: body.enabled });
    },
  },
  {
    method: 'GET',
    path: '/v1/sessions/:id/pr/readiness',
    handler: (d, req) => ok(d.state.readiness[req.params.id] ?? { ready: false, reasons: ['milestones are still open'], pr: null }),
  },
];

const state = () => ({ goals: {}, readiness: {} });

module.exports = { routes, state };
