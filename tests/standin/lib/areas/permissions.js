'use strict';
// The permission requests the engine holds for the user, grouped as the inbox shows them (state.asks),
// and the decisions that resume or stop them. Every decision is kept in state.decisions, and the
// capability switches in state.permission_groups, so a test can read what the page decided.

const { HttpError, ok, repoFilter } = require('./common');

const DENIALS = ['deny', 'always-deny'];

function checkDecision(group, body) {
  const mode = body.mode;
  if (typeof mode !== 'string' || !(group.modes || []).includes(mode === 'always-deny' ? 'deny' : mode)) {
    throw new HttpError(400, 'bad_request', `mode ${JSON.stringify(mode)} is not offered for ${group.key}`);
  }
  const scope = (group.scopes || []).find((s) => s.value === body.scope);
  if (!scope) throw new HttpError(400, 'bad_request', `no scope ${JSON.stringify(body.scope)} in ${group.key}`);
  if (mode === 'timed' && !(Number.isFinite(body.minutes) && body.minutes > 0)) {
    throw new HttpError(400, 'bad_request', 'a timed approval needs minutes above 0');
  }
  return scope;
}

const routes = [
  {
    method: 'GET',
    path: '/v1/permissions/asks',
    handler: (d, req) => {
      const repo = repoFilter(req);
      return ok(d.state.asks.filter((g) => repo === null || g.repo === repo));
    },
  },
  {
    method: 'POST',
    path: '/v1/permissions/asks/decide',
    handler: (d, req) => {
      const body = req.body || {};
      const group = d.state.asks.find((g) => g.key === body.key);
      if (!group) throw new HttpError(404, 'not_found', `no ask ${body.key}`);
      const scope = checkDecision(group, body);
      // The exact scope reaches the one request it names; any wider scope reaches the whole group.
      const reached = group.items.filter((r) => scope.value !== 'exact' || r.exact === scope.pattern);
      group.items = group.items.filter((r) => !reached.includes(r));
      d.state.asks = d.state.asks.filter((g) => g.items.length > 0);
      const ids = new Set(reached.map((r) => `${r.agent_id}\n${r.request_id}`));
      d.state.inbox = d.state.inbox.filter(
        (i) => !(i.kind === 'permission' && i.permission && ids.has(`${i.agent_id}\n${i.permission.request_id}`)),
      );
      const list = reached.map((r) => ({ exact: r.exact, agent_id: r.agent_id, request_id: r.request_id }));
      const denied = DENIALS.includes(body.mode);
      d.state.decisions.push({ key: group.key, scope: scope.value, mode: body.mode, minutes: body.minutes ?? null, requests: list });
      d.events.push({ kind: 'permission.decided', repo: group.repo, payload: { key: group.key, mode: body.mode } });
      return ok({
        mode: body.mode,
        scope: { label: scope.label },
        resumed: denied ? [] : list,
        stopped: denied ? list : [],
        skipped: [],
      });
    },
  },
  {
    method: 'PUT',
    path: '/v1/permissions/groups',
    handler: (d, req) => {
      const groups = (req.body || {}).groups;
      if (!groups || typeof groups !== 'object') throw new HttpError(400, 'bad_request', 'groups must be an object');
      for (const [group, value] of Object.entries(groups)) {
        const subs = (value && value.subcategories) || {};
        const current = d.state.permission_groups[group] || { subcategories: {} };
        d.state.permission_groups[group] = { subcategories: { ...current.subcategories, ...subs } };
      }
      return ok({ groups: d.state.permission_groups });
    },
  },
];

const state = () => ({ asks: [], decisions: [], permission_groups: {} });

module.exports = { routes, state };
