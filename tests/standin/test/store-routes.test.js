'use strict';
// The routes and events the page's store follows: sessions, agents and jobs.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, startDaemon, request, control, openStream, until } = require('../testing');

const SEED = {
  repos: [{ repo_root: '/srv/app', name: 'app' }],
  workspaces: [{ id: 'app/main', repo_root: '/srv/app', agents: [{ id: 'sup', parent_id: null }, { id: 'w1', parent_id: 'old' }] }],
  sessions: { '/srv/app': [{ id: 'sup', status: 'running', name: 'first' }, { id: 's2', status: 'paused' }] },
  agents: [{ id: 'old', parent_id: 'sup' }],
};

async function seeded(t) {
  const file = path.join(tempDir(t), 'state.json');
  fs.writeFileSync(file, JSON.stringify(SEED));
  return startDaemon(t, { env: { VELMORA_STANDIN_STATE: file } });
}

test('sessions list by repository, rename and close', async (t) => {
  const { info } = await seeded(t);
  const list = await request(info, 'GET', '/v1/sessions?repo=%2Fsrv%2Fapp');
  assert.deepEqual(list.json.map((s) => s.id), ['sup', 's2']);
  assert.deepEqual((await request(info, 'GET', '/v1/sessions?repo=/elsewhere')).json, []);
  assert.equal((await request(info, 'POST', '/v1/sessions/sup/rename', { body: { name: 'renamed' } })).status, 200);
  assert.equal((await request(info, 'GET', '/v1/sessions?repo=/srv/app')).json[0].name, 'renamed');
  assert.equal((await request(info, 'POST', '/v1/sessions/s2/close', { body: {} })).status, 200);
  assert.deepEqual((await request(info, 'GET', '/v1/sessions?repo=/srv/app')).json.map((s) => s.id), ['sup']);
  const again = await request(info, 'POST', '/v1/sessions/s2/close', { body: {} });
  assert.equal(again.status, 404);
  assert.equal(again.json.error.code, 'not_found');
});

test('agents are found in workspaces, then among those that left; others are not_found', async (t) => {
  const { info } = await seeded(t);
  assert.equal((await request(info, 'GET', '/v1/agents/w1')).json.parent_id, 'old');
  assert.equal((await request(info, 'GET', '/v1/agents/old')).json.parent_id, 'sup');
  const missing = await request(info, 'GET', '/v1/agents/nobody');
  assert.equal(missing.status, 404);
  assert.equal(missing.json.error.code, 'not_found');
});

test('a job answers its id and reports progress and its outcome on the event stream', async (t) => {
  const { info } = await seeded(t);
  const ws = await openStream(info, '?since=0');
  const got = ws.received;
  await ws.opened;
  ws.send(info.token);
  await until(() => got.some((m) => m.type === 'liveness'), 'the greeting');
  const started = await request(info, 'POST', '/v1/setup/codex-hook', { body: {} });
  const { job } = started.json;
  assert.match(job, /^job-\d+$/);
  await until(() => got.some((m) => m.kind === 'job.done'), 'the job to finish');
  const mine = got.filter((m) => m.type === 'event' && m.payload.job === job).map((m) => m.kind);
  assert.deepEqual(mine, ['job.progress', 'job.done']);

  await control(info, 'PATCH', '/state', { jobFailure: 'disk full' });
  const failing = (await request(info, 'POST', '/v1/setup/codex-hook', { body: {} })).json.job;
  await until(() => got.some((m) => m.kind === 'job.failed'), 'the job to fail');
  const failed = got.find((m) => m.kind === 'job.failed');
  assert.deepEqual(failed.payload, { job: failing, error: { message: 'disk full' } });
  ws.close();
  await ws.closed;
});
