'use strict';
// What waits on the user: the inbox, the answers given on its cards and the fixes it can run (a
// sign-in is checked against the routing profiles of areas/agents.js). An answer drops its item and says so on the event
// stream; a test delays or fails an answer with the daemon's rules.

const { HttpError, ok, repoFilter, startJob } = require('./common');

// The id an answer is posted under: the notice's id for an organisation notice, else the agent's.
function actionId(item) {
  return (item.kind === 'org_notice' ? item.notice_id : item.agent_id) ?? '';
}

// Which kind of item each card action answers; "permission" must also name the item's request.
const ANSWERS = { approve: 'plan', accept: 'proposed_checks', decline: 'proposed_checks', read: 'org_notice', permission: 'permission' };

function answered(item, params, body) {
  if (actionId(item) !== params.id) return false;
  const kind = ANSWERS[params.action];
  if (kind !== undefined && item.kind !== kind) return false;
  if (params.action === 'permission') return (item.permission || {}).request_id === (body || {}).request;
  return true;
}

function dropItems(d, keep, event) {
  const gone = d.state.inbox.filter((i) => !keep(i));
  d.state.inbox = d.state.inbox.filter(keep);
  for (const item of gone) {
    d.events.push({ ...event, agent_id: item.agent_id ?? null, workspace_id: item.workspace_id ?? null, repo: item.repo ?? item.repo_root });
  }
  return gone;
}

const routes = [
  {
    method: 'GET',
    path: '/v1/inbox',
    handler: (d, req) => {
      const repo = repoFilter(req);
      return ok(d.state.inbox.filter((i) => repo === null || i.repo === repo || i.repo_root === repo));
    },
  },
  {
    method: 'POST',
    path: '/v1/inbox/:id/:action',
    handler: (d, req) => {
      const { params, body } = req;
      const item = d.state.inbox.find((i) => answered(i, params, body));
      if (!item) throw new HttpError(404, 'not_found', `nothing in the inbox answers ${params.action} for ${params.id}`);
      dropItems(d, (i) => i !== item, { kind: 'inbox.answered', payload: { action: params.action } });
      return ok({});
    },
  },
  {
    method: 'POST',
    path: '/v1/setup/codex-hook',
    handler: (d) =>
      startJob(d, 'installing the codex hook', {}, {
        onDone: () => dropItems(d, (i) => !(i.kind === 'setup' && i.fix === 'codex_hook_trust'), { kind: 'inbox.fixed', payload: {} }),
      }),
  },
];

const state = () => ({ inbox: [] });

// Changes items behind the page's back: every item whose fields equal `match` takes the fields of `set`
// (a `permission` object is merged). Nothing is announced unless `event` names an event kind to send.
const control = {
  'PATCH /_control/inbox': (d, body) => {
    const match = body.match && typeof body.match === 'object' ? body.match : null;
    const set = body.set && typeof body.set === 'object' ? body.set : null;
    if (!match || !set) throw new Error('expected {match: {...}, set: {...}}');
    const hits = d.state.inbox.filter((i) => Object.entries(match).every(([k, v]) => i[k] === v));
    if (hits.length === 0) throw new Error('no inbox item matches');
    for (const item of hits) {
      const permission = set.permission && item.permission ? { ...item.permission, ...set.permission } : set.permission;
      Object.assign(item, set, permission === undefined ? {} : { permission });
    }
    if (typeof body.event === 'string') d.events.push({ kind: body.event, agent_id: hits[0].agent_id ?? null });
    return hits;
  },
};

module.exports = { routes, state, control };
