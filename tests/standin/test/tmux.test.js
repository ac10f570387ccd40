'use strict';
// Agents as windows of the stand-in's own tmux server: real tmux, on sockets in each test's own folder.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  tempDir, until, running, run, startDaemon, request, control, tmuxEnv, tmux,
} = require('../testing');

function seedFile(t, state) {
  const file = path.join(tempDir(t), 'state.json');
  fs.writeFileSync(file, JSON.stringify(state));
  return file;
}

async function agents(info) {
  const snapshot = await request(info, 'GET', '/v1/snapshot');
  return Object.fromEntries(snapshot.json.flatMap((w) => w.agents || []).map((a) => [a.id, a]));
}

function windows(env, server) {
  const r = tmux(env, server, 'list-windows', '-a', '-F', '#{session_name} #{window_id} #{window_name}');
  return r.status === 0 ? r.stdout.trim().split('\n').filter(Boolean) : [];
}

function serverPid(env, server) {
  const r = tmux(env, server, 'display-message', '-p', '#{pid}');
  return r.status === 0 ? Number(r.stdout.trim()) : null;
}

const screen = (env, server, target) => tmux(env, server, 'capture-pane', '-p', '-t', target).stdout;

test('seeded agents run as windows of a server named after the home, in TMUX_TMPDIR, and say where', async (t) => {
  // TMUX set as inside someone's tmux: the daemon's tmux calls must not be taken for nested ones.
  const env = tmuxEnv(t, { TMUX: '/nonexistent/tmux-socket,1,0' });
  const state = seedFile(t, {
    workspaces: [{
      id: 'w1',
      agents: [
        { id: 'a1', status: 'processing' },
        { id: 'a2', standin_command: 'printf "own program %s\\n" "$VELMORA_AGENT_ID"; exec cat' },
        { id: 'a3', window: null },
      ],
    }],
  });
  const one = await startDaemon(t, { env: { ...env, VELMORA_STANDIN_TMUX: '1', VELMORA_STANDIN_STATE: state } });
  const two = await startDaemon(t, { env: { ...env, VELMORA_STANDIN_TMUX: '1', VELMORA_STANDIN_STATE: state } });
  const a = await agents(one.info);
  const server = a.a1.tmux_server;
  assert.match(server, /^velmora-standin-[0-9a-f]{12}$/);
  assert.notEqual((await agents(two.info)).a1.tmux_server, server, 'two homes share a server');
  assert.ok(fs.statSync(path.join(env.TMUX_TMPDIR, `tmux-${process.getuid()}`, server)).isSocket());

  assert.equal(a.a2.tmux_server, server);
  assert.match(a.a1.window, /^@\d+$/);
  assert.notEqual(a.a1.window, a.a2.window);
  assert.deepEqual(a.a3, { id: 'a3', window: null }, 'an agent that names its window itself is left alone');
  assert.deepEqual(windows(env, server).sort(), [`agents ${a.a1.window} a1`, `agents ${a.a2.window} a2`]);
  // /v1/agents/:id reads the same record.
  assert.equal((await request(one.info, 'GET', '/v1/agents/a1')).json.window, a.a1.window);

  // The default program says it runs and answers every line it is given.
  await until(() => screen(env, server, a.a1.window).includes('agent a1 is running'), 'the greeting');
  tmux(env, server, 'send-keys', '-t', a.a1.window, '-l', 'hello there');
  tmux(env, server, 'send-keys', '-t', a.a1.window, 'Enter');
  await until(() => screen(env, server, a.a1.window).includes('agent a1 heard: hello there'), 'the echo');
  await until(() => screen(env, server, a.a2.window).includes('own program a2'), 'the seeded program');
});

test('without VELMORA_STANDIN_TMUX agents get no window and no tmux runs', async (t) => {
  const env = tmuxEnv(t);
  const state = seedFile(t, { workspaces: [{ id: 'w1', agents: [{ id: 'a1' }] }] });
  const { info } = await startDaemon(t, { env: { ...env, VELMORA_STANDIN_STATE: state } });
  assert.deepEqual((await agents(info)).a1, { id: 'a1' });
  assert.deepEqual(fs.readdirSync(env.TMUX_TMPDIR), []);
});

test('a socket path names the server by -S and is reported as given', async (t) => {
  const env = tmuxEnv(t);
  const socket = path.join(tempDir(t), 'agents.sock');
  const state = seedFile(t, { workspaces: [{ id: 'w1', agents: [{ id: 'a1' }] }] });
  const { info } = await startDaemon(t, { env: { ...env, VELMORA_STANDIN_TMUX: socket, VELMORA_STANDIN_STATE: state } });
  const a = await agents(info);
  assert.equal(a.a1.tmux_server, socket);
  assert.ok(fs.statSync(socket).isSocket());
  assert.deepEqual(windows(env, socket), [`agents ${a.a1.window} a1`]);
});

test('a server setting that is neither a socket name nor a path stops the daemon before it listens', async (t) => {
  for (const bad of ['two words', 'semi;colon', 'tab\there']) {
    const home = path.join(tempDir(t), 'home');
    const r = await run(['daemon'], { ...tmuxEnv(t), VELMORA_HOME: home, VELMORA_STANDIN_TMUX: bad });
    assert.equal(r.status, 2, bad);
    assert.match(r.stderr, /VELMORA_STANDIN_TMUX: not a tmux socket name or path/);
    assert.equal(fs.existsSync(path.join(home, 'daemon.json')), false);
  }
});

test('state changes start windows for new agents, keep those of known ones and close those that left', async (t) => {
  const env = tmuxEnv(t);
  const state = seedFile(t, { workspaces: [{ id: 'w1', agents: [{ id: 'a1' }] }] });
  const { info } = await startDaemon(t, { env: { ...env, VELMORA_STANDIN_TMUX: 'patched', VELMORA_STANDIN_STATE: state } });
  const first = (await agents(info)).a1.window;

  await control(info, 'PATCH', '/state', { workspaces: [{ id: 'w1', agents: [{ id: 'a1' }, { id: 'a2', status: 'starting' }] }] });
  let a = await agents(info);
  assert.equal(a.a1.window, first, 'a known agent keeps its window');
  assert.equal(a.a2.tmux_server, 'patched');
  assert.deepEqual(windows(env, 'patched').sort(), [`agents ${first} a1`, `agents ${a.a2.window} a2`].sort());

  // A refused patch changes nothing: neither the state nor the windows.
  const bad = await request(info, 'PATCH', '/_control/state', {
    token: null, body: { workspaces: [{ id: 'w1', agents: [{ id: 'a9', standin_command: 5 }] }] },
  });
  assert.equal(bad.status, 400);
  assert.match(bad.json.error.message, /standin_command/);
  assert.deepEqual(Object.keys(await agents(info)), ['a1', 'a2']);
  assert.equal(windows(env, 'patched').length, 2);

  await control(info, 'PATCH', '/state', { workspaces: [] });
  assert.deepEqual(windows(env, 'patched'), []);
  // The server outlives its last window, and the next agent gets a window on it.
  const pid = serverPid(env, 'patched');
  assert.ok(pid);
  await control(info, 'PATCH', '/state', { workspaces: [{ id: 'w2', agents: [{ id: 'a3' }] }] });
  a = await agents(info);
  assert.deepEqual(windows(env, 'patched'), [`agents ${a.a3.window} a3`]);
  assert.equal(serverPid(env, 'patched'), pid);
});

test('the server the daemon started ends with the daemon, however the daemon ends', async (t) => {
  const cases = [
    { how: 'SIGTERM', end: (child) => process.kill(child.pid, 'SIGTERM') },
    { how: 'exit through the control route', end: (child, info) => control(info, 'POST', '/exit', { code: 3 }) },
    { how: 'SIGKILL by the control route', end: (child, info) => control(info, 'POST', '/exit', { signal: 'SIGKILL' }) },
    { how: 'SIGKILL', end: (child) => process.kill(child.pid, 'SIGKILL') },
  ];
  for (const c of cases) {
    const env = tmuxEnv(t);
    const state = seedFile(t, { workspaces: [{ id: 'w1', agents: [{ id: 'a1' }] }] });
    const { child, info } = await startDaemon(t, { env: { ...env, VELMORA_STANDIN_TMUX: 'ends', VELMORA_STANDIN_STATE: state } });
    const pid = serverPid(env, 'ends');
    assert.ok(pid, c.how);
    const agentPid = Number(tmux(env, 'ends', 'display-message', '-p', '-t', (await agents(info)).a1.window, '#{pane_pid}').stdout);
    await c.end(child, info);
    await child.exited;
    await until(() => !running(pid) && !running(agentPid), `the server and its agent to end (${c.how})`);
    assert.equal(serverPid(env, 'ends'), null, c.how);
  }
});

test('on a server that was already there the daemon removes only its own windows', async (t) => {
  const env = tmuxEnv(t);
  assert.equal(tmux(env, 'shared', 'new-session', '-d', '-s', 'mine', 'cat').status, 0);
  const pid = serverPid(env, 'shared');
  // By its pid: the socket's folder may be gone by the time this runs.
  t.after(() => {
    if (running(pid)) process.kill(pid, 'SIGTERM');
  });
  const state = seedFile(t, { workspaces: [{ id: 'w1', agents: [{ id: 'a1' }] }] });
  const { child, info } = await startDaemon(t, { env: { ...env, VELMORA_STANDIN_TMUX: 'shared', VELMORA_STANDIN_STATE: state } });
  const a1 = (await agents(info)).a1.window;
  assert.equal(windows(env, 'shared').length, 2);
  process.kill(child.pid, 'SIGTERM');
  await child.exited;
  assert.equal(serverPid(env, 'shared'), pid);
  const left = windows(env, 'shared');
  assert.equal(left.length, 1);
  assert.match(left[0], /^mine @\d+ /);
  assert.ok(!left[0].includes(a1));
});

test('every agent window carries the engine sidebar pane, marked, full height, at the side asked for', async (t) => {
  const env = tmuxEnv(t);
  const state = seedFile(t, {
    workspaces: [{
      id: 'w1',
      agents: [{ id: 'left' }, { id: 'right', standin_sidebar: 'right' }, { id: 'bare', standin_sidebar: 'none' }],
    }],
  });
  const { info } = await startDaemon(t, { env: { ...env, VELMORA_STANDIN_TMUX: 'sides', VELMORA_STANDIN_STATE: state } });
  const a = await agents(info);
  const panes = (window) => tmux(env, 'sides', 'list-panes', '-t', window, '-F',
    '#{?@velmora_sidebar,sidebar,agent} #{pane_left}-#{pane_right} #{pane_top}-#{pane_bottom} '
    + '#{window_width}x#{window_height}#{?pane_active, active,}').stdout.trim().split('\n');
  const cases = [
    { id: 'left', want: ['sidebar 0-29 0-39 120x40', 'agent 31-119 0-39 120x40 active'] },
    { id: 'right', want: ['agent 0-88 0-39 120x40 active', 'sidebar 90-119 0-39 120x40'] },
    { id: 'bare', want: ['agent 0-119 0-39 120x40 active'] },
  ];
  for (const c of cases) assert.deepEqual(panes(a[c.id].window), c.want, c.id);
  // Keys sent to the window reach the agent, not the sidebar.
  await until(() => screen(env, 'sides', a.left.window).includes('agent left is running'), 'the greeting');
  tmux(env, 'sides', 'send-keys', '-t', a.left.window, '-l', 'to the agent');
  tmux(env, 'sides', 'send-keys', '-t', a.left.window, 'Enter');
  await until(() => screen(env, 'sides', a.left.window).includes('agent left heard: to the agent'), 'the echo');

  const bad = await request(info, 'PATCH', '/_control/state', {
    token: null, body: { workspaces: [{ id: 'w1', agents: [{ id: 'a9', standin_sidebar: 'top' }] }] },
  });
  assert.equal(bad.status, 400);
  assert.match(bad.json.error.message, /standin_sidebar/);
});
