'use strict';
// The settings area: layers and their overrides, saving to each scope, user settings, the health
// checks and the engine's upgrade.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, startDaemon, request, control, openStream, until } = require('../testing');

const SEED = {
  repos: [{ repo_root: '/srv/app', name: 'app' }],
  config: {
    user: { max_agents: 5, stale_after: 30, plan_first: false },
    repos: { '/srv/app': { stale_after: 45, checks: ['npm test'] } },
    local: { '/srv/app': { max_agents: 2 } },
  },
};

async function seeded(t) {
  const file = path.join(tempDir(t), 'state.json');
  fs.writeFileSync(file, JSON.stringify(SEED));
  return startDaemon(t, { env: { VELMORA_STANDIN_STATE: file } });
}

test('a repository layer merges its two files and names which one overrides the user layer', async (t) => {
  const { info } = await seeded(t);
  const r = (await request(info, 'GET', '/v1/config?repo=/srv/app')).json;
  assert.deepEqual(r.repo, { airgap: false, stale_after: 45, checks: ['npm test'], max_agents: 2 });
  assert.deepEqual(r.overrides, { max_agents: 'local', stale_after: 'repo' });
  assert.deepEqual(r.keys, []);
  assert.deepEqual((await request(info, 'GET', '/v1/config')).json.overrides, {});
});

test('a change goes to the scope it names and answers the keys and the file', async (t) => {
  const { info, home } = await seeded(t);
  const cases = [
    [{ scope: 'user', values: { plan_first: true, max_agents: 8 } }, ['plan_first', 'max_agents'], path.join(home, 'config.json')],
    [{ scope: 'repo', repo: '/srv/app', unset: ['max_agents'] }, ['max_agents'], '/srv/app/.velmora/config.local.json'],
    [{ scope: 'shared', repo: '/srv/app', values: { checks: ['make'] }, unset: ['stale_after'] }, ['checks', 'stale_after'], '/srv/app/.velmora/config.json'],
  ];
  for (const [body, updated, file] of cases) {
    const r = await request(info, 'PATCH', '/v1/config', { body });
    assert.equal(r.status, 200, JSON.stringify(body));
    assert.deepEqual(r.json, { updated, path: file });
  }
  const after = (await request(info, 'GET', '/v1/config?repo=/srv/app')).json;
  assert.deepEqual(after.user, { max_agents: 8, stale_after: 30, plan_first: true });
  assert.deepEqual(after.repo, { airgap: false, checks: ['make'] });
  assert.deepEqual(after.overrides, {});
});

test('a change with a bad scope, repository or shape is refused and changes nothing', async (t) => {
  const { info } = await seeded(t);
  const before = (await request(info, 'GET', '/v1/config?repo=/srv/app')).json;
  for (const body of [
    { scope: 'team', values: { max_agents: 1 } },
    { scope: 'repo', values: { max_agents: 1 } },
    { scope: 'shared', repo: '/srv/other', values: { max_agents: 1 } },
    { scope: 'user', values: [1] },
    { scope: 'user', unset: 'max_agents' },
  ]) {
    const r = await request(info, 'PATCH', '/v1/config', { body });
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.equal(r.json.error.code, 'bad_request');
  }
  assert.deepEqual((await request(info, 'GET', '/v1/config?repo=/srv/app')).json, before);
});

test('user settings keep the permission mode and refuse an unknown one', async (t) => {
  const { info } = await startDaemon(t);
  assert.deepEqual((await request(info, 'GET', '/v1/user-settings')).json, { claude_permission_mode: 'default' });
  const set = await request(info, 'PATCH', '/v1/user-settings', { body: { claude_permission_mode: 'auto' } });
  assert.deepEqual(set.json, { claude_permission_mode: 'auto' });
  const bad = await request(info, 'PATCH', '/v1/user-settings', { body: { claude_permission_mode: 'yolo' } });
  assert.equal(bad.status, 400);
  assert.deepEqual((await request(info, 'GET', '/v1/user-settings')).json, { claude_permission_mode: 'auto' });
});

test('the health checks answer from the state, for a known repository only', async (t) => {
  const { info } = await seeded(t);
  const checks = [{ name: 'velmora update', level: 'ok', detail: 'velmora 1.1 is out' }];
  await control(info, 'PATCH', '/state', { doctor: checks });
  assert.deepEqual((await request(info, 'GET', '/v1/doctor?repo=/srv/app')).json, checks);
  assert.equal((await request(info, 'GET', '/v1/doctor?repo=/srv/none')).status, 404);
});

test('the engine upgrade reports its stages and moves the API version to 1.0', async (t) => {
  const { info } = await startDaemon(t);
  assert.deepEqual(await control(info, 'PUT', '/api-version', { api_version: '0.9' }), { api_version: '0.9' });
  assert.equal((await request(info, 'GET', '/v1/meta')).json.api_version, '0.9');
  const ws = await openStream(info, '?since=0');
  await ws.opened;
  ws.send(info.token);
  await until(() => ws.received.some((m) => m.type === 'liveness'), 'the greeting');
  const { job } = (await request(info, 'POST', '/v1/engine/upgrade', { body: {} })).json;
  await until(() => ws.received.some((m) => m.kind === 'job.done'), 'the upgrade to finish');
  const mine = ws.received.filter((m) => m.type === 'event' && m.payload.job === job);
  assert.deepEqual(mine.map((m) => [m.kind, m.payload.stage ?? m.payload.text ?? null]), [
    ['job.progress', 'upgrading the engine'],
    ['job.progress', 'Resolving velmora'],
    ['job.progress', 'Installing velmora'],
    ['job.done', null],
  ]);
  assert.equal((await request(info, 'GET', '/v1/meta')).json.api_version, '1.0');
  ws.close();
  await ws.closed;
});

test('a stored key shows in the settings answer as set with its last four characters, and its value in no log', async (t) => {
  const { info } = await startDaemon(t);
  await control(info, 'PATCH', '/state', { apiKeys: [{ name: 'ANTHROPIC_API_KEY', set: false, last4: null }] });
  const value = '  sk-standin-9d2e-value ';
  assert.equal((await request(info, 'PUT', '/v1/keys/ANTHROPIC_API_KEY', { body: { value } })).status, 200);
  assert.equal((await request(info, 'PUT', '/v1/keys/GEMINI_API_KEY', { body: { value: 'g-key-1234' } })).status, 200);
  assert.deepEqual((await request(info, 'GET', '/v1/config')).json.keys, [
    { name: 'ANTHROPIC_API_KEY', set: true, last4: 'lue ' },
    { name: 'GEMINI_API_KEY', set: true, last4: '1234' },
  ]);
  const log = JSON.stringify(await control(info, 'GET', '/log'));
  assert.ok(log.includes('/v1/keys/ANTHROPIC_API_KEY'));
  assert.ok(!log.includes(value.trim()) && !log.includes('g-key-1234'), 'a key value reached the request log');
});
