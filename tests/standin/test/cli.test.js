'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { run, tempDir } = require('../testing');

test('--version prints "velmora " and the version, settable by the environment', async () => {
  assert.equal((await run(['--version'])).stdout, 'velmora 0.9.0\n');
  assert.equal((await run(['--version'], { VELMORA_STANDIN_VERSION: '0.1.4' })).stdout, 'velmora 0.1.4\n');
  // An engine that prints nothing for its version.
  assert.equal((await run(['--version'], { VELMORA_STANDIN_VERSION_OUTPUT: '' })).stdout, '');
});

test('an engine without the daemon command says so and exits', async (t) => {
  const cases = [
    { knob: '1', words: "No such command 'daemon'" },
    { knob: 'double', words: 'No such command "daemon"' },
  ];
  for (const c of cases) {
    const home = path.join(tempDir(t), 'home');
    const r = await run(['daemon', '--idle-exit'], { VELMORA_HOME: home, VELMORA_STANDIN_NO_DAEMON: c.knob });
    assert.notEqual(r.status, 0);
    assert.ok(r.stderr.includes(c.words), r.stderr);
    assert.equal(fs.existsSync(path.join(home, 'daemon.json')), false);
  }
});

test('an early exit writes the asked amount of text to standard error and ends as asked', async (t) => {
  const cases = [
    { exit: 'status:1', status: 1, signal: null },
    { exit: 'status:7', status: 7, signal: null },
    { exit: 'signal:KILL', status: null, signal: 'SIGKILL' },
    { exit: 'signal:SIGTERM', status: null, signal: 'SIGTERM' },
  ];
  for (const c of cases) {
    const home = path.join(tempDir(t), 'home');
    const r = await run(['daemon', '--idle-exit'], {
      VELMORA_HOME: home,
      VELMORA_STANDIN_EXIT: c.exit,
      VELMORA_STANDIN_EXIT_STDERR_CHARS: '2000',
    });
    assert.equal(r.status, c.status, c.exit);
    assert.equal(r.signal, c.signal, c.exit);
    assert.equal(r.stderr.length, 2001, c.exit);
    assert.ok(r.stderr.startsWith('ABCDEFGHIJ'));
    // Character 1999 of the A..Z cycle is 1999 % 26 = 23, an X.
    assert.equal(r.stderr.trimEnd().at(-1), 'X');
    assert.equal(fs.existsSync(path.join(home, 'daemon.json')), false);
  }
});

test('the early-exit text counts characters, not bytes', async () => {
  const r = await run(['daemon'], {
    VELMORA_STANDIN_EXIT: 'status:1',
    VELMORA_STANDIN_EXIT_STDERR_CHARS: '600',
    VELMORA_STANDIN_EXIT_STDERR_ALPHABET: 'é€',
  });
  assert.equal([...r.stderr.trimEnd()].length, 600);
  assert.ok(Buffer.byteLength(r.stderr) > 1200);
});

test('an unknown command or option is refused with a usage error', async () => {
  const r = await run(['frobnicate']);
  assert.equal(r.status, 2);
  assert.ok(r.stderr.includes("No such command 'frobnicate'"));
  const o = await run(['daemon', '--bogus']);
  assert.equal(o.status, 2);
  assert.ok(o.stderr.includes('--bogus'));
});
