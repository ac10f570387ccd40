'use strict';
// Settings layers and the engine's own upkeep.
//
// A repository's settings come from two files: the committed one (state.config.repos[root], scope
// "shared") and the uncommitted one (state.config.local[root], scope "repo"), the second winning. A key
// either file sets for a repository overrides the user layer there; `overrides` says which file.

const path = require('node:path');
const { HttpError, ok, repoFilter, knownRepo, startJob } = require('./common');

const SCOPES = ['user', 'repo', 'shared'];

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function repoLayer(config, root) {
  return { airgap: false, ...(config.repos[root] || {}), ...((config.local || {})[root] || {}) };
}

function overridesOf(d, root) {
  const out = {};
  if (root !== null) {
    const local = (d.state.config.local || {})[root] || {};
    const shared = d.state.config.repos[root] || {};
    for (const key of Object.keys(d.state.config.user)) {
      if (Object.hasOwn(local, key)) out[key] = 'local';
      else if (Object.hasOwn(shared, key)) out[key] = 'repo';
    }
  }
  return { ...out, ...d.state.overrides };
}

function patchConfig(d, req) {
  const body = req.body;
  if (!isObject(body) || !SCOPES.includes(body.scope)) {
    throw new HttpError(400, 'bad_request', `scope must be one of ${SCOPES.join(', ')}`);
  }
  const values = body.values === undefined ? {} : body.values;
  const unset = body.unset === undefined ? [] : body.unset;
  if (!isObject(values)) throw new HttpError(400, 'bad_request', 'values must be an object');
  if (!Array.isArray(unset) || !unset.every((k) => typeof k === 'string')) {
    throw new HttpError(400, 'bad_request', 'unset must be a list of keys');
  }
  const config = d.state.config;
  let layer;
  let file;
  if (body.scope === 'user') {
    layer = config.user;
    file = path.join(d.cfg.home, 'config.json');
  } else {
    if (typeof body.repo !== 'string' || !knownRepo(d.state, body.repo)) {
      throw new HttpError(400, 'bad_request', `scope ${body.scope} needs a repository velmora knows`);
    }
    const files = body.scope === 'shared' ? config.repos : (config.local ??= {});
    layer = files[body.repo] ??= {};
    file = path.join(body.repo, '.velmora', body.scope === 'shared' ? 'config.json' : 'config.local.json');
  }
  for (const [key, value] of Object.entries(values)) {
    if (value === null) delete layer[key];
    else layer[key] = value;
  }
  for (const key of unset) delete layer[key];
  return ok({ updated: [...Object.keys(values), ...unset.filter((k) => !Object.hasOwn(values, k))], path: file });
}

// The engine keeps a stored key in the keychain; its settings answer says only whether one is set and
// its last four characters.
function keyRows(d) {
  return d.state.apiKeys.map((k) => ({ name: k.name, set: k.set === true, last4: k.set === true ? k.last4 ?? null : null }));
}

function recordKey(d, name, value) {
  const row = { name, set: true, last4: value.slice(-4) };
  const i = d.state.apiKeys.findIndex((k) => k.name === name);
  if (i === -1) d.state.apiKeys.push(row);
  else d.state.apiKeys[i] = row;
}

const routes = [
  {
    method: 'GET',
    path: '/v1/config',
    handler: (d, req) => {
      const repo = repoFilter(req);
      if (repo !== null && !knownRepo(d.state, repo)) {
        throw new HttpError(404, 'not_found', `no repository ${repo} is known to velmora`);
      }
      return ok({
        repo: repo === null ? null : repoLayer(d.state.config, repo),
        user: d.state.config.user,
        overrides: overridesOf(d, repo),
        keys: keyRows(d),
      });
    },
  },
  { method: 'PATCH', path: '/v1/config', handler: patchConfig },
  { method: 'GET', path: '/v1/user-settings', handler: (d) => ok(d.state.userSettings) },
  {
    method: 'PATCH',
    path: '/v1/user-settings',
    handler: (d, req) => {
      if (!isObject(req.body)) throw new HttpError(400, 'bad_request', 'expected an object of settings');
      const mode = req.body.claude_permission_mode;
      if (mode !== undefined && mode !== 'default' && mode !== 'auto') {
        throw new HttpError(400, 'bad_request', 'claude_permission_mode must be default or auto');
      }
      d.state.userSettings = { ...d.state.userSettings, ...req.body };
      return ok(d.state.userSettings);
    },
  },
  {
    method: 'GET',
    path: '/v1/doctor',
    handler: (d, req) => {
      const repo = repoFilter(req);
      if (repo !== null && !knownRepo(d.state, repo)) {
        throw new HttpError(404, 'not_found', `no repository ${repo} is known to velmora`);
      }
      return ok(d.state.doctor);
    },
  },
  {
    method: 'POST',
    path: '/v1/engine/upgrade',
    handler: (d) =>
      startJob(d, 'upgrading the engine', { version: d.cfg.version }, {
        steps: [{ stage: 'Resolving velmora' }, { stage: 'Installing velmora' }],
        // the upgraded engine speaks the current API
        onDone: () => {
          d.cfg.apiVersion = '1.0';
          delete d.state.meta.api_version;
        },
      }),
  },
];

const DOCTOR = [
  { name: 'git', level: 'ok', detail: 'git 2.39 found' },
  { name: 'tmux', level: 'ok', detail: 'tmux 3.3a found' },
  { name: 'uv', level: 'ok', detail: 'uv 0.5 found' },
];

const state = () => ({
  config: { user: {}, repos: {}, local: {} },
  overrides: {},
  apiKeys: [],
  userSettings: { claude_permission_mode: 'default' },
  doctor: DOCTOR,
});

// The engine's API version, as an upgrade would move it.
const control = {
  'PUT /_control/api-version': (d, body) => {
    if (!isObject(body) || typeof body.api_version !== 'string') throw new Error('expected {"api_version": text}');
    d.cfg.apiVersion = body.api_version;
    delete d.state.meta.api_version;
    return { api_version: d.cfg.apiVersion };
  },
};

module.exports = { routes, state, control, recordKey };
