'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, until, readInfo, startDaemon, control, openStream, receivedTypes, request } = require('../testing');

const quiet = { VELMORA_STANDIN_GREETING: '0' };

async function authed(info, query = '?since=0') {
  const ws = openStream(info, query);
  await ws.opened;
  ws.send(info.token);
  await until(async () => (await control(info, 'GET', '/streams')).some((s) => s.authed && s.path === `/v1/events${query}`), 'the stream to accept the token');
  return ws;
}

test('the stream upgrades without Authorization and wants the token as its first text message', async (t) => {
  const logFile = path.join(tempDir(t), 'requests.log');
  const { info, home } = await startDaemon(t, { env: { ...quiet, VELMORA_STANDIN_LOG: logFile } });
  const cases = [
    { first: (ws) => ws.send('not the token'), token: 'other' },
    { first: (ws) => ws.send(Buffer.from(info.token), { binary: true }), token: 'other' },
  ];
  for (const c of cases) {
    const ws = openStream(info, '?since=0');
    await ws.opened;
    c.first(ws);
    assert.equal(await ws.closed, 4401);
  }
  // The token of before a rotation no longer opens the stream.
  await control(info, 'POST', '/rotate-token');
  const old = openStream(info);
  await old.opened;
  old.send(info.token);
  assert.equal(await old.closed, 4401);
  const fresh = await authed(readInfo(home), '');
  const log = await control(info, 'GET', '/log');
  assert.deepEqual(log.map((e) => [e.upgrade, e.token]), [[true, 'other'], [true, 'other'], [true, 'previous'], [true, 'current']]);
  const written = fs.readFileSync(logFile, 'utf8');
  assert.deepEqual(written.trim().split('\n').map((l) => JSON.parse(l).outcome), ['closed 4401', 'closed 4401', 'closed 4401', 'streaming']);
  assert.ok(!written.includes(info.token) && !written.includes(readInfo(home).token));
  fresh.close();
});

test('a stream that sends nothing is closed with 4401', async (t) => {
  const { info } = await startDaemon(t, { env: { ...quiet, VELMORA_STANDIN_TOKEN_WAIT_MS: '100' } });
  const ws = openStream(info);
  await ws.opened;
  assert.equal(await ws.closed, 4401);
});

test('events after since are replayed, filtered by repo, then new ones follow', async (t) => {
  const { info } = await startDaemon(t, { env: quiet });
  await control(info, 'POST', '/events', { kind: 'agent.status', agent_id: 'a1', repo: '/r1', payload: { status: 'idle' } });
  await control(info, 'POST', '/events', { kind: 'note', repo: '/r2' });
  const third = await control(info, 'POST', '/events', { kind: 'job.progress', payload: { job: 'j1', text: 'hi' } });
  assert.equal(third.id, 3);

  const all = await authed(info, '?since=0');
  const after1 = await authed(info, '?since=1');
  const r1 = await authed(info, '?since=0&repo=%2Fr1');
  const live = await authed(info, '');
  await control(info, 'POST', '/events', { kind: 'note', repo: '/r1' });

  const ids = (ws) => ws.received.map((m) => m.id);
  await until(() => all.received.length === 4 && after1.received.length === 3 && r1.received.length === 3 && live.received.length === 1, 'the events');
  assert.deepEqual(ids(all), [1, 2, 3, 4]);
  assert.deepEqual(ids(after1), [2, 3, 4]);
  assert.deepEqual(ids(r1), [1, 3, 4]);
  assert.deepEqual(ids(live), [4]);
  const first = all.received[0];
  assert.deepEqual(Object.keys(first), ['type', 'id', 'kind', 'ts', 'agent_id', 'repo', 'payload']);
  assert.equal(first.type, 'event');
  assert.deepEqual(first.payload, { status: 'idle' });
  for (const ws of [all, after1, r1, live]) ws.close();
});

test('a burst spreads its events over the time asked, in order, and refuses a bad shape', async (t) => {
  const { info } = await startDaemon(t, { env: quiet });
  const ws = await authed(info, '');
  const events = [0, 1, 2, 3].map((i) => ({ kind: 'agent.status', agent_id: `a${i}`, payload: { status: 'idle' } }));
  assert.deepEqual(await control(info, 'POST', '/events/burst', { events, over_ms: 400 }), { first_id: 1, last_id: 4 });
  await until(() => ws.received.length === 4, 'the burst');
  assert.deepEqual(ws.received.map((m) => [m.id, m.agent_id]), [[1, 'a0'], [2, 'a1'], [3, 'a2'], [4, 'a3']]);
  // The engine's own clock: the fourth event is not due before three quarters of the time have passed.
  const sent = (await control(info, 'GET', '/log?events')).filter((e) => e.event !== undefined).map((e) => Date.parse(e.time));
  assert.ok(sent[3] - sent[0] >= 300, `sent over ${sent[3] - sent[0]} ms`);
  for (const bad of [{ events: [] }, { events: [1] }, { events, over_ms: -1 }, { events: 'x' }]) {
    const r = await request(info, 'POST', '/_control/events/burst', { body: bad, token: null });
    assert.equal(r.status, 400, JSON.stringify(bad));
  }
  ws.close();
});

test('a since the engine cannot serve asks the page to resnapshot', async (t) => {
  const { info } = await startDaemon(t, { env: { ...quiet, VELMORA_STANDIN_HISTORY: '2' } });
  for (let i = 0; i < 4; i += 1) await control(info, 'POST', '/events', { kind: 'note' });
  const cases = [
    { since: 0, want: ['resnapshot'] }, // events 1 and 2 were dropped
    { since: 2, want: ['event', 'event'] },
    { since: 9, want: ['resnapshot'] }, // never sent by this engine
  ];
  for (const c of cases) {
    const ws = await authed(info, `?since=${c.since}`);
    await until(() => ws.received.length === c.want.length, `messages for since=${c.since}`);
    assert.deepEqual(receivedTypes(ws), c.want, `since=${c.since}`);
    ws.close();
  }
});

test('after the token it greets with liveness and status from the state', async (t) => {
  const file = path.join(tempDir(t), 'state.json');
  fs.writeFileSync(file, JSON.stringify({ alive: { a1: 'alive' }, org: { bar: { text: 'hello' }, notices: ['n'] } }));
  const { info } = await startDaemon(t, { env: { VELMORA_STANDIN_STATE: file } });
  await control(info, 'POST', '/events', { kind: 'note' });
  const ws = await authed(info, '?since=0');
  await until(() => ws.received.length === 3, 'the greeting');
  assert.deepEqual(ws.received.slice(1), [
    { type: 'liveness', agents: { a1: 'alive' } },
    { type: 'status', bar: { text: 'hello' }, notices: ['n'] },
  ]);
  ws.close();
});

test('control sends text, JSON and binary messages to the streams', async (t) => {
  const { info } = await startDaemon(t, { env: quiet });
  const a = await authed(info);
  const b = await authed(info, '?since=0&repo=x');
  const streams = await control(info, 'GET', '/streams');
  await control(info, 'POST', '/streams/send', { json: { type: 'git', workspace_id: 'w', status: { ahead: 1, behind: 0, dirty_files: [] } } });
  await control(info, 'POST', '/streams/send', { binary: Buffer.from([0, 1, 254, 255]).toString('base64') });
  await control(info, 'POST', '/streams/send', { text: '{"type":"resnapshot"}', stream: streams.find((s) => s.repo === 'x').id });
  await until(() => a.received.length === 2 && b.received.length === 3, 'the messages');
  assert.deepEqual(receivedTypes(a), ['git', 'binary']);
  assert.deepEqual(receivedTypes(b), ['git', 'binary', 'resnapshot']);
  assert.deepEqual([...a.received[1].binary], [0, 1, 254, 255]);
  a.close();
  b.close();
});

test('control closes streams with a code, without one, or by dropping the connection', async (t) => {
  const { info } = await startDaemon(t, { env: quiet });
  const cases = [
    { close: { code: 1000 }, want: 1000 },
    { close: { code: 4401 }, want: 4401 },
    { close: {}, want: 1005 },
    { close: { drop: true }, want: 1006 },
  ];
  for (const c of cases) {
    const ws = await authed(info);
    const [stream] = await control(info, 'GET', '/streams');
    await control(info, 'POST', '/streams/close', { stream: stream.id, ...c.close });
    assert.equal(await ws.closed, c.want, JSON.stringify(c.close));
    await until(async () => (await control(info, 'GET', '/streams')).length === 0, 'the stream to go');
  }
});

test('rules refuse the handshake with 403 or close with 4401 whatever the token', async (t) => {
  const { info } = await startDaemon(t, { env: quiet });
  await control(info, 'POST', '/rules', { path: '/v1/events', mode: 'refuse', times: 1 });
  const refused = openStream(info);
  await assert.rejects(refused.opened, (e) => e.status === 403);

  await control(info, 'POST', '/rules', { path: '/v1/events', mode: 'reject_token', times: 1 });
  const rejected = openStream(info);
  await rejected.opened;
  rejected.send(info.token);
  assert.equal(await rejected.closed, 4401);

  // Both rules are used up: the next stream opens.
  const ws = await authed(info);
  ws.close();
});

test('an upgrade on another path is refused with 404', async (t) => {
  const { info } = await startDaemon(t, { env: quiet });
  const WebSocket = require('ws');
  const ws = new WebSocket(`ws+unix://${info.socket}:/v1/other`);
  const status = await new Promise((resolve) => {
    ws.on('unexpected-response', (req, res) => resolve(res.statusCode));
    ws.on('error', () => resolve('error'));
  });
  assert.equal(status, 404);
});

test('the stream works over TCP and an open stream keeps an idle daemon alive', async (t) => {
  const { info, child } = await startDaemon(t, { env: { ...quiet, VELMORA_STANDIN_LISTEN: 'tcp', VELMORA_STANDIN_IDLE_MS: '200' } });
  const ws = await authed(info);
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(child.exitCode, null);
  await control(info, 'POST', '/events', { kind: 'note' });
  await until(() => ws.received.length === 1, 'the event');
  ws.close();
  assert.deepEqual(await child.exited, { code: 0, signal: null });
});

test('what a client sends after its token is kept for the test to read', async (t) => {
  const { info } = await startDaemon(t, { env: quiet });
  const ws = await authed(info);
  ws.send('{"hello":1}');
  ws.send(Buffer.from([1, 2, 3]), { binary: true });
  const [stream] = await until(async () => {
    const list = await control(info, 'GET', '/streams');
    return list.length === 1 && list[0].received.length === 2 ? list : null;
  }, 'the messages to arrive');
  assert.deepEqual(stream.received, [{ text: '{"hello":1}' }, { binary: 'AQID' }]);
  ws.close();
});

test('with ?events the log shows where each event went out among the requests; the plain log does not', async (t) => {
  const { info } = await startDaemon(t, { env: quiet });
  await request(info, 'GET', '/v1/meta');
  const ev = await control(info, 'POST', '/events', { kind: 'e2e.changed' });
  await request(info, 'GET', '/v1/repos');
  const marked = await control(info, 'GET', '/log?events');
  assert.deepEqual(marked.map((e) => e.path ?? `event ${e.event} ${e.kind}`), ['/v1/meta', `event ${ev.id} e2e.changed`, '/v1/repos']);
  assert.deepEqual(marked.map((e) => e.seq), [...marked.map((e) => e.seq)].sort((a, b) => a - b));
  assert.deepEqual((await control(info, 'GET', '/log')).map((e) => e.path), ['/v1/meta', '/v1/repos']);
});
