'use strict';
// The organisation's members, roles and approval limits, as the engine relays them from the account
// service. The policy is versioned: a save names the version it was edited against and is refused with
// 409 once another save has moved it on. Tests change the world behind the page's back through the
// control calls: who is signed in, a save by another admin, and an account service that cannot save
// per-role limits.

const { HttpError, ok } = require('./common');

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

const effectiveRole = (m) => m.policy_role || m.role;

function answer(org) {
  if (!isObject(org)) throw new HttpError(404, 'not_found', 'not signed in to an organization');
  return org;
}

// Each role's holders follow the members, as the account service lists them.
function countHolders(org) {
  for (const role of org.roles) role.holders = org.members.filter((m) => effectiveRole(m) === role.name).map((m) => m.sub);
}

// The caller must be the identity the engine is signed in as, in its organisation.
function checkActor(org, body) {
  if (!isObject(body)) throw new HttpError(400, 'bad_request', 'expected a JSON object');
  if (body.org_id !== org.identity.org_id || body.actor_sub !== org.identity.sub) {
    throw new HttpError(403, 'identity_mismatch', 'the request names another account than the one signed in');
  }
}

function assign(d, req) {
  const org = answer(d.state.org_permissions);
  checkActor(org, req.body);
  const { sub, role } = req.body;
  const member = org.members.find((m) => m.sub === sub);
  if (!member) throw new HttpError(404, 'not_found', `no member ${sub}`);
  const target = org.roles.find((r) => r.name === role);
  if (!target) throw new HttpError(404, 'not_found', `no role ${role}`);
  const owners = org.members.filter((m) => effectiveRole(m) === 'owner');
  if (effectiveRole(member) === 'owner' && role !== 'owner' && owners.length === 1) {
    throw new HttpError(400, 'last_owner', 'the organization must keep at least one owner');
  }
  // A custom role is held as the member's policy role on top of its built-in one.
  if (target.builtin) Object.assign(member, { role, policy_role: '' });
  else member.policy_role = role;
  countHolders(org);
  return ok({});
}

function savePolicy(d, req) {
  const org = answer(d.state.org_permissions);
  checkActor(org, req.body);
  const { if_version: version, role, permission_grants: grants } = req.body;
  if (role !== null && typeof role !== 'string') throw new HttpError(400, 'bad_request', 'role must be a role name or null');
  if (grants !== null && !isObject(grants)) throw new HttpError(400, 'bad_request', 'permission_grants must be an object or null');
  if (role !== null && d.state.org_scoped_save_unsupported) {
    throw new HttpError(400, 'scoped_save_unsupported', 'this account service cannot save approval limits per role');
  }
  if (!org.can_edit_policy) throw new HttpError(403, 'forbidden', 'you may not change the approval limits');
  if (version !== org.policy.version) {
    throw new HttpError(409, 'version_conflict', `the approval limits changed (version ${org.policy.version}); reload them and save again`);
  }
  if (role === null) org.policy.permission_grants = grants ?? {};
  else if (grants === null) delete org.policy.roles[role];
  else org.policy.roles[role] = grants;
  org.policy.version += 1;
  return ok(org.policy);
}

const routes = [
  { method: 'GET', path: '/v1/org-permissions', handler: (d) => ok(answer(d.state.org_permissions)) },
  { method: 'PUT', path: '/v1/org-permissions/role-assignment', handler: assign },
  { method: 'PUT', path: '/v1/org-permissions/policy', handler: savePolicy },
];

const ROLES = [
  { name: 'owner', builtin: true, permissions: ['members.manage', 'policy.edit', 'billing.manage'] },
  { name: 'admin', builtin: true, permissions: ['members.manage', 'policy.edit'] },
  { name: 'member', builtin: true, permissions: [] },
];

// A small organisation: one owner (the signed-in user), one member.
const state = () => {
  const org = {
    identity: { org_id: 'org_standin', sub: 'user_owner', role: 'owner', policy_role: '' },
    members: [
      { sub: 'user_owner', email: 'owner@standin.test', role: 'owner', policy_role: '' },
      { sub: 'user_member', email: 'member@standin.test', role: 'member', policy_role: '' },
    ],
    roles: structuredClone(ROLES),
    policy: { version: 1, roles: {}, permission_grants: { allow: false } },
    can_edit_policy: true,
    policy_readonly_reason: '',
    inventory_error: '',
  };
  countHolders(org);
  return { org_permissions: org, org_scoped_save_unsupported: false };
};

const control = {
  // Signs the engine in as someone else (fields of `identity` to change).
  'PUT /_control/org/identity': (d, body) => {
    const org = answer(d.state.org_permissions);
    if (!isObject(body)) throw new Error('expected the identity fields to change');
    org.identity = { ...org.identity, ...body };
    return org.identity;
  },
  // Another admin saves: the policy moves on to the next version, with `grants` as the default's limits
  // when given.
  'POST /_control/org/policy-saved': (d, body) => {
    const org = answer(d.state.org_permissions);
    if (isObject(body) && isObject(body.grants)) org.policy.permission_grants = body.grants;
    org.policy.version += 1;
    return org.policy;
  },
};

module.exports = { routes, state, control };
