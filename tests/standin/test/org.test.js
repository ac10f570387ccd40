'use strict';
// The organisation area: the answer, role assignment, and the versioned approval policy with its
// refusals (another version, a changed identity, an account service without per-role saves).

const test = require('node:test');
const assert = require('node:assert/strict');
const { startDaemon, request, control } = require('../testing');

const ACTOR = { org_id: 'org_standin', actor_sub: 'user_owner' };

test('assigning a role moves the member and the holders; the last owner stays', async (t) => {
  const { info } = await startDaemon(t);
  const put = (body) => request(info, 'PUT', '/v1/org-permissions/role-assignment', { body: { ...ACTOR, ...body } });
  assert.equal((await put({ sub: 'user_member', role: 'admin' })).status, 200);
  const org = (await request(info, 'GET', '/v1/org-permissions')).json;
  assert.equal(org.members.find((m) => m.sub === 'user_member').role, 'admin');
  assert.deepEqual(org.roles.find((r) => r.name === 'admin').holders, ['user_member']);
  const refused = await put({ sub: 'user_owner', role: 'member' });
  assert.deepEqual([refused.status, refused.json.error.code], [400, 'last_owner']);
  const stranger = await put({ actor_sub: 'user_member', sub: 'user_member', role: 'member' });
  assert.equal(stranger.status, 403);
});

test('a policy save needs the current version and moves it on; a role can inherit again', async (t) => {
  const { info } = await startDaemon(t);
  const save = (body) => request(info, 'PUT', '/v1/org-permissions/policy', { body: { ...ACTOR, ...body } });
  const grants = { allow: true, kinds: ['read'], max_minutes: 30 };
  const saved = await save({ if_version: 1, role: 'member', permission_grants: grants });
  assert.equal(saved.status, 200);
  assert.deepEqual(saved.json, { version: 2, roles: { member: grants }, permission_grants: { allow: false } });

  const stale = await save({ if_version: 1, role: null, permission_grants: { allow: true } });
  assert.deepEqual([stale.status, stale.json.error.code], [409, 'version_conflict']);
  await control(info, 'POST', '/org/policy-saved', {});
  const inherit = await save({ if_version: 3, role: 'member', permission_grants: null });
  assert.deepEqual(inherit.json, { version: 4, roles: {}, permission_grants: { allow: false } });
});

test('per-role saves can be refused as unsupported, and a changed identity no longer matches the actor', async (t) => {
  const { info } = await startDaemon(t);
  await control(info, 'PATCH', '/state', { org_scoped_save_unsupported: true });
  const save = (body) => request(info, 'PUT', '/v1/org-permissions/policy', { body: { ...ACTOR, if_version: 1, ...body } });
  const scoped = await save({ role: 'admin', permission_grants: { allow: true } });
  assert.deepEqual([scoped.status, scoped.json.error.code], [400, 'scoped_save_unsupported']);
  assert.equal((await save({ role: null, permission_grants: { allow: true } })).status, 200);

  await control(info, 'PUT', '/org/identity', { sub: 'user_member', role: 'member' });
  assert.equal((await request(info, 'GET', '/v1/org-permissions')).json.identity.sub, 'user_member');
  assert.equal((await save({ if_version: 2, role: null, permission_grants: {} })).status, 403);
});
