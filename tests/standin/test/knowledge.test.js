'use strict';
// The knowledge area: a decision on a topic already in force is refused until the new one says which it
// replaces, folder jobs change the sources only when they end (before the answer, on a later turn, or on
// release), a failed job carries its message or none, and the search looks only at the asked repository.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, startDaemon, request, control, openStream, until } = require('../testing');

const REPO = '/srv/app';

async function started(t, seed = {}) {
  const { info } = await startDaemon(t, { env: { VELMORA_STANDIN_CONTROL: '1' } });
  await control(info, 'PATCH', '/state', seed);
  const ws = openStream(info, '?since=0');
  await ws.opened;
  ws.send(info.token);
  await until(() => ws.received.some((m) => m.type === 'liveness'), 'the greeting');
  t.after(() => ws.close());
  const ended = (job) => ws.received.find((m) => (m.kind === 'job.done' || m.kind === 'job.failed') && m.payload.job === job);
  return { info, ws, ended };
}

const q = encodeURIComponent(REPO);

test('a second decision on a topic and paths in force is a conflict naming the old id, until it says it replaces it', async (t) => {
  const { info } = await started(t, { kb_told: ['fix-login'] });
  const record = (body) => request(info, 'POST', '/v1/decisions', { body: { repo: REPO, topic: 'storage', paths: ['src/db/**'], ...body } });

  const first = await record({ decision: 'Use SQLite.' });
  assert.deepEqual(first.json, { told: ['fix-login'] });
  const [old] = (await request(info, 'GET', `/v1/decisions?repo=${q}`)).json;
  assert.match(old.id, /^[0-9a-f]{8}$/);

  // the same paths given twice are the same set; other paths are another decision
  const again = await record({ decision: 'Use Postgres.', paths: ['src/db/**', 'src/db/**'] });
  assert.equal(again.status, 409);
  assert.equal(again.json.error.code, 'conflict');
  assert.ok(again.json.error.message.includes(`(${old.id})`), again.json.error.message);
  assert.equal((await record({ decision: 'Use Redis.', paths: ['src/cache/**'] })).status, 200);

  assert.equal((await record({ decision: 'Use Postgres.', rationale: '  shared  ', supersedes: old.id })).status, 200);
  const now = (await request(info, 'GET', `/v1/decisions?repo=${q}`)).json;
  assert.deepEqual(now.map((x) => [x.topic, x.body, x.rationale]), [
    ['storage', 'Use Postgres.', 'shared'],
    ['storage', 'Use Redis.', undefined],
  ]);
  assert.ok(!now.some((x) => x.id === old.id));
  assert.deepEqual((await request(info, 'GET', '/v1/decisions?repo=%2Fsrv%2Fother')).json, []);

  for (const body of [{ decision: '' }, { decision: 'x', paths: 'src' }, { decision: 'x', topic: 3 }]) {
    assert.equal((await record(body)).status, 400, JSON.stringify(body));
  }
});

test('an added folder appears only when its job ends, counting the documents it holds', async (t) => {
  const { info, ended } = await started(t);
  const dir = path.join(tempDir(t), 'notes');
  fs.mkdirSync(path.join(dir, 'deep'), { recursive: true });
  for (const f of ['a.md', 'deep/b.txt', 'c.png']) fs.writeFileSync(path.join(dir, f), 'x');

  const { job } = (await request(info, 'POST', `/v1/kb/sources?repo=${q}`, { body: { path: dir, private: true } })).json;
  assert.equal((await until(() => ended(job), 'the add to end')).kind, 'job.done');
  const [source] = (await request(info, 'GET', `/v1/kb/sources?repo=${q}`)).json;
  assert.deepEqual([source.kind, source.scope, source.visibility, source.docs], ['folder', dir, 'private', 2]);

  fs.writeFileSync(path.join(dir, 'd.md'), 'x');
  const sync = (await request(info, 'POST', `/v1/kb/sources/${source.id}/sync?repo=${q}`, { body: {} })).json;
  await until(() => ended(sync.job), 'the re-index to end');
  assert.equal((await request(info, 'GET', `/v1/kb/sources?repo=${q}`)).json[0].docs, 3);

  const gone = (await request(info, 'DELETE', `/v1/kb/sources/${source.id}?repo=${q}`, { body: {} })).json;
  await until(() => ended(gone.job), 'the removal to end');
  assert.deepEqual((await request(info, 'GET', `/v1/kb/sources?repo=${q}`)).json, []);
  assert.equal((await request(info, 'DELETE', `/v1/kb/sources/${source.id}?repo=${q}`, { body: {} })).status, 404);
});

test('the job controls: an end before the answer, a held job until release, and failures with and without a message', async (t) => {
  const { info, ws, ended } = await started(t);
  const add = async (dir) => (await request(info, 'POST', `/v1/kb/sources?repo=${q}`, { body: { path: dir } })).json.job;
  const sources = async () => (await request(info, 'GET', `/v1/kb/sources?repo=${q}`)).json.map((s) => s.scope);

  await control(info, 'PUT', '/kb/jobs', { early: true });
  const early = await add('/tmp/early');
  // the job had ended when its answer went out: the folder is there without waiting for anything
  assert.deepEqual(await sources(), ['/tmp/early']);
  assert.equal((await until(() => ended(early), 'the early end')).kind, 'job.done');

  await control(info, 'PUT', '/kb/jobs', { early: false, hold: true });
  const held = await add('/tmp/held');
  await until(() => ws.received.some((m) => m.kind === 'job.progress' && m.payload.job === held), 'the held job to start');
  assert.equal(ended(held), undefined);
  assert.deepEqual(await sources(), ['/tmp/early']);
  assert.deepEqual(await control(info, 'POST', '/kb/release'), { released: 1 });
  await until(() => ended(held), 'the released job to end');
  assert.deepEqual(await sources(), ['/tmp/early', '/tmp/held']);

  await control(info, 'PUT', '/kb/jobs', { hold: false, fail: true });
  const silent = await add('/tmp/silent');
  assert.deepEqual((await until(() => ended(silent), 'the silent failure')).payload, { job: silent });
  await control(info, 'PUT', '/kb/jobs', { fail: 'disk full' });
  const loud = await add('/tmp/loud');
  assert.deepEqual((await until(() => ended(loud), 'the failure')).payload.error, { message: 'disk full' });
  assert.deepEqual(await sources(), ['/tmp/early', '/tmp/held']);

  assert.equal((await request(info, 'PUT', '/_control/kb/jobs', { token: null, body: { hold: 'yes' } })).status, 400);
});

test('search answers the repository\'s passages that hold every word, in the engine\'s order', async (t) => {
  const hits = [
    { repo: REPO, chunk_id: 'c1', title: 'Runbook', heading_path: 'Deploys › Rollback', text: 'Roll back with the deploy tool.' },
    { repo: REPO, chunk_id: 'c2', title: 'Design', heading_path: '', text: 'The cache is rebuilt on deploy.' },
    { repo: '/srv/other', chunk_id: 'c3', title: 'Other', heading_path: '', text: 'deploy elsewhere' },
  ];
  const { info } = await started(t, { kb_hits: hits });
  const search = async (text) => (await request(info, 'GET', `/v1/kb/search?repo=${q}&q=${encodeURIComponent(text)}`)).json;
  assert.deepEqual((await search('DEPLOY')).map((h) => h.chunk_id), ['c1', 'c2']);
  assert.deepEqual((await search('deploy rollback')).map((h) => h.chunk_id), ['c1']);
  assert.equal((await search('deploy'))[0].repo, undefined);
  assert.equal((await request(info, 'GET', `/v1/kb/search?repo=${q}&q=%20`)).status, 400);
});
