'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  STANDIN, tempDir, sleep, until, alive, readInfo, commandLine, spawnDaemon, startDaemon, request, control,
} = require('../testing');

test('daemon.json names the listeners in the order socket, port, token, version, pid', async (t) => {
  const cases = [
    { listen: 'unix', keys: ['socket', 'token', 'version', 'pid'] },
    { listen: 'tcp', keys: ['port', 'token', 'version', 'pid'] },
    { listen: 'both', keys: ['socket', 'port', 'token', 'version', 'pid'] },
  ];
  for (const c of cases) {
    const { home, info, child } = await startDaemon(t, { env: { VELMORA_STANDIN_LISTEN: c.listen } });
    assert.deepEqual(Object.keys(info), c.keys, c.listen);
    assert.equal(info.pid, child.pid);
    assert.equal(info.version, '0.9.0');
    assert.match(info.token, /^[0-9a-f]{32,}$/);
    if (info.socket) assert.equal(info.socket, path.join(home, 'daemon.sock'));
    if (c.listen !== 'unix') assert.ok(info.port > 0 && info.port < 65536);
    // No temporary file is left beside it.
    assert.deepEqual(fs.readdirSync(home).filter((f) => f.startsWith('daemon.json')), ['daemon.json']);
    for (const via of c.listen === 'both' ? ['unix', 'tcp'] : [c.listen]) {
      const r = await request(info, 'GET', '/v1/meta', { via });
      assert.equal(r.status, 200, `${c.listen} via ${via}`);
    }
  }
});

test('daemon.json can leave out the version and carry extra keys', async (t) => {
  const { info } = await startDaemon(t, {
    env: { VELMORA_STANDIN_OMIT_VERSION: '1', VELMORA_STANDIN_JSON_EXTRA: '{"started":"now","socket_mode":null}' },
  });
  assert.deepEqual(Object.keys(info), ['socket', 'token', 'pid', 'started', 'socket_mode']);
});

test('the tokens of two daemons differ', async (t) => {
  const a = await startDaemon(t);
  const b = await startDaemon(t);
  assert.notEqual(a.info.token, b.info.token);
});

test('its command line shows "velmora" and "daemon"', async (t) => {
  const { child } = await startDaemon(t);
  const line = commandLine(child.pid);
  assert.ok(line.includes('velmora') && line.includes('daemon'), line);
  assert.ok(line.split(/\s+/).includes('--idle-exit'), line);
});

test('an engine made by make-bundle runs its daemon as python/bin/python3 with its build id', async (t) => {
  const root = tempDir(t);
  const dir = path.join(root, 'App', 'Resources', 'engine');
  const made = spawnSync(path.join(STANDIN, 'make-bundle'), [dir, '0a1B2c'], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  assert.equal(fs.readFileSync(path.join(dir, 'BUILD'), 'utf8').trim(), '0a1B2c');
  const real = fs.realpathSync(dir);
  const exe = path.join(dir, 'bin', 'velmora');

  const { child } = await startDaemon(t, { exe });
  const line = commandLine(child.pid);
  assert.ok(line.startsWith(`${real}/python/bin/python3 `), line);
  const words = line.split(/\s+/);
  const at = words.indexOf('-X');
  assert.equal(words[at + 1], 'velmora-build=0a1B2c', line);
  assert.ok(words.includes('daemon') && words.includes('--idle-exit'), line);

  // The build id is read when the engine starts, so a changed BUILD shows in the next daemon.
  fs.writeFileSync(path.join(dir, 'BUILD'), 'ffee\n');
  const second = await startDaemon(t, { exe });
  assert.ok(commandLine(second.child.pid).split(/\s+/).includes('velmora-build=ffee'));

  const version = spawnSync(exe, ['--version'], { encoding: 'utf8' });
  assert.equal(version.stdout, 'velmora 0.9.0\n');
});

test('a link to the bundled engine still runs it from its real place', async (t) => {
  const root = tempDir(t);
  const dir = path.join(root, 'engine');
  spawnSync(path.join(STANDIN, 'make-bundle'), [dir, 'abc']);
  fs.mkdirSync(path.join(root, 'bin'));
  const link = path.join(root, 'bin', 'velmora');
  fs.symlinkSync(path.join(dir, 'bin', 'velmora'), link);
  const { child } = await startDaemon(t, { exe: link });
  assert.ok(commandLine(child.pid).startsWith(`${fs.realpathSync(dir)}/python/bin/python3 `));
});

test('with --idle-exit it stops by itself and removes daemon.json and its socket', async (t) => {
  const { child, home, info } = await startDaemon(t, { env: { VELMORA_STANDIN_IDLE_MS: '300' } });
  // A held request keeps it busy; the idle time starts when the connection ends.
  await control(info, 'POST', '/rules', { path: '/v1/meta', mode: 'hold' });
  const held = request(info, 'GET', '/v1/meta');
  await until(async () => (await control(info, 'GET', '/held')).current === 1, 'the held request');
  await sleep(600);
  assert.ok(alive(child.pid), 'stopped while a connection was open');
  await control(info, 'DELETE', '/rules');
  await control(info, 'POST', '/release', {});
  assert.equal((await held).status, 200);
  const end = await child.exited;
  assert.deepEqual(end, { code: 0, signal: null });
  assert.equal(fs.existsSync(path.join(home, 'daemon.json')), false);
  assert.equal(fs.existsSync(info.socket), false);
});

test('without --idle-exit it stays', async (t) => {
  const { child, info } = await startDaemon(t, { args: ['daemon'], env: { VELMORA_STANDIN_IDLE_MS: '50' } });
  await sleep(400);
  assert.ok(alive(child.pid));
  assert.equal((await request(info, 'GET', '/v1/meta')).status, 200);
});

test('SIGTERM stops it cleanly; with the knob it ignores SIGTERM', async (t) => {
  const plain = await startDaemon(t);
  process.kill(plain.child.pid, 'SIGTERM');
  assert.deepEqual(await plain.child.exited, { code: 0, signal: null });
  assert.equal(readInfo(plain.home), null);

  const stubborn = await startDaemon(t, { env: { VELMORA_STANDIN_IGNORE_SIGTERM: '1' } });
  process.kill(stubborn.child.pid, 'SIGTERM');
  await until(() => stubborn.child.stderrText.includes('SIGTERM ignored'), 'the daemon to see SIGTERM');
  assert.ok(alive(stubborn.child.pid));
  assert.equal((await request(stubborn.info, 'GET', '/v1/meta')).status, 200);
  process.kill(stubborn.child.pid, 'SIGKILL');
  assert.equal((await stubborn.child.exited).signal, 'SIGKILL');
});

test('a slow start writes daemon.json only after the delay; its pid is recorded at once', async (t) => {
  const dir = tempDir(t);
  const home = path.join(dir, 'home');
  const pidFile = path.join(dir, 'pids');
  const child = spawnDaemon(t, { home, env: { VELMORA_STANDIN_START_DELAY_MS: '1500', VELMORA_STANDIN_PIDFILE: pidFile } });
  await until(() => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').length > 0, 'the pid file');
  assert.equal(fs.readFileSync(pidFile, 'utf8'), `${child.pid}\n`);
  assert.equal(readInfo(home), null);
  const info = await until(() => readInfo(home), 'daemon.json');
  assert.equal(info.pid, child.pid);
});

test('the pid file collects the pid of every daemon that uses it', async (t) => {
  const pidFile = path.join(tempDir(t), 'pids');
  const a = await startDaemon(t, { env: { VELMORA_STANDIN_PIDFILE: pidFile } });
  const b = await startDaemon(t, { env: { VELMORA_STANDIN_PIDFILE: pidFile } });
  assert.deepEqual(fs.readFileSync(pidFile, 'utf8').trim().split('\n').map(Number), [a.child.pid, b.child.pid]);
});

test('a socket path that does not fit a Unix socket address is refused with a clear error', async (t) => {
  const home = path.join(tempDir(t), 'h'.repeat(120));
  const child = spawnDaemon(t, { home });
  const end = await child.exited;
  assert.equal(end.code, 1);
  assert.ok(child.stderrText.includes('socket path too long'), child.stderrText);
});

test('control can end the daemon with an exit code or a signal', async (t) => {
  const byCode = await startDaemon(t);
  await control(byCode.info, 'POST', '/exit', { code: 3 });
  assert.deepEqual(await byCode.child.exited, { code: 3, signal: null });
  const bySignal = await startDaemon(t);
  await control(bySignal.info, 'POST', '/exit', { signal: 'SIGKILL' });
  assert.deepEqual(await bySignal.child.exited, { code: null, signal: 'SIGKILL' });
  // A daemon that died leaves its daemon.json behind, and a new one takes the home over.
  assert.equal(readInfo(bySignal.home).pid, bySignal.child.pid);
  const next = await startDaemon(t, { home: bySignal.home });
  assert.equal((await request(next.info, 'GET', '/v1/meta')).status, 200);
});

test('a second daemon in a home whose daemon answers leaves it alone and exits', async (t) => {
  const first = await startDaemon(t);
  const second = spawnDaemon(t, { home: first.home });
  assert.deepEqual(await second.exited, { code: 1, signal: null });
  assert.ok(second.stderrText.includes(`another velmora daemon (pid ${first.child.pid}) is already running`), second.stderrText);
  assert.deepEqual(readInfo(first.home), first.info);
  assert.equal((await request(first.info, 'GET', '/v1/meta')).status, 200);
});
