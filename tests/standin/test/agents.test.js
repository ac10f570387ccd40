'use strict';
// The routing routes: learning only on the full read and never for a locked kind, changes applied
// field by field, and custom profiles that refuse a name already taken.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startDaemon, request, control } = require('../testing');

const REPO = '/srv/app';
const ROUTING = {
  kinds: { light: { model: 'a', fallbacks: ['b'], effort: 'low' }, heavy: { model: 'h', locked: true } },
  tiers: { light: { values: ['a', 'b'] } },
  reviewer: { values: ['r'] },
  profiles: [{ name: 'developer', provider: 'claude', model: 'sonnet', installed: true, signed_in: true }],
  policy: null,
  learned: { light: 'x', heavy: 'y' },
};

async function seeded(t) {
  const daemon = await startDaemon(t);
  await control(daemon.info, 'PATCH', '/state', { routing: ROUTING });
  return daemon.info;
}

test('the fast read leaves learning out; the full read skips locked kinds', async (t) => {
  const info = await seeded(t);
  const fast = (await request(info, 'GET', `/v1/routing?repo=${encodeURIComponent(REPO)}&scope=user&learned=0`)).json;
  assert.equal(fast.kinds.light.learned, undefined);
  const full = (await request(info, 'GET', `/v1/routing?repo=${encodeURIComponent(REPO)}&scope=user`)).json;
  assert.deepEqual([full.kinds.light.learned, full.kinds.heavy.learned], ['x', undefined]);
});

test('a routing change replaces only the fields it names; null removes one', async (t) => {
  const info = await seeded(t);
  const put = await request(info, 'PUT', '/v1/routing', { body: { repo: REPO, scope: 'user', kinds: { light: { fallbacks: [], effort: null }, medium: { model: 'a' } } } });
  assert.equal(put.status, 200);
  const kinds = (await request(info, 'GET', '/v1/routing?learned=0')).json.kinds;
  assert.deepEqual(kinds.light, { model: 'a', fallbacks: [] });
  assert.deepEqual(kinds.medium, { model: 'a' });
});

test('a new profile is listed with its description, and its name cannot be taken twice', async (t) => {
  const info = await seeded(t);
  const body = { repo: REPO, name: 'my-agent', description: 'Tests first', provider: 'claude', model: 'sonnet', effort: 'medium', instructions: '', rules: [] };
  assert.equal((await request(info, 'POST', '/v1/profiles', { body })).status, 200);
  const listed = (await request(info, 'GET', `/v1/profiles?repo=${encodeURIComponent(REPO)}`)).json;
  assert.equal(listed.find((p) => p.name === 'my-agent').description, 'Tests first');
  const routed = (await request(info, 'GET', '/v1/routing')).json.profiles.find((p) => p.name === 'my-agent');
  assert.deepEqual([routed.installed, routed.signed_in], [true, true]);
  assert.equal((await request(info, 'POST', '/v1/profiles', { body })).status, 409);
  assert.equal((await request(info, 'POST', '/v1/profiles', { body: { ...body, name: 'developer' } })).status, 409);
});
