'use strict';
// The providers area: installed rows and their changes, install jobs, the checklist that holds back a
// session's continue, stored keys, and the fake sign-in tool in a real tmux window.

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { until, startDaemon, request, control, openStream, tmuxEnv, tmux } = require('../testing');

const codexItems = [
  { id: 'signin', kind: 'signin', title: 'Sign in to Codex', provider: 'codex', action: { name: 'login', method: 'POST', path: '/v1/providers/codex/login', body: {} } },
  { id: 'key', kind: 'key', title: 'OpenAI API key', provider: 'codex', action: { name: 'set_key', method: 'PUT', path: '/v1/keys/OPENAI_API_KEY', body: {} } },
  { id: 'trust', kind: 'trust', title: 'Trust this folder', provider: 'codex' },
];

async function daemon(t, env = {}) {
  const d = await startDaemon(t, { env: { VELMORA_STANDIN_CONTROL: '1', ...env } });
  return d.info;
}

const screen = (env, server, target) => tmux(env, server, 'capture-pane', '-p', '-J', '-t', target).stdout;

test('an engine without provider rows answers 404; rows follow use-mine, logout and removal', async (t) => {
  const info = await daemon(t);
  assert.equal((await request(info, 'GET', '/v1/providers/installed')).status, 404);
  await control(info, 'PATCH', '/state', {
    providers: [{ provider: 'codex', name: 'Codex', state: 'off', path: null, version: null, signed_in: true }],
  });
  assert.equal((await request(info, 'POST', '/v1/providers/codex/use-mine', { body: {} })).status, 400);
  assert.equal((await request(info, 'POST', '/v1/providers/codex/use-mine', { body: { path: '/opt/codex' } })).status, 200);
  assert.equal((await request(info, 'POST', '/v1/providers/codex/logout', { body: {} })).status, 200);
  assert.deepEqual((await request(info, 'GET', '/v1/providers/installed')).json, [
    { provider: 'codex', name: 'Codex', state: 'installed', path: '/opt/codex', version: null, signed_in: false },
  ]);
  assert.equal((await request(info, 'DELETE', '/v1/providers/codex', { body: {} })).status, 200);
  assert.equal((await request(info, 'GET', '/v1/providers/installed')).json[0].state, 'missing');
  assert.equal((await request(info, 'DELETE', '/v1/providers/zed', { body: {} })).json.error.code, 'not_found');
});

test('an install is a job whose first progress precedes its answer, each progress with text and line alike', async (t) => {
  const info = await daemon(t);
  const ws = openStream(info, '?since=0');
  await ws.opened;
  ws.send(info.token);
  const answer = await request(info, 'POST', '/v1/providers/claude/install', { body: {} });
  const job = answer.json.job;
  const events = await until(() => {
    const mine = ws.received.filter((m) => m.type === 'event' && m.payload && m.payload.job === job);
    return mine.some((m) => m.kind === 'job.done') ? mine : null;
  }, 'the job to end');
  ws.close();
  assert.equal(events[0].kind, 'job.progress');
  for (const e of events.slice(1, -1)) assert.equal(e.payload.text, e.payload.line);
  const rows = (await request(info, 'GET', '/v1/providers/installed')).json;
  assert.deepEqual(rows.map((r) => [r.provider, r.state, r.signed_in]), [['claude', 'installed', null]]);
});

test('the checklist loses its items as they are settled; keys are kept as a digest only', async (t) => {
  const info = await daemon(t);
  await control(info, 'PATCH', '/state', { preflight: { codex: codexItems.slice(1) } });
  const listed = await request(info, 'GET', '/v1/providers/codex/preflight?repo=%2Fsrv%2Fapp');
  assert.deepEqual(listed.json.map((i) => i.id), ['key', 'trust']);

  const value = '  sk-standin-secret ';
  assert.equal((await request(info, 'PUT', '/v1/keys/OPENAI_API_KEY', { body: { value: '   ' } })).status, 400);
  assert.equal((await request(info, 'PUT', '/v1/keys/OPENAI_API_KEY', { body: { value } })).status, 200);
  const state = await control(info, 'GET', '/state');
  assert.deepEqual(state.keys.OPENAI_API_KEY, { length: value.length, sha256: crypto.createHash('sha256').update(value).digest('hex') });
  assert.deepEqual(state.preflight.codex.map((i) => i.id), ['trust']);

  assert.equal((await request(info, 'POST', '/v1/providers/codex/preflight/trust', { body: {} })).status, 400);
  assert.deepEqual((await request(info, 'POST', '/v1/providers/codex/preflight/trust', { body: { accept: true } })).json, []);
  assert.equal((await request(info, 'POST', '/v1/providers/codex/preflight/trust', { body: { accept: true } })).status, 404);

  const log = await control(info, 'GET', '/log');
  assert.ok(!JSON.stringify(log).includes('sk-standin-secret'), 'a key value reached the request log');
});

test('a sign-in runs the fake tool in tmux: menu, wrapped address, code; the right code signs in', async (t) => {
  const env = tmuxEnv(t);
  const code = 'standin-code-4711';
  const info = await daemon(t, { ...env, VELMORA_STANDIN_TMUX: '1' });
  await control(info, 'PATCH', '/state', {
    providers: [{ provider: 'codex', name: 'Codex', state: 'installed', path: '/usr/bin/codex', version: '1', signed_in: false }],
    preflight: { codex: codexItems },
    login_code_sha256: crypto.createHash('sha256').update(code).digest('hex'),
  });
  const login = (await request(info, 'POST', '/v1/providers/codex/login', { body: {} })).json;
  assert.match(login.target, /^@\d+$/);
  await until(() => screen(env, login.server, login.target).includes('2. Provide your own API key'), 'the menu');
  assert.equal((await request(info, 'POST', `/v1/terminals/${login.terminal}/input`, { body: { text: '1' } })).status, 200);
  const { url } = (await control(info, 'GET', '/state')).logins.codex;
  assert.ok(url.length > 200, 'the address would fit on one line');
  await until(() => screen(env, login.server, login.target).replace(/\n/g, '').includes(url), 'the address');

  await request(info, 'POST', `/v1/terminals/${login.terminal}/input`, { body: { text: code } });
  await until(async () => (await request(info, 'GET', '/v1/providers/installed')).json[0].signed_in === true, 'the sign-in');
  const left = (await request(info, 'GET', '/v1/providers/codex/preflight?repo=%2Fsrv%2Fapp')).json;
  assert.deepEqual(left.map((i) => i.id), ['key', 'trust']);
  assert.equal((await request(info, 'POST', '/v1/terminals/nope/input', { body: { text: 'x' } })).status, 404);
});

test('a wrong code ends the tool without signing in', async (t) => {
  const env = tmuxEnv(t);
  const info = await daemon(t, { ...env, VELMORA_STANDIN_TMUX: '1' });
  await control(info, 'PATCH', '/state', {
    providers: [{ provider: 'codex', name: 'Codex', state: 'installed', path: '/usr/bin/codex', version: '1', signed_in: false }],
    login_code_sha256: crypto.createHash('sha256').update('right').digest('hex'),
  });
  const login = (await request(info, 'POST', '/v1/providers/codex/login', { body: {} })).json;
  await until(() => screen(env, login.server, login.target).includes('> '), 'the menu');
  await request(info, 'POST', `/v1/terminals/${login.terminal}/input`, { body: { text: '1' } });
  await until(() => screen(env, login.server, login.target).includes('Paste the code'), 'the code prompt');
  await request(info, 'POST', `/v1/terminals/${login.terminal}/input`, { body: { text: 'wrong' } });
  await until(() => tmux(env, login.server, 'list-windows', '-F', '#{window_id}').stdout.split('\n').every((w) => w !== login.target), 'the window to close');
  assert.equal((await request(info, 'GET', '/v1/providers/installed')).json[0].signed_in, false);
});

test("a session's continue is refused with its provider's checklist until that is settled", async (t) => {
  const info = await daemon(t);
  await control(info, 'PATCH', '/state', {
    sessions: { '/srv/app': [{ id: 's1', status: 'paused' }] },
    workspaces: [{ id: 'w1', repo_root: '/srv/app', agents: [{ id: 's1', status: 'paused', provider: 'codex' }] }],
    preflight: { codex: [codexItems[2]], claude: [codexItems[0]] },
  });
  const refused = await request(info, 'POST', '/v1/sessions/s1/continue', { body: {} });
  assert.equal(refused.status, 409);
  assert.equal(refused.json.error.code, 'preflight');
  assert.deepEqual(refused.json.preflight.map((i) => i.id), ['trust'], "the root agent's provider decides");
  await request(info, 'POST', '/v1/providers/codex/preflight/trust', { body: { accept: true } });
  const resumed = await request(info, 'POST', '/v1/sessions/s1/continue', { body: {} });
  assert.equal(resumed.status, 200);
  assert.equal(resumed.json.state, 'running');
});
