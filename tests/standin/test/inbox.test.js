'use strict';
// The inbox's routes: answers drop their item, held asks resume their requests, and an item can be
// changed behind the page's back.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startDaemon, request, control } = require('../testing');

const SCOPES = [
  { value: 'exact', pattern: 'npm test', label: 'This command only · npm test', level: null },
  { value: 'general', pattern: 'npm test *', label: 'Commands starting with npm test', level: null },
];
const ASK = {
  key: 'g1', title: 'Allow running npm test?', kind: 'bash', repo: '/srv/app', scopes: SCOPES, general: SCOPES[1],
  limits: null, modes: ['deny', 'once', 'session'], rule: null, blocked: false,
  items: [
    { agent_id: 'w1', request_id: 'r1', exact: 'npm test', waiting_since: 1, root_id: 'sup' },
    { agent_id: 'w2', request_id: 'r2', exact: 'npm test --ci', waiting_since: 2, root_id: 'sup' },
  ],
};
const INBOX = [
  { kind: 'plan', agent_id: 'w1', workspace_id: 'app/a', reason: 'plan', detail: 'do it' },
  { kind: 'question', agent_id: 'w1', workspace_id: 'app/a', reason: 'which?' },
  { kind: 'org_notice', notice_id: 'n1', reason: 'audit' },
  { kind: 'permission', agent_id: 'w2', workspace_id: 'app/b', reason: 'x', permission: { request_id: 'r2', via: 'hook' } },
  { kind: 'setup', fix: 'codex_hook_trust', reason: 'codex hook untrusted' },
];

async function seeded(t) {
  const daemon = await startDaemon(t);
  await control(daemon.info, 'PATCH', '/state', { inbox: INBOX, asks: [ASK] });
  return daemon.info;
}

const kinds = async (info) => (await request(info, 'GET', '/v1/inbox')).json.map((i) => i.kind);

test('an answer drops the item it answers and no other', async (t) => {
  const info = await seeded(t);
  assert.equal((await request(info, 'POST', '/v1/inbox/w1/approve', { body: { feedback: '' } })).status, 200);
  assert.deepEqual(await kinds(info), ['question', 'org_notice', 'permission', 'setup']);
  assert.equal((await request(info, 'POST', '/v1/inbox/n1/read', { body: {} })).status, 200);
  const again = await request(info, 'POST', '/v1/inbox/w1/approve', { body: { feedback: '' } });
  assert.equal(again.status, 404);
  const wrong = await request(info, 'POST', '/v1/inbox/w2/permission', { body: { request: 'nope', choice: 'deny' } });
  assert.equal(wrong.status, 404);
  assert.deepEqual(await kinds(info), ['question', 'permission', 'setup']);
});

test('a decision on the exact scope resumes that request only, and drops its inbox item', async (t) => {
  const info = await seeded(t);
  const r = await request(info, 'POST', '/v1/permissions/asks/decide', { body: { key: 'g1', scope: 'exact', mode: 'once' } });
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, {
    mode: 'once', scope: { label: 'This command only · npm test' },
    resumed: [{ exact: 'npm test', agent_id: 'w1', request_id: 'r1' }], stopped: [], skipped: [],
  });
  assert.deepEqual((await request(info, 'GET', '/v1/permissions/asks')).json[0].items.map((i) => i.request_id), ['r2']);
  const deny = await request(info, 'POST', '/v1/permissions/asks/decide', { body: { key: 'g1', scope: 'general', mode: 'deny' } });
  assert.deepEqual(deny.json.stopped.map((s) => s.request_id), ['r2']);
  assert.deepEqual((await request(info, 'GET', '/v1/permissions/asks')).json, []);
  assert.ok(!(await kinds(info)).includes('permission'));
  const state = await control(info, 'GET', '/state');
  assert.deepEqual(state.decisions.map((d) => [d.scope, d.mode]), [['exact', 'once'], ['general', 'deny']]);
});

test('a decision the group does not offer is refused and changes nothing', async (t) => {
  const info = await seeded(t);
  for (const body of [
    { key: 'g1', scope: 'general', mode: 'forever' },
    { key: 'g1', scope: 'wide', mode: 'once' },
    { key: 'g9', scope: 'general', mode: 'once' },
  ]) {
    const r = await request(info, 'POST', '/v1/permissions/asks/decide', { body });
    assert.ok(r.status === 400 || r.status === 404, JSON.stringify(body));
  }
  assert.equal((await request(info, 'GET', '/v1/permissions/asks')).json[0].items.length, 2);
});

test('capability switches add up and a control call edits an item in place', async (t) => {
  const info = await seeded(t);
  await request(info, 'PUT', '/v1/permissions/groups', { body: { groups: { shell: { subcategories: { install: 'allow' } } } } });
  await request(info, 'PUT', '/v1/permissions/groups', { body: { groups: { shell: { subcategories: { destructive: 'allow' } } } } });
  assert.deepEqual((await control(info, 'GET', '/state')).permission_groups, { shell: { subcategories: { install: 'allow', destructive: 'allow' } } });

  await control(info, 'PATCH', '/inbox', { match: { kind: 'plan' }, set: { reason: 'plan, revised' } });
  const plan = (await request(info, 'GET', '/v1/inbox')).json.find((i) => i.kind === 'plan');
  assert.equal(plan.reason, 'plan, revised');
  assert.equal(plan.detail, 'do it');
  const none = await request(info, 'PATCH', '/_control/inbox', { token: null, body: { match: { kind: 'nothing' }, set: {} } });
  assert.equal(none.status, 400);
});
