'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, until, readInfo, startDaemon, request, control, rawExchange } = require('../testing');

function split(bytes) {
  const at = bytes.indexOf('\r\n\r\n');
  assert.ok(at > 0, `no head in ${JSON.stringify(bytes.toString('latin1'))}`);
  const lines = bytes.subarray(0, at).toString('latin1').split('\r\n');
  return { statusLine: lines[0], headers: lines.slice(1), body: bytes.subarray(at + 4) };
}

test('answers shaped as raw bytes', async (t) => {
  const { info } = await startDaemon(t);
  const body = 'abcdefghijklmnopqrstuvwxyz0123456789';
  const cases = [
    {
      rule: { mode: 'long_length', length: 10, body: '0123' },
      check: (a) => {
        assert.ok(a.headers.includes('Content-Length: 10'));
        assert.equal(a.body.toString(), '0123');
      },
    },
    {
      rule: { mode: 'short_length', length: 4, body: '0123456789' },
      check: (a) => {
        assert.ok(a.headers.includes('Content-Length: 4'));
        assert.equal(a.body.toString(), '0123456789');
      },
    },
    {
      rule: { mode: 'chunked', body },
      check: (a) => {
        assert.ok(a.headers.includes('Transfer-Encoding: CHUNKED'));
        assert.ok(!a.headers.some((h) => /^content-length/i.test(h)));
        // 36 bytes in chunks of 26: the sizes are written in capital hexadecimal with an extension.
        assert.equal(a.body.toString(), `1A;standin=1\r\n${body.slice(0, 26)}\r\nA;standin=1\r\n${body.slice(26)}\r\n0;standin=1\r\n\r\n`);
      },
    },
    {
      rule: { mode: 'chunked', body: '', transfer_encoding: 'gzip, chunked', extension: '' },
      check: (a) => {
        assert.ok(a.headers.includes('Transfer-Encoding: gzip, chunked'));
        assert.equal(a.body.toString(), '0\r\n\r\n');
      },
    },
    {
      rule: { mode: 'no_length', body },
      check: (a) => {
        assert.ok(!a.headers.some((h) => /^(content-length|transfer-encoding)/i.test(h)));
        assert.equal(a.body.toString(), body);
      },
    },
    {
      rule: { mode: 'many_headers' },
      check: (a) => {
        assert.equal(a.headers.length, 65);
        assert.equal(JSON.parse(a.body.toString()).engine_version, '0.9.0');
      },
    },
    {
      rule: { mode: 'many_headers', lines: 64 },
      check: (a) => assert.equal(a.headers.length, 64),
    },
    {
      rule: { mode: 'invalid_utf8' },
      check: (a) => {
        assert.ok(a.body.includes(Buffer.from([0xff, 0xfe])));
        assert.throws(() => new TextDecoder('utf-8', { fatal: true }).decode(a.body));
      },
    },
    {
      rule: { mode: 'status', status: 503, body: { error: { code: 'busy', message: 'later' } } },
      check: (a) => {
        assert.equal(a.statusLine, 'HTTP/1.1 503 Service Unavailable');
        assert.deepEqual(JSON.parse(a.body.toString()), { error: { code: 'busy', message: 'later' } });
      },
    },
    {
      rule: { mode: 'raw', raw: 'HTTP/1.1 200 OK\r\nX-Odd: 1\r\n\r\nraw' },
      check: (a) => {
        assert.deepEqual(a.headers, ['X-Odd: 1']);
        assert.equal(a.body.toString(), 'raw');
      },
    },
  ];
  for (const c of cases) {
    await control(info, 'POST', '/rules', { path: '/v1/meta', times: 1, ...c.rule });
    const bytes = await rawExchange(info, 'GET', '/v1/meta');
    c.check(split(bytes));
  }
  // Used-up rules leave the route as it was.
  assert.equal((await request(info, 'GET', '/v1/meta')).status, 200);
  assert.deepEqual(await control(info, 'GET', '/rules'), []);
});

test('a rule can close without answering, a given number of times', async (t) => {
  const { info } = await startDaemon(t);
  await control(info, 'POST', '/rules', { method: 'GET', path: '/v1/repos', mode: 'close', times: 2 });
  assert.equal((await rawExchange(info, 'GET', '/v1/repos')).length, 0);
  // A rule for GET leaves other methods alone.
  assert.equal((await request(info, 'POST', '/v1/repos', { body: {} })).status, 405);
  assert.equal((await rawExchange(info, 'GET', '/v1/repos')).length, 0);
  assert.equal((await request(info, 'GET', '/v1/repos')).status, 200);
  const log = await control(info, 'GET', '/log');
  assert.deepEqual(log.map((e) => e.outcome ?? e.status), ['closed', 405, 'closed', 200]);
});

test('rules match the path alone unless they name a query, or by prefix', async (t) => {
  const { info } = await startDaemon(t);
  await control(info, 'POST', '/rules', [
    { path: '/v1/debug?fresh=1', mode: 'status', status: 500 },
    { path: '/v1/sess', prefix: true, mode: 'status', status: 502 },
    { path: '/v1/inbox', mode: 'status', status: 503 },
  ]);
  assert.equal((await request(info, 'GET', '/v1/debug')).status, 200);
  assert.equal((await request(info, 'GET', '/v1/debug?fresh=1')).status, 500);
  assert.equal((await request(info, 'GET', '/v1/sessions/x/diff')).status, 502);
  assert.equal((await request(info, 'GET', '/v1/inbox?repo=/r')).status, 503);
  const bad = await request(info, 'POST', '/_control/rules', { token: null, body: { path: '/v1/meta', mode: 'explode' } });
  assert.equal(bad.status, 400);
});

test('held connections are counted, at most so many at once, until released', async (t) => {
  const { info } = await startDaemon(t);
  await control(info, 'POST', '/rules', { path: '/v1/meta', mode: 'hold', times: 5 });
  const first = [1, 2, 3].map(() => request(info, 'GET', '/v1/meta'));
  await until(async () => (await control(info, 'GET', '/held')).current === 3, 'three held requests');
  assert.equal((await control(info, 'POST', '/release', {})).released, 3);
  for (const r of await Promise.all(first)) assert.equal(r.status, 200);

  const second = [1, 2].map(() => request(info, 'GET', '/v1/meta').then(() => 'answered', () => 'failed'));
  await until(async () => (await control(info, 'GET', '/held')).current === 2, 'two held requests');
  assert.deepEqual(await control(info, 'GET', '/held'), { current: 2, max: 3, total: 5 });
  await control(info, 'POST', '/release', { action: 'close' });
  assert.deepEqual(await Promise.all(second), ['failed', 'failed']);
  await until(async () => (await control(info, 'GET', '/held')).current === 0, 'the closes');
  await control(info, 'DELETE', '/held');
  assert.deepEqual(await control(info, 'GET', '/held'), { current: 0, max: 0, total: 0 });
});

test('a held request whose client goes away stops counting', async (t) => {
  const { info } = await startDaemon(t);
  await control(info, 'POST', '/rules', { path: '/v1/meta', mode: 'hold' });
  const net = require('node:net');
  const sock = net.connect(info.socket, () => sock.write(`GET /v1/meta HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer ${info.token}\r\n\r\n`));
  await until(async () => (await control(info, 'GET', '/held')).current === 1, 'the held request');
  sock.destroy();
  await until(async () => (await control(info, 'GET', '/held')).current === 0, 'the count to drop');
});

test('rotating the token rewrites daemon.json; the old token gets 401 and is logged as previous', async (t) => {
  const dir = tempDir(t);
  const logFile = path.join(dir, 'requests.log');
  const { info, home } = await startDaemon(t, { env: { VELMORA_STANDIN_LOG: logFile } });
  await control(info, 'POST', '/rotate-token');
  const fresh = readInfo(home);
  assert.notEqual(fresh.token, info.token);
  assert.deepEqual(Object.keys(fresh), Object.keys(info));
  assert.equal(fresh.pid, info.pid);

  assert.equal((await request(info, 'GET', '/v1/meta')).status, 401);
  assert.equal((await request(fresh, 'GET', '/v1/meta')).status, 200);
  assert.equal((await request(fresh, 'GET', '/v1/meta', { token: null })).status, 401);
  assert.equal((await request(fresh, 'GET', '/v1/meta', { token: 'guess' })).status, 401);

  // A rule may rotate before it answers: the 401 that comes with a new token.
  await control(info, 'POST', '/rules', { path: '/v1/repos', mode: 'status', status: 401, rotate: true, times: 1 });
  assert.equal((await request(fresh, 'GET', '/v1/repos')).status, 401);
  const third = readInfo(home);
  assert.notEqual(third.token, fresh.token);
  assert.equal((await request(third, 'GET', '/v1/repos')).status, 200);

  const log = await control(info, 'GET', '/log');
  assert.deepEqual(log.map((e) => [e.path, e.token, e.status]), [
    ['/v1/meta', 'previous', 401],
    ['/v1/meta', 'current', 200],
    ['/v1/meta', 'none', 401],
    ['/v1/meta', 'other', 401],
    ['/v1/repos', 'current', 401],
    ['/v1/repos', 'current', 200],
  ]);
  assert.ok(log.every((e) => e.transport === 'unix'));
  const text = fs.readFileSync(logFile, 'utf8');
  assert.equal(text.trim().split('\n').length, 6);
  for (const token of [info.token, fresh.token, third.token]) {
    assert.ok(!text.includes(token));
    assert.ok(!JSON.stringify(log).includes(token));
  }
  await control(info, 'DELETE', '/log');
  assert.deepEqual(await control(info, 'GET', '/log'), []);
});
