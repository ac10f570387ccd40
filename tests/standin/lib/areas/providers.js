'use strict';
// Coding-agent providers: the installed rows, installs, sign-outs and removal, usage, the preflight
// checklist an agent must clear before it starts, API keys, and the providers' own sign-in, which runs
// a scripted fake command-line tool (../../fake-provider-cli) in a window of the stand-in's tmux server.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { HttpError, ok, findSession, startJob } = require('./common');
const { recordKey } = require('./settings');

const FAKE_CLI = path.join(__dirname, '..', '..', 'fake-provider-cli');
const NAMES = { claude: 'Claude Code', codex: 'Codex', opencode: 'OpenCode', antigravity: 'Antigravity' };

const nameOf = (provider) => NAMES[provider] || provider;

// The list of installed rows, or a 404 as from an engine that predates providers.
function rows(d) {
  if (!Array.isArray(d.state.providers)) throw new HttpError(404, 'not_found', 'no route GET /v1/providers/installed');
  return d.state.providers;
}

function row(d, provider) {
  const found = rows(d).find((r) => r.provider === provider);
  if (!found) throw new HttpError(404, 'not_found', `no provider ${provider}`);
  return found;
}

function checklist(d, provider) {
  settleLogins(d);
  return d.state.preflight[provider] || [];
}

function loginDir(d) {
  return path.join(d.cfg.home, 'standin-logins');
}

// A sign-in the fake tool finished leaves a file named after its terminal; from then on the provider
// is signed in and its sign-in items are settled, as a real tool's stored credentials would make it.
function settleLogins(d) {
  for (const [provider, login] of Object.entries(d.state.logins)) {
    if (login.signed_in || !fs.existsSync(path.join(loginDir(d), login.terminal))) continue;
    login.signed_in = true;
    for (const r of Array.isArray(d.state.providers) ? d.state.providers : []) {
      if (r.provider === provider) r.signed_in = true;
    }
    const items = d.state.preflight[provider];
    if (items) d.state.preflight[provider] = items.filter((i) => i.kind !== 'signin');
  }
}

let loginCount = 0;
const loginWindows = new Set();

function startLogin(d, provider) {
  if (!d.tmux) throw new HttpError(400, 'bad_request', 'sign-in needs tmux (VELMORA_STANDIN_TMUX)');
  const old = d.state.logins[provider];
  if (old && !old.signed_in) {
    d.tmux.run(['kill-window', '-t', old.window]);
    loginWindows.delete(old.window);
  }
  loginCount += 1;
  const terminal = `login-${provider}-${loginCount}`;
  // Long enough to wrap on any terminal, as real authorisation addresses do.
  const url = `https://auth.standin.test/oauth/authorize?response_type=code&client_id=velmora-standin-${provider}`
    + `&redirect_uri=${encodeURIComponent('https://auth.standin.test/deviceauth/callback')}`
    + `&scope=openid+profile+email+offline_access&code_challenge=${crypto.randomBytes(32).toString('base64url')}`
    + `&code_challenge_method=S256&state=${crypto.randomBytes(24).toString('hex')}&prompt=login&id_token_add_organizations=true`;
  fs.mkdirSync(loginDir(d), { recursive: true });
  d.tmux.ensureServer();
  const where = d.tmux.run(['has-session', '-t', '=agents']).status === 0
    ? ['new-window', '-d', '-t', '=agents:']
    : ['new-session', '-d', '-s', 'agents', '-x', '80', '-y', '24'];
  const code = d.state.login_code_sha256 || '';
  const marker = path.join(loginDir(d), terminal);
  const hold = d.state.login_hold ? `${marker}.go` : '';
  const r = d.tmux.run([...where, '-n', terminal, '-P', '-F', '#{window_id}',
    FAKE_CLI, nameOf(provider), url, marker, code, hold], `starting the ${provider} sign-in`);
  const window = r.stdout.trim();
  if (loginWindows.size === 0) process.on('exit', () => { for (const w of loginWindows) d.tmux.run(['kill-window', '-t', w]); });
  loginWindows.add(window);
  d.state.logins[provider] = { terminal, window, url, hold, signed_in: false };
  return { terminal, server: d.tmux.server, target: window };
}

function loginByTerminal(d, terminal) {
  const found = Object.values(d.state.logins).find((l) => l.terminal === terminal);
  if (!found) throw new HttpError(404, 'not_found', `no terminal ${terminal}`);
  return found;
}

function keyDigest(value) {
  return { length: value.length, sha256: crypto.createHash('sha256').update(value).digest('hex') };
}

const routes = [
  { method: 'GET', path: '/v1/providers/installed', handler: (d) => (settleLogins(d), ok(rows(d))) },
  {
    method: 'POST',
    path: '/v1/providers/:provider/install',
    handler: (d, req) => {
      const { provider } = req.params;
      const lines = [`fetching ${nameOf(provider)}`, `installing ${nameOf(provider)} into ~/.local/bin`];
      return startJob(d, `installing ${nameOf(provider)}`, { provider }, {
        steps: lines.map((line) => ({ text: line, line })),
        onDone: () => {
          if (!Array.isArray(d.state.providers)) d.state.providers = [];
          const existing = d.state.providers.find((r) => r.provider === provider);
          const fresh = { provider, name: nameOf(provider), state: 'installed', path: `/usr/local/bin/${provider}`, version: '1.0.0', signed_in: null };
          if (existing) Object.assign(existing, fresh);
          else d.state.providers.push(fresh);
        },
      });
    },
  },
  {
    method: 'POST',
    path: '/v1/providers/:provider/use-mine',
    handler: (d, req) => {
      if (!req.body || typeof req.body.path !== 'string' || req.body.path === '') throw new HttpError(400, 'bad_request', 'path must be text');
      Object.assign(row(d, req.params.provider), { state: 'installed', path: req.body.path });
      return ok({});
    },
  },
  {
    method: 'POST',
    path: '/v1/providers/:provider/logout',
    handler: (d, req) => {
      row(d, req.params.provider).signed_in = false;
      return ok({});
    },
  },
  {
    method: 'DELETE',
    path: '/v1/providers/:provider',
    handler: (d, req) => {
      Object.assign(row(d, req.params.provider), { state: 'missing', path: null, version: null, signed_in: null });
      return ok({});
    },
  },
  { method: 'GET', path: '/v1/usage', handler: (d) => ok(d.state.usage) },
  {
    method: 'POST',
    path: '/v1/providers/:provider/login',
    handler: (d, req) => ok(startLogin(d, req.params.provider)),
  },
  {
    method: 'POST',
    path: '/v1/terminals/:terminal/input',
    secret: true,
    handler: (d, req) => {
      const login = loginByTerminal(d, req.params.terminal);
      if (!req.body || typeof req.body.text !== 'string') throw new HttpError(400, 'bad_request', 'text must be text');
      d.tmux.run(['send-keys', '-t', login.window, '-l', req.body.text], 'typing into the terminal');
      if (req.body.submit !== false) d.tmux.run(['send-keys', '-t', login.window, 'Enter'], 'pressing Enter');
      return ok({});
    },
  },
  { method: 'GET', path: '/v1/providers/:provider/preflight', handler: (d, req) => ok(checklist(d, req.params.provider)) },
  { method: 'POST', path: '/v1/providers/:provider/preflight', handler: (d, req) => ok(checklist(d, req.params.provider)) },
  {
    method: 'POST',
    path: '/v1/providers/:provider/preflight/:item',
    handler: (d, req) => {
      const { provider, item } = req.params;
      if (!req.body || req.body.accept !== true) throw new HttpError(400, 'bad_request', 'accept must be true');
      const items = checklist(d, provider);
      if (!items.some((i) => i.id === item)) throw new HttpError(404, 'not_found', `no checklist item ${item}`);
      d.state.preflight[provider] = items.filter((i) => i.id !== item);
      return ok(d.state.preflight[provider]);
    },
  },
  {
    method: 'PUT',
    path: '/v1/keys/:name',
    secret: true,
    handler: (d, req) => {
      const { name } = req.params;
      if (!req.body || typeof req.body.value !== 'string' || req.body.value.trim() === '') {
        throw new HttpError(400, 'bad_request', 'value must be a non-blank text');
      }
      d.state.keys[name] = keyDigest(req.body.value);
      recordKey(d, name, req.body.value);
      const keyPath = `/v1/keys/${name}`;
      for (const [provider, items] of Object.entries(d.state.preflight)) {
        d.state.preflight[provider] = items.filter((i) => !(i.kind === 'key' && i.action && i.action.path === keyPath));
      }
      return ok({});
    },
  },
];

// `providers` null: the engine answers 404 for the installed rows, as one without providers does, so
// the onboarding gate lets the application through. Stored keys are kept only as length and digest.
const state = () => ({
  providers: null,
  usage: { providers: [], near: [] },
  preflight: {},
  keys: {},
  logins: {},
  login_code_sha256: null,
  login_hold: false,
});

// The provider a session runs: its record's, else its root agent's, else the default.
function sessionProvider(d, sessionId) {
  try {
    const { provider } = findSession(d.state, sessionId).session;
    if (provider) return provider;
  } catch {
    // a session known only by its agents
  }
  for (const w of d.state.workspaces) {
    const root = ((w && w.agents) || []).find((a) => a.id === sessionId);
    if (root && root.provider) return root.provider;
  }
  return 'claude';
}

// A session's agents cannot start while its provider's checklist has items: the engine refuses with
// the checklist. The session's own routes (continue) ask this first.
function preflightRefusal(d, sessionId) {
  const provider = sessionProvider(d, sessionId);
  const items = checklist(d, provider);
  if (items.length > 0) throw new HttpError(409, 'preflight', `${nameOf(provider)} needs setting up first`, { preflight: items });
}

module.exports = { routes, state, preflightRefusal };
