'use strict';
// Pausing and continuing sessions, shells as tmux windows, liveness, and the page's debug log.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, startDaemon, request, control, openStream, until, tmuxEnv, tmux } = require('../testing');

function seedFile(t, state) {
  const file = path.join(tempDir(t), 'state.json');
  fs.writeFileSync(file, JSON.stringify(state));
  return file;
}

const SEED = {
  repos: [{ repo_root: '/srv/app', name: 'app' }],
  sessions: { '/srv/app': [{ id: 's1', status: 'running' }] },
  workspaces: [
    {
      id: 'w1',
      repo_root: '/srv/app',
      agents: [
        { id: 's1', parent_id: null, status: 'processing' },
        { id: 'w1a', parent_id: 's1', status: 'idle' },
        { id: 'w1b', parent_id: 'w1a', status: 'done' },
        { id: 'other', parent_id: null, status: 'processing' },
      ],
    },
  ],
};

async function stream(info) {
  const ws = openStream(info);
  await ws.opened;
  ws.send(info.token);
  return ws;
}

const agentsById = async (info) => {
  const snap = (await request(info, 'GET', '/v1/snapshot')).json;
  return Object.fromEntries(snap.flatMap((w) => w.agents).map((a) => [a.id, a]));
};

test('pause stops the running agents of the session only and says which; continue brings them back', async (t) => {
  const { info } = await startDaemon(t, { env: { VELMORA_STANDIN_CONTROL: '1', VELMORA_STANDIN_STATE: seedFile(t, SEED) } });
  const ws = await stream(info);
  const paused = await request(info, 'POST', '/v1/sessions/s1/pause', { body: {} });
  assert.equal(paused.status, 200);
  assert.deepEqual(paused.json, { paused: ['s1', 'w1a'] });
  let a = await agentsById(info);
  assert.deepEqual([a.s1.status, a.w1a.status, a.w1b.status, a.other.status], ['paused', 'paused', 'done', 'processing']);
  assert.equal((await request(info, 'GET', '/v1/sessions?repo=/srv/app')).json[0].status, 'paused');
  await until(() => ws.received.some((m) => m.type === 'event' && m.kind === 'session.paused' && m.root_id === 's1'), 'the pause event');

  const resumed = await request(info, 'POST', '/v1/sessions/s1/continue', { body: {} });
  assert.deepEqual(resumed.json, { state: 'running', notes: [] });
  a = await agentsById(info);
  assert.deepEqual([a.s1.status, a.w1a.status, a.w1b.status], ['processing', 'processing', 'done']);

  assert.equal((await request(info, 'POST', '/v1/sessions/nobody/pause', { body: {} })).json.error.code, 'not_found');
  ws.close();
});

test('a shell is a real tmux window in the folder given, which reaches tmux as an argument; closing removes it', async (t) => {
  const env = tmuxEnv(t);
  const { info } = await startDaemon(t, {
    env: { ...env, VELMORA_STANDIN_CONTROL: '1', VELMORA_STANDIN_TMUX: '1', VELMORA_STANDIN_STATE: seedFile(t, SEED), SHELL: '/bin/sh' },
  });
  // a folder name a shell would read as two commands
  const folder = path.join(tempDir(t), 'odd; touch pwned');
  fs.mkdirSync(folder);
  const opened = await request(info, 'POST', '/v1/terminals/shell', { body: { cwd: folder } });
  assert.equal(opened.status, 200, opened.text);
  const { terminal, server, target, shell } = opened.json;
  assert.equal(shell, 'sh');
  assert.match(target, /^@\d+$/);
  const where = tmux(env, server, 'display-message', '-p', '-t', target, '#{pane_current_path}').stdout.trim();
  assert.equal(where, folder);
  assert.deepEqual(fs.readdirSync(path.dirname(folder)), [path.basename(folder)], 'nothing ran the folder name');

  assert.equal((await request(info, 'DELETE', `/v1/terminals/${terminal}`, { body: {} })).status, 200);
  const windows = tmux(env, server, 'list-windows', '-a', '-F', '#{window_id}').stdout.split('\n');
  assert.ok(!windows.includes(target), 'the window is gone');
  const again = await request(info, 'DELETE', `/v1/terminals/${terminal}`, { body: {} });
  assert.equal(again.status, 404);
  assert.equal(again.json.error.code, 'not_found');

  for (const cwd of ['', 'relative/dir', path.join(folder, 'missing'), 7]) {
    const bad = await request(info, 'POST', '/v1/terminals/shell', { body: { cwd } });
    assert.equal(bad.status, 400, JSON.stringify(cwd));
  }
});

test('liveness goes to every stream and to later ones; the debug log keeps what the page sent', async (t) => {
  const { info } = await startDaemon(t, { env: { VELMORA_STANDIN_CONTROL: '1', VELMORA_STANDIN_STATE: seedFile(t, SEED) } });
  const ws = await stream(info);
  await until(() => ws.received.some((m) => m.type === 'liveness'), 'the greeting');
  await control(info, 'POST', '/liveness', { agents: { s1: true, w1a: false } });
  await until(() => ws.received.some((m) => m.type === 'liveness' && m.agents.w1a === false), 'the liveness message');
  await control(info, 'POST', '/liveness', { agents: { s1: false }, gone: ['w1a'] });
  assert.deepEqual((await control(info, 'GET', '/state')).alive, { s1: false });
  ws.close();

  const entry = { source: 'pty_view', level: 'info', message: 'copied onto the clipboard', detail: { bytes: 12 } };
  assert.equal((await request(info, 'POST', '/v1/debug/log', { body: entry })).status, 200);
  assert.equal((await request(info, 'POST', '/v1/debug/log', { body: { source: 'x' } })).status, 400);
  assert.deepEqual((await control(info, 'GET', '/state')).debug_log, [entry]);
});

test("an agent's sidebar keeps its 30 columns when its window is resized", async (t) => {
  const env = tmuxEnv(t);
  const { info } = await startDaemon(t, {
    env: { ...env, VELMORA_STANDIN_TMUX: '1', VELMORA_STANDIN_STATE: seedFile(t, SEED) },
  });
  const a = await agentsById(info);
  const widths = () => tmux(env, a.s1.tmux_server, 'list-panes', '-t', a.s1.window, '-F', '#{@velmora_sidebar}:#{pane_width}')
    .stdout.split('\n').filter(Boolean).sort();
  for (const cols of [160, 61, 200]) {
    assert.equal(tmux(env, a.s1.tmux_server, 'resize-window', '-t', a.s1.window, '-x', String(cols), '-y', '30').status, 0);
    await until(() => JSON.stringify(widths()) === JSON.stringify([`1:30`, `:${cols - 31}`].sort()), `the sidebar at 30 of ${cols}`);
  }
});
