'use strict';
// Who runs each kind of work: the routing answer (kinds, default chains, profiles, the organisation's
// policy and, unless the page asks for the fast read, what learning would run), routing changes
// applied field by field, custom agent profiles and the rule packs they may use.
//
// state.routing: { kinds: {kind: {model, fallbacks, locked, effort, instructions}}, tiers: {size:
// {values}}, reviewer: {values}, profiles: [...], policy: {applies, editable, reason} | null,
// learned: {kind: profile id} }. state.rulePacks: [{name, description}].

const { HttpError, ok, repoFilter } = require('./common');

const PATCH_FIELDS = ['model', 'fallbacks', 'locked', 'effort', 'instructions'];

function answer(routing, repo, withLearning) {
  const kinds = {};
  for (const [kind, entry] of Object.entries(routing.kinds || {})) kinds[kind] = { ...entry };
  if (withLearning) {
    for (const [kind, id] of Object.entries(routing.learned || {})) {
      if (kinds[kind] && kinds[kind].locked) continue;
      kinds[kind] = { ...(kinds[kind] || {}), learned: id };
    }
  }
  const profiles = (routing.profiles || []).filter((p) => repo === null || !p.repo || p.repo === repo);
  const out = { kinds, tiers: routing.tiers || {}, reviewer: routing.reviewer || {}, profiles };
  if (routing.policy) out.policy = routing.policy;
  return out;
}

const routes = [
  {
    method: 'GET',
    path: '/v1/routing',
    handler: (d, req) => ok(answer(d.state.routing, repoFilter(req), req.query.get('learned') !== '0')),
  },
  {
    method: 'PUT',
    path: '/v1/routing',
    handler: (d, req) => {
      const body = req.body || {};
      if (typeof body.repo !== 'string' || !body.repo) throw new HttpError(400, 'bad_request', 'repo is required');
      if (!body.kinds || typeof body.kinds !== 'object') throw new HttpError(400, 'bad_request', 'kinds is required');
      const policy = d.state.routing.policy;
      if (policy && policy.applies && policy.editable === false) throw new HttpError(403, 'forbidden', 'routing is fixed by policy');
      const kinds = (d.state.routing.kinds = d.state.routing.kinds || {});
      for (const [kind, patch] of Object.entries(body.kinds)) {
        const entry = (kinds[kind] = kinds[kind] || {});
        for (const field of PATCH_FIELDS) {
          if (!Object.hasOwn(patch || {}, field)) continue;
          if (patch[field] === null) delete entry[field];
          else entry[field] = patch[field];
        }
      }
      return ok({});
    },
  },
  {
    method: 'POST',
    path: '/v1/profiles',
    handler: (d, req) => {
      const b = req.body || {};
      const name = typeof b.name === 'string' ? b.name : '';
      if (!/^[a-z0-9][a-z0-9-]*$/.test(name)) throw new HttpError(400, 'bad_request', 'name must be a slug');
      if (typeof b.repo !== 'string' || !b.repo) throw new HttpError(400, 'bad_request', 'repo is required');
      const listed = d.state.profiles[b.repo] || [];
      if (d.state.routing.profiles.some((p) => p.name === name) || listed.some((p) => p.name === name)) {
        throw new HttpError(409, 'conflict', `an agent called ${name} already exists`);
      }
      const provider = typeof b.provider === 'string' ? b.provider : '';
      const peer = d.state.routing.profiles.find((p) => p.provider === provider && p.model === b.model);
      d.state.routing.profiles.push({
        name,
        provider,
        model: b.model ?? null,
        cost_tier: peer ? peer.cost_tier : 'medium',
        installed: d.state.routing.profiles.some((p) => p.provider === provider && p.installed),
        signed_in: d.state.routing.profiles.some((p) => p.provider === provider && p.installed && p.signed_in),
        excluded: false,
        allowed: true,
        lint_errors: [],
      });
      d.state.profiles[b.repo] = [...listed, { name, description: b.description ?? '', provider, model: b.model ?? null, effort: b.effort, instructions: b.instructions, rules: b.rules }];
      return ok({ name, path: `~/.velmora/agents/${name}.md` });
    },
  },
  {
    method: 'GET',
    path: '/v1/rules',
    handler: (d) => ok(d.state.rulePacks),
  },
];

const state = () => ({ routing: { kinds: {}, tiers: {}, reviewer: {}, profiles: [], policy: null, learned: {} }, rulePacks: [] });

module.exports = { routes, state };
