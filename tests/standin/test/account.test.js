'use strict';
// The account area: the sign-in job (held until the test ends it), signing out, switching
// organisation, and the cost report by window.

const test = require('node:test');
const assert = require('node:assert/strict');
const { until, startDaemon, request, control, openStream } = require('../testing');

const ORGS = [
  { id: 'org-me', name: 'Robin', personal: true, role: 'owner', current: true },
  { id: 'org-acme', name: 'Acme', personal: false, role: 'member', current: false },
];

async function daemon(t, state = {}) {
  const { info } = await startDaemon(t, { env: { VELMORA_STANDIN_CONTROL: '1' } });
  await control(info, 'PATCH', '/state', state);
  return info;
}

async function stream(t, info) {
  const ws = openStream(info, '?since=0');
  t.after(() => ws.close());
  await ws.opened;
  ws.send(info.token);
  return ws;
}

const jobEvents = (ws, job) => ws.received.filter((m) => m.type === 'event' && m.payload && m.payload.job === job);

test('a held sign-in shows its address and code, and signs in only when the test ends it', async (t) => {
  for (const [how, end, outcome, signedIn] of [
    ['done', {}, 'job.done', true],
    ['failed', { error: 'the browser sign-in was cancelled' }, 'job.failed', false],
  ]) {
    const info = await daemon(t, { account_login_hold: true });
    const ws = await stream(t, info);
    const { job } = (await request(info, 'POST', '/v1/account/login', { body: { device: true } })).json;
    const lines = await until(() => {
      const texts = jobEvents(ws, job).map((e) => e.payload.text);
      return texts.length === 2 ? texts : null;
    }, `both lines (${how})`);
    assert.deepEqual(lines, ['https://velmora.invalid/login?device=1', 'Your one-time code: WDJB-MJHT']);
    assert.equal((await request(info, 'GET', '/v1/account')).json.signed_in, false, 'signed in before the end');

    assert.deepEqual(await control(info, 'POST', '/account/login', end), { ended: 1 });
    const last = await until(() => jobEvents(ws, job).find((e) => e.kind !== 'job.progress'), `the end (${how})`);
    assert.equal(last.kind, outcome);
    if (end.error) assert.equal(last.payload.error.message, end.error);
    assert.equal((await request(info, 'GET', '/v1/account')).json.signed_in, signedIn);
  }
});

test('a sign-in needs to say whether it uses a device code', async (t) => {
  const info = await daemon(t);
  for (const body of [{}, { device: 'yes' }]) {
    assert.equal((await request(info, 'POST', '/v1/account/login', { body })).status, 400, JSON.stringify(body));
  }
});

test('switching org moves the current mark; a blank, unknown or signed-out switch changes nothing', async (t) => {
  const info = await daemon(t, { account: { signed_in: true, name: 'Robin', org_id: 'org-me', role: 'owner', orgs: ORGS } });
  for (const [body, status] of [[{ org: '  ' }, 400], [{ org: 'org-nowhere' }, 404], [{}, 400]]) {
    assert.equal((await request(info, 'POST', '/v1/account/switch-org', { body })).status, status, JSON.stringify(body));
  }
  assert.equal((await request(info, 'GET', '/v1/account')).json.org_id, 'org-me');

  const switched = await request(info, 'POST', '/v1/account/switch-org', { body: { org: 'org-acme' } });
  assert.deepEqual(switched.json, { messages: ['Now working under Acme.'] });
  const account = (await request(info, 'GET', '/v1/account')).json;
  assert.deepEqual([account.org_id, account.role], ['org-acme', 'member']);
  assert.deepEqual(account.orgs.map((o) => [o.id, o.current]), [['org-me', false], ['org-acme', true]]);

  assert.deepEqual((await request(info, 'POST', '/v1/account/logout', { body: {} })).json, { messages: ['Signed out of velmora.'] });
  assert.equal((await request(info, 'GET', '/v1/account')).json.signed_in, false);
  assert.equal((await request(info, 'POST', '/v1/account/switch-org', { body: { org: 'org-me' } })).status, 409);
});

test('the cost report answers the asked window, an empty one when none is seeded', async (t) => {
  const week = { days: 7, total: { dollars: 12.5, tokens: 130000, free: 0, unknown: 0 }, by_model: { 'sonnet-4-5': { dollars: 12.5, tokens: 130000 } } };
  const info = await daemon(t, { repos: [{ repo_root: '/srv/app', name: 'app' }], cost: { 7: week } });
  const cases = [
    ['/v1/cost?repo=%2Fsrv%2Fapp&days=7', 200, week],
    ['/v1/cost?days=90', 200, { days: 90, total: { dollars: 0, tokens: 0, free: 0, unknown: 0 }, by_model: {} }],
    ['/v1/cost?days=0', 400],
    ['/v1/cost?days=7.5', 400],
  ];
  for (const [path, status, body] of cases) {
    const r = await request(info, 'GET', path);
    assert.equal(r.status, status, path);
    if (body) assert.deepEqual(r.json, body, path);
  }
});
