'use strict';
// What the page does to sessions and agents, and the goal and readiness routes.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, startDaemon, request, control, openStream, until } = require('../testing');

const SEED = {
  repos: [{ repo_root: '/srv/app', name: 'app' }],
  workspaces: [
    { id: 'app/main', repo_root: '/srv/app', agents: [{ id: 'sup', parent_id: null, status: 'idle' }] },
    { id: 'app/x', repo_root: '/srv/app', agents: [{ id: 'w1', parent_id: 'sup', status: 'processing', profile: 'coder' }, { id: 'w2', parent_id: 'sup', status: 'idle' }] },
  ],
  sessions: { '/srv/app': [{ id: 'sup', status: 'paused', name: 'first' }] },
  profiles: { '/srv/app': [{ name: 'coder' }, { name: 'reviewer' }] },
  goals: { sup: { goal: 'ship', enabled: true, milestones: [] } },
};

async function seeded(t) {
  const file = path.join(tempDir(t), 'state.json');
  fs.writeFileSync(file, JSON.stringify(SEED));
  const daemon = await startDaemon(t, { env: { VELMORA_STANDIN_STATE: file } });
  const ws = await openStream(daemon.info, '?since=0');
  await ws.opened;
  ws.send(daemon.info.token);
  t.after(async () => {
    ws.close();
    await ws.closed;
  });
  return { ...daemon, events: ws.received };
}

test('closing an agent keeps its parent known; killing one forgets it', async (t) => {
  const { info } = await seeded(t);
  assert.deepEqual((await request(info, 'POST', '/v1/agents/w1/close', { body: {} })).json, { closed: 'w1', stopped: true });
  assert.deepEqual((await request(info, 'POST', '/v1/agents/w2/close', { body: {} })).json, { closed: 'w2', stopped: false });
  assert.equal((await request(info, 'GET', '/v1/agents/w1')).json.parent_id, 'sup');
  const snapshot = (await request(info, 'GET', '/v1/snapshot')).json;
  assert.deepEqual(snapshot[1].agents, []);
  assert.equal((await request(info, 'POST', '/v1/agents/sup/kill', { body: {} })).json.killed, 'sup');
  assert.equal((await request(info, 'GET', '/v1/agents/sup')).status, 404);
});

test('a rewind is a job whose result names the fresh worker, which takes the old one\'s place', async (t) => {
  const { info, events } = await seeded(t);
  const bad = await request(info, 'POST', '/v1/agents/w1/rewind', { body: { to: 'two' } });
  assert.equal(bad.status, 400);
  const { job } = (await request(info, 'POST', '/v1/agents/w1/rewind', { body: { to: 2, profile: 'reviewer' } })).json;
  const done = await until(() => events.find((m) => m.kind === 'job.done' && m.payload.job === job), 'the rewind to end');
  assert.deepEqual(done.payload, { job, job_kind: 'agent.rewind', result: { agent: 'w1-t2' } });
  const agents = (await request(info, 'GET', '/v1/snapshot')).json[1].agents;
  assert.deepEqual(agents.map((a) => [a.id, a.parent_id, a.profile]), [['w1-t2', 'sup', 'reviewer'], ['w2', 'sup', undefined]]);
  assert.equal((await request(info, 'GET', '/v1/agents/w1')).json.parent_id, 'sup');
});

test('hand over pauses the session and starts another; transfer reports where the work went', async (t) => {
  const { info, events } = await seeded(t);
  assert.equal((await request(info, 'POST', '/v1/sessions/sup/handover', { body: { to: ' ' } })).status, 400);
  const { id } = (await request(info, 'POST', '/v1/sessions/sup/handover', { body: { to: 'feature/x' } })).json;
  const list = (await request(info, 'GET', '/v1/sessions?repo=/srv/app')).json;
  assert.deepEqual(list.map((s) => [s.id, s.status]), [['sup', 'paused'], [id, 'running']]);

  const { job } = (await request(info, 'POST', '/v1/sessions/sup/transfer', { body: { target_path: '/srv/app/sub' } })).json;
  const done = await until(() => events.find((m) => m.kind === 'job.done' && m.payload.job === job), 'the move to end');
  assert.deepEqual(done.payload.result, { commits: 1, repo_root: '/srv/app', branch: 'velmora/from-app' });
});

test('goal, autopilot switch and readiness', async (t) => {
  const { info, events } = await seeded(t);
  assert.equal((await request(info, 'GET', '/v1/goal?repo=/srv/app&root=sup')).json.goal, 'ship');
  assert.equal((await request(info, 'GET', '/v1/goal?repo=/srv/app&root=none')).json, null);
  await request(info, 'POST', '/v1/goal/enabled', { body: { root: 'sup', enabled: false } });
  assert.equal((await request(info, 'GET', '/v1/goal?root=sup')).json.enabled, false);
  await until(() => events.find((m) => m.kind === 'autopilot.disabled' && m.root_id === 'sup'), 'the autopilot event');
  assert.equal((await request(info, 'POST', '/v1/goal/enabled', { body: { root: 'sup', enabled: 'no' } })).status, 400);
  assert.equal((await request(info, 'GET', '/v1/sessions/sup/pr/readiness')).json.ready, false);
  await control(info, 'PATCH', '/state', { readiness: { sup: { ready: true, reasons: [], pr: null } } });
  assert.equal((await request(info, 'GET', '/v1/sessions/sup/pr/readiness')).json.ready, true);
  assert.deepEqual((await request(info, 'GET', '/v1/profiles?repo=/srv/app')).json.map((p) => p.name), ['coder', 'reviewer']);
});
