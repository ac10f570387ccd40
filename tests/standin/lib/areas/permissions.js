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

// The user's permission policy as the engine keeps it (state.policy): every change lands there, so the
// next GET shows it. Presets replace only the rules they brought (source "preset"); ids are never reused.
const LEVELS = ['allow', 'ask', 'deny'];
const level = (v) => {
  if (!LEVELS.includes(v)) throw new HttpError(400, 'bad_request', `level ${JSON.stringify(v)} is not allow, ask or deny`);
  return v;
};

function defaultPolicy() {
  return {
    preset: 'standard',
    // The engine's own four presets, the ones onboarding offers too, in the engine's order.
    presets: [
      { name: 'autonomous', description: 'Agents work start to finish without stopping.', current: false },
      { name: 'permissive', description: 'Files in the worktree and everyday tools run freely; other requests ask.', current: false },
      { name: 'standard', description: 'Agents read and run everyday tools freely but ask before writing or editing files.', current: true },
      { name: 'secure', description: 'For sensitive code: almost everything asks.', current: false },
    ],
    rules: [],
    groups: [],
    unmatched: 'ask',
    saved: [],
  };
}

let nextId = 0;
const newId = (prefix) => `${prefix}-${Date.now().toString(36)}-${(nextId += 1)}`;

function describe(r) {
  if (r.match_type === 'prefix') return `${r.match}…`;
  if (r.match_type === 'exact' || r.match_type === 'glob' || r.match_type === 'push') return r.match;
  return `${r.match_type} ${r.match}`;
}

function checkRule(body) {
  for (const key of ['kind', 'match', 'match_type', 'decision']) {
    if (typeof body[key] !== 'string' || body[key] === '') throw new HttpError(400, 'bad_request', `${key} is required`);
  }
  level(body.decision);
}

function ruleFrom(body, id, source, created) {
  const rule = {
    id,
    kind: body.kind,
    match: body.match,
    match_type: body.match_type,
    decision: body.decision,
    label: body.label || null,
    source,
    limits: body.limits ?? null,
    expires: Number.isFinite(body.minutes) ? Math.floor(Date.now() / 1000) + body.minutes * 60 : (body.expires ?? null),
    exclusions: [],
    created,
  };
  rule.describe = describe(rule);
  return rule;
}

function findRule(d, id) {
  const rule = d.state.policy.rules.find((r) => r.id === id);
  if (!rule) throw new HttpError(404, 'not_found', `no rule ${id}`);
  return rule;
}

function findSaved(d, id) {
  const saved = d.state.policy.saved.find((s) => s.id === id);
  if (!saved) throw new HttpError(404, 'not_found', `no saved action ${id}`);
  return saved;
}

const now = () => Math.floor(Date.now() / 1000);

const policyRoutes = [
  { method: 'GET', path: '/v1/permissions', handler: (d) => ok(d.state.policy) },
  {
    method: 'GET',
    path: '/v1/permissions/report',
    handler: (d) => {
      if (!d.state.permission_report) throw new HttpError(404, 'not_found', 'no report');
      return ok(d.state.permission_report);
    },
  },
  {
    method: 'PUT',
    path: '/v1/permissions/preset',
    handler: (d, req) => {
      const name = (req.body || {}).preset;
      const p = d.state.policy;
      if (!p.presets.some((x) => x.name === name)) throw new HttpError(400, 'bad_request', `no preset ${JSON.stringify(name)}`);
      p.preset = name;
      p.presets = p.presets.map((x) => ({ ...x, current: x.name === name }));
      const added = (d.state.preset_rules[name] || []).map((r) => ruleFrom(r, newId('rule'), 'preset', 0));
      p.rules = [...added, ...p.rules.filter((r) => r.source !== 'preset')];
      return ok(p);
    },
  },
  {
    method: 'PATCH',
    path: '/v1/permissions',
    handler: (d, req) => {
      d.state.policy.unmatched = level((req.body || {}).unmatched);
      return ok(d.state.policy);
    },
  },
  {
    method: 'POST',
    path: '/v1/permissions/rules',
    handler: (d, req) => {
      const body = req.body || {};
      checkRule(body);
      const rule = ruleFrom(body, newId('rule'), 'user', now());
      d.state.policy.rules.push(rule);
      return ok(rule);
    },
  },
  {
    method: 'PUT',
    path: '/v1/permissions/rules/:id',
    handler: (d, req) => {
      const body = req.body || {};
      checkRule(body);
      const old = findRule(d, req.params.id);
      const rule = { ...ruleFrom(body, old.id, old.source, old.created), exclusions: old.exclusions };
      d.state.policy.rules = d.state.policy.rules.map((r) => (r.id === old.id ? rule : r));
      return ok(rule);
    },
  },
  {
    method: 'DELETE',
    path: '/v1/permissions/rules/:id',
    handler: (d, req) => {
      findRule(d, req.params.id);
      d.state.policy.rules = d.state.policy.rules.filter((r) => r.id !== req.params.id);
      return ok({ deleted: req.params.id });
    },
  },
  {
    method: 'POST',
    path: '/v1/permissions/rules/:id/exceptions',
    handler: (d, req) => {
      const { kind, match, match_type } = req.body || {};
      const rule = findRule(d, req.params.id);
      if (!kind || !match || !match_type) throw new HttpError(400, 'bad_request', 'kind, match and match_type are required');
      rule.exclusions.push({ kind, match, match_type, describe: describe({ match, match_type }) });
      return ok(rule);
    },
  },
  {
    method: 'POST',
    path: '/v1/permissions/saved',
    handler: (d, req) => {
      const body = req.body || {};
      if (!body.kind || !body.pattern || !body.decision) throw new HttpError(400, 'bad_request', 'kind, pattern and decision are required');
      const saved = { ...body, id: newId('saved'), created: now() };
      d.state.policy.saved.push(saved);
      return ok(saved);
    },
  },
  {
    method: 'PUT',
    path: '/v1/permissions/saved/:id',
    handler: (d, req) => {
      const old = findSaved(d, req.params.id);
      const body = req.body || {};
      const saved = { ...old, ...body, id: old.id };
      saved.expires = body.life === 'time' && Number.isFinite(body.minutes) ? now() + body.minutes * 60 : null;
      d.state.policy.saved = d.state.policy.saved.map((s) => (s.id === old.id ? saved : s));
      return ok(saved);
    },
  },
  {
    method: 'DELETE',
    path: '/v1/permissions/saved/:id',
    handler: (d, req) => {
      findSaved(d, req.params.id);
      d.state.policy.saved = d.state.policy.saved.filter((s) => s.id !== req.params.id);
      return ok({ deleted: req.params.id });
    },
  },
];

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
        const list = d.state.policy.groups || (d.state.policy.groups = []);
        let entry = list.find((g) => g.name === group);
        if (!entry) {
          entry = { name: group, baseline: d.state.policy.unmatched, subcategories: {} };
          list.push(entry);
        }
        if (value && typeof value.baseline === 'string') entry.baseline = level(value.baseline);
        for (const [sub, to] of Object.entries(subs)) {
          if (to === 'inherit') delete entry.subcategories[sub];
          else entry.subcategories[sub] = level(to);
        }
      }
      return ok({ groups: d.state.permission_groups });
    },
  },
  ...policyRoutes,
];

const state = () => ({ asks: [], decisions: [], permission_groups: {}, policy: defaultPolicy(), permission_report: null, preset_rules: {} });

module.exports = { routes, state };
