'use strict';
// Starting work: adding a repository (open a folder, clone one as a job), starting
// a session (which may meet a running one, or the provider's checklist), and the permission preset a
// first run picks.

const path = require('node:path');
const os = require('node:os');
const fs = require('node:fs');
const { HttpError, ok } = require('./common');


let sessionCount = 0;
let cloneCount = 0;
const HOLD_POLL_MS = 50;
const HOLD_MAX_MS = 120000;

// A clone's lines go out at once; with the state's `clone_hold` (a file path) its end waits, at most
// two minutes, for that file, so a test can see the clone running.
function cloneJob(d, url, steps, result, onDone) {
  cloneCount += 1;
  const job = `clone-${cloneCount}`;
  d.events.push({ kind: 'job.progress', payload: { job, text: `git clone ${url}` } });
  const hold = d.state.clone_hold;
  const began = Date.now();
  const finish = () => {
    if (typeof hold === 'string' && !fs.existsSync(hold) && Date.now() - began < HOLD_MAX_MS) {
      setTimeout(finish, HOLD_POLL_MS);
      return;
    }
    if (typeof d.state.jobFailure === 'string') {
      d.events.push({ kind: 'job.failed', payload: { job, error: { message: d.state.jobFailure } } });
      return;
    }
    onDone();
    d.events.push({ kind: 'job.done', payload: { job, result } });
  };
  setImmediate(() => {
    for (const step of steps) d.events.push({ kind: 'job.progress', payload: { job, ...step } });
    finish();
  });
  return ok({ job });
}

function text(body, key) {
  const value = body[key];
  if (value === undefined) return undefined;
  if (typeof value !== 'string') throw new HttpError(400, 'bad_request', `${key} must be text`);
  return value;
}

function addRepo(d, root, name) {
  const existing = d.state.repos.find((r) => r && r.repo_root === root);
  if (existing) return existing;
  const repo = { repo_root: root, name };
  d.state.repos.push(repo);
  d.events.push({ kind: 'repos.changed', repo: root });
  return repo;
}

function expand(dir) {
  if (dir === '~') return os.homedir();
  if (dir.startsWith('~/')) return path.join(os.homedir(), dir.slice(2));
  return dir;
}

// The folder a clone lands in: the address's last segment, without ".git".
function cloneName(url) {
  const last = url.replace(/\/+$/, '').split(/[/:]/).pop() || '';
  return last.replace(/\.git$/, '');
}

const running = (s) => s.status !== 'paused' && s.status !== 'failed';

function conflict(d, repo, list) {
  const name = (d.state.repos.find((r) => r.repo_root === repo) || {}).name || path.basename(repo);
  return new HttpError(409, 'conflict', 'conflict', { conflict: {
    message: `A session is already running in ${name}.`,
    sessions: list.map(({ id, name: n, goal, status }) => ({ id, name: n ?? null, goal: goal ?? null, status })),
    default: 0,
    choices: [
      { key: 'open', label: 'open it' },
      { key: 'new', label: 'start another' },
    ],
  } });
}

function createSession(d, repo, body) {
  sessionCount += 1;
  const id = `s-${process.pid}-${sessionCount}`;
  const provider = body.provider || 'claude';
  const branch = body.branch || `velmora/${id}`;
  const record = {
    id,
    name: body.name ?? null,
    goal: body.prompt ?? null,
    status: 'running',
    provider,
    created_at: Math.floor(Date.now() / 1000),
  };
  d.state.sessions[repo] = [...(d.state.sessions[repo] || []), record];
  const name = (d.state.repos.find((r) => r.repo_root === repo) || {}).name || path.basename(repo);
  d.state.workspaces.push({
    id: `${name}/${id}`,
    repo_root: repo,
    path: repo,
    branch,
    agents: [{ id, parent_id: null, provider, status: 'processing' }],
  });
  d.syncAgents();
  d.events.push({ kind: 'session.started', root_id: id, repo });
  return ok({ id, notes: d.state.start_notes });
}

const routes = [
  {
    method: 'POST',
    path: '/v1/sessions',
    handler: (d, req) => {
      const body = req.body || {};
      const repo = text(body, 'repo');
      if (!repo || !d.state.repos.some((r) => r && r.repo_root === repo)) {
        throw new HttpError(400, 'bad_request', `no repository ${JSON.stringify(repo)}`);
      }
      for (const key of ['prompt', 'branch', 'provider', 'name', 'choice', 'session_id']) text(body, key);
      if (body.choice === 'open') {
        const session = (d.state.sessions[repo] || []).find((s) => s.id === body.session_id);
        if (!session) throw new HttpError(404, 'not_found', `no session ${body.session_id}`);
        return ok({ opened: { id: session.id } });
      }
      const live = (d.state.sessions[repo] || []).filter(running);
      if (body.choice === undefined && live.length > 0) throw conflict(d, repo, live);
      // The supervisor's provider must be set up first, as a session's continue asks.
      const provider = body.provider || 'claude';
      const items = (d.state.preflight || {})[provider] || [];
      if (items.length > 0) throw new HttpError(409, 'preflight', `${provider} needs setting up first`, { preflight: items });
      return createSession(d, repo, body);
    },
  },
  {
    method: 'POST',
    path: '/v1/repos/open',
    handler: (d, req) => {
      const dir = text(req.body || {}, 'path');
      if (!dir || !path.isAbsolute(dir)) throw new HttpError(400, 'bad_request', 'path must be an absolute folder');
      return ok(addRepo(d, dir.replace(/\/+$/, '') || '/', path.basename(dir)));
    },
  },
  {
    method: 'POST',
    path: '/v1/repos/clone',
    handler: (d, req) => {
      const body = req.body || {};
      const url = text(body, 'url');
      const parent = text(body, 'parent_dir');
      if (!url || !cloneName(url)) throw new HttpError(400, 'bad_request', 'url must name a repository');
      if (!parent) throw new HttpError(400, 'bad_request', 'parent_dir must be a folder');
      const name = cloneName(url);
      // Ends with a slash, as git's own output may: the page names the clone from the last real segment.
      const target = `${path.join(expand(parent), name)}/`;
      const steps = [
        { text: `Cloning into '${name}'...` },
        { text: 'remote: Enumerating objects: 1284, done.' },
        { text: 'Receiving objects: 100% (1284/1284), 2.31 MiB | 9.80 MiB/s, done.' },
        { text: 'Resolving deltas: 100% (702/702), done.' },
      ];
      return cloneJob(d, url, steps, { path: target }, () => addRepo(d, target.replace(/\/+$/, ''), name));
    },
  },
];

const state = () => ({
  start_notes: [],
  clone_hold: null,
});

module.exports = { routes, state };
