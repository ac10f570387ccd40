'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, startDaemon, request, control } = require('../testing');

const SEED = {
  repos: [
    { repo_root: '/srv/a b?c', name: 'abc' },
    { repo_root: '/srv/plain', name: 'plain' },
  ],
  config: { user: { theme: 'dark' }, repos: { '/srv/a b?c': { airgap: true } } },
  workspaces: [
    { id: 'w1', repo_root: '/srv/plain', agents: [{ id: 'a1', status: 'working', status_since: '2026-01-01T00:00:00Z' }] },
    { id: 'w2', repo_root: '/srv/a b?c', agents: [] },
  ],
  inbox: [
    { id: 'i1', workspace_id: 'w1', repo: '/srv/plain', title: 'one' },
    { id: 'i2', workspace_id: 'w2', repo: '/srv/a b?c', title: 'two' },
  ],
};

async function seeded(t, env = {}) {
  const file = path.join(tempDir(t), 'state.json');
  fs.writeFileSync(file, JSON.stringify(SEED));
  return startDaemon(t, { env: { VELMORA_STANDIN_STATE: file, ...env } });
}

test('every /v1/ route wants the current bearer token', async (t) => {
  const { info } = await startDaemon(t);
  for (const p of ['/v1/meta', '/v1/repos', '/v1/config', '/v1/debug', '/v1/snapshot', '/v1/inbox', '/v1/nowhere']) {
    for (const token of [null, 'wrong', '']) {
      const r = await request(info, 'GET', p, { token });
      assert.equal(r.status, 401, `${p} with ${token}`);
      assert.equal(r.json.error.code, 'unauthorized');
      assert.equal(typeof r.json.error.message, 'string');
    }
  }
  const put = await request(info, 'PUT', '/v1/debug', { token: null, body: { enabled: true } });
  assert.equal(put.status, 401);
  assert.equal((await request(info, 'GET', '/v1/debug')).json.enabled, false);
});

test('meta describes the engine', async (t) => {
  const { info, home } = await startDaemon(t, { env: { VELMORA_STANDIN_VERSION: '1.2.3', VELMORA_STANDIN_API_VERSION: '1.7' } });
  const r = await request(info, 'GET', '/v1/meta');
  assert.equal(r.status, 200);
  assert.deepEqual(r.json, {
    api_version: '1.7', engine_version: '1.2.3', pid: info.pid, db_path: path.join(home, 'velmora.db'), tmux: true, airgap: false,
  });
  const gapped = await startDaemon(t, { env: { VELMORA_STANDIN_AIRGAP: '1' } });
  assert.equal((await request(gapped.info, 'GET', '/v1/meta')).json.airgap, true);
});

test('repos, config, snapshot and inbox answer from the seeded state', async (t) => {
  const { info } = await seeded(t);
  assert.deepEqual((await request(info, 'GET', '/v1/repos')).json, SEED.repos);

  const gapped = await request(info, 'GET', '/v1/config?repo=/srv/a%20b%3Fc');
  assert.deepEqual(gapped.json, { repo: { airgap: true }, user: { theme: 'dark' }, overrides: {}, keys: [] });
  const plain = await request(info, 'GET', '/v1/config?repo=/srv/plain');
  assert.equal(plain.json.repo.airgap, false);
  const none = await request(info, 'GET', '/v1/config');
  assert.equal(none.json.repo, null);
  const unknown = await request(info, 'GET', '/v1/config?repo=/srv/other');
  assert.equal(unknown.status, 404);
  assert.equal(unknown.json.error.code, 'not_found');

  assert.deepEqual((await request(info, 'GET', '/v1/snapshot')).json.map((w) => w.id), ['w1', 'w2']);
  assert.deepEqual((await request(info, 'GET', '/v1/snapshot?repo=/srv/plain')).json.map((w) => w.id), ['w1']);
  assert.deepEqual((await request(info, 'GET', '/v1/inbox')).json.map((i) => i.id), ['i1', 'i2']);
  assert.deepEqual((await request(info, 'GET', '/v1/inbox?repo=/srv/a%20b%3Fc')).json.map((i) => i.id), ['i2']);
});

test('debug reports the staff flag and keeps the enabled switch', async (t) => {
  const staff = await startDaemon(t, { env: { VELMORA_STANDIN_STAFF: '1' } });
  assert.deepEqual((await request(staff.info, 'GET', '/v1/debug?fresh=1')).json, { staff: true, enabled: false });
  const put = await request(staff.info, 'PUT', '/v1/debug', { body: { enabled: true } });
  assert.deepEqual(put.json, { staff: true, enabled: true });
  assert.deepEqual((await request(staff.info, 'GET', '/v1/debug')).json, { staff: true, enabled: true });
  const bad = await request(staff.info, 'PUT', '/v1/debug', { body: { enabled: 'yes' } });
  assert.equal(bad.status, 400);
  assert.equal(bad.json.error.code, 'bad_request');

  const plain = await startDaemon(t);
  assert.equal((await request(plain.info, 'GET', '/v1/debug')).json.staff, false);
});

test('control changes the state the routes answer from', async (t) => {
  const { info } = await seeded(t);
  await control(info, 'PATCH', '/state', { repos: [], debug: { staff: true, enabled: false }, meta: { airgap: true } });
  assert.deepEqual((await request(info, 'GET', '/v1/repos')).json, []);
  assert.equal((await request(info, 'GET', '/v1/debug')).json.staff, true);
  assert.equal((await request(info, 'GET', '/v1/meta')).json.airgap, true);
  const typo = await request(info, 'PATCH', '/_control/state', { token: null, body: { repoz: [] } });
  assert.equal(typo.status, 400);
});

test('unknown routes, wrong methods and bad bodies get the error body', async (t) => {
  const { info } = await startDaemon(t);
  const cases = [
    { method: 'GET', path: '/v1/nowhere', status: 404, code: 'not_found' },
    { method: 'GET', path: '/v1/', status: 404, code: 'not_found' },
    { method: 'DELETE', path: '/v1/meta', status: 405, code: 'method_not_allowed' },
    { method: 'PUT', path: '/v1/debug', body: '{not json', status: 400, code: 'bad_request' },
  ];
  for (const c of cases) {
    const r = await request(info, c.method, c.path, { body: c.body });
    assert.equal(r.status, c.status, `${c.method} ${c.path}`);
    assert.equal(r.json.error.code, c.code, `${c.method} ${c.path}`);
  }
});

test('the control routes exist only when enabled and never under /v1/', async (t) => {
  const off = await startDaemon(t, { env: { VELMORA_STANDIN_CONTROL: '0' } });
  const r = await request(off.info, 'GET', '/_control/info', { token: null });
  assert.equal(r.status, 404);
  const on = await startDaemon(t);
  assert.equal((await request(on.info, 'GET', '/_control/info', { token: null })).status, 200);
  assert.equal((await request(on.info, 'GET', '/v1/_control/info')).status, 404);
});

test('the request log keeps each request\'s JSON body', async (t) => {
  const { info } = await seeded(t, { VELMORA_STANDIN_CONTROL: '1' });
  await request(info, 'PUT', '/v1/debug', { body: { enabled: true } });
  await request(info, 'GET', '/v1/debug');
  const log = await control(info, 'GET', '/log');
  assert.deepEqual(log.find((e) => e.method === 'PUT').body, { enabled: true });
  assert.equal(Object.hasOwn(log.find((e) => e.method === 'GET'), 'body'), false);
});

test('a literal path segment wins over a parameter, whichever area defines it', () => {
  const routes = require('../lib/routes');
  const mk = (p) => ({ method: 'GET', path: p, handler: () => null, segments: p.split('/') });
  const param = mk('/v1/zz-test/:id');
  const literal = mk('/v1/zz-test/new');
  routes.table.push(param, literal);
  try {
    assert.equal(routes.match('GET', '/v1/zz-test/new').route, literal);
    assert.equal(routes.match('GET', '/v1/zz-test/x1').route, param);
    assert.deepEqual(routes.match('POST', '/v1/zz-test/x1'), { allowed: ['GET'] });
  } finally {
    routes.table.splice(routes.table.indexOf(param), 2);
  }
});
