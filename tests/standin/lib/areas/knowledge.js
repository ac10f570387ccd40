'use strict';
// What the agents know about a repository: decisions (one in force per topic and set of paths, replaced
// only when asked), folders of documents indexed by jobs, and a search over the indexed passages.
//
// The folder jobs can be steered, so that a test sees both orders the engine may take and a job that
// runs for as long as the test needs: `kb_jobs.early` ends a job before its answer goes out,
// `kb_jobs.hold` keeps it running until `POST /_control/kb/release`, and `kb_jobs.fail` fails it (with
// that text as the message, or with none when it is `true`).

const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { HttpError, ok } = require('./common');

const DOC_FILE = /\.(md|markdown|txt)$/i;
const WALK_LIMIT = 10000;

let sourceCount = 0;
let jobCount = 0;
// The ends of held jobs, per daemon.
const heldJobs = new WeakMap();
const held = (d) => heldJobs.get(d) ?? heldJobs.set(d, []).get(d);

function needRepo(req) {
  const repo = req.query.get('repo');
  if (!repo) throw new HttpError(400, 'bad_request', 'repo is required');
  return repo;
}

function text(body, key, { required = false } = {}) {
  const value = body[key];
  if (value === undefined || value === null) {
    if (required) throw new HttpError(400, 'bad_request', `${key} is required`);
    return undefined;
  }
  if (typeof value !== 'string') throw new HttpError(400, 'bad_request', `${key} must be text`);
  if (required && value.trim() === '') throw new HttpError(400, 'bad_request', `${key} is required`);
  return value;
}

// The documents a folder holds, as the engine would count them; a folder that is not there holds none.
function countDocs(dir) {
  let count = 0;
  let seen = 0;
  const stack = [dir === '~' || dir.startsWith('~/') ? path.join(os.homedir(), dir.slice(1)) : dir];
  while (stack.length > 0 && seen < WALK_LIMIT) {
    const here = stack.pop();
    let entries;
    try {
      entries = fs.readdirSync(here, { withFileTypes: true });
    } catch {
      continue;
    }
    for (const e of entries) {
      seen += 1;
      const full = path.join(here, e.name);
      if (e.isDirectory()) stack.push(full);
      else if (e.isFile() && DOC_FILE.test(e.name)) count += 1;
    }
  }
  return count;
}

function sameSet(a, b) {
  const x = [...new Set(a)].sort();
  const y = [...new Set(b)].sort();
  return x.length === y.length && x.every((v, i) => v === y[i]);
}

function newDecisionId(d) {
  for (;;) {
    const id = crypto.randomBytes(4).toString('hex');
    if (!d.state.kb_decisions.some((x) => x.id === id)) return id;
  }
}

const strip = ({ repo, ...rest }) => rest;

// A folder job: `work` changes the state when it ends well. Its progress line goes out first; the end
// follows on a later turn, or before the answer with `early`, or on release with `hold`.
function folderJob(d, text, repo, work) {
  jobCount += 1;
  const job = `kb-job-${jobCount}`;
  d.events.push({ kind: 'job.progress', repo, payload: { job, text } });
  const settings = d.state.kb_jobs || {};
  const end = () => {
    const failure = (d.state.kb_jobs || {}).fail;
    if (failure === true) {
      d.events.push({ kind: 'job.failed', repo, payload: { job } });
    } else if (typeof failure === 'string') {
      d.events.push({ kind: 'job.failed', repo, payload: { job, error: { message: failure } } });
    } else {
      work();
      d.events.push({ kind: 'job.done', repo, payload: { job, result: {} } });
    }
  };
  if (settings.hold === true) held(d).push(end);
  else if (settings.early === true) end();
  else setImmediate(end);
  return ok({ job });
}

function findSource(d, repo, id) {
  const source = d.state.kb_sources.find((s) => s.repo === repo && s.id === id);
  if (!source) throw new HttpError(404, 'not_found', `no document source ${id}`);
  return source;
}

function matches(hit, words) {
  const hay = [hit.title, hit.heading_path, hit.text].filter((v) => typeof v === 'string').join('\n').toLowerCase();
  return words.every((w) => hay.includes(w));
}

const routes = [
  {
    method: 'GET',
    path: '/v1/decisions',
    handler: (d, req) => {
      const repo = needRepo(req);
      return ok(d.state.kb_decisions.filter((x) => x.repo === repo).map(strip));
    },
  },
  {
    method: 'POST',
    path: '/v1/decisions',
    handler: (d, req) => {
      const body = req.body || {};
      const repo = text(body, 'repo', { required: true });
      const topic = text(body, 'topic', { required: true }).trim();
      const decision = text(body, 'decision', { required: true }).trim();
      const rationale = text(body, 'rationale');
      const supersedes = text(body, 'supersedes');
      const paths = body.paths === undefined ? [] : body.paths;
      if (!Array.isArray(paths) || paths.some((p) => typeof p !== 'string')) {
        throw new HttpError(400, 'bad_request', 'paths must be a list of text');
      }
      const list = d.state.kb_decisions;
      const old = list.find(
        (x) => x.repo === repo && x.status === 'accepted' && x.topic.toLowerCase() === topic.toLowerCase() && sameSet(x.scope, paths),
      );
      if (old && old.id !== supersedes) {
        throw new HttpError(409, 'conflict', `A decision on ${old.topic} is already in force for these paths (${old.id}); say which one the new one replaces`);
      }
      if (supersedes !== undefined) {
        const replaced = list.findIndex((x) => x.repo === repo && x.id === supersedes);
        if (replaced < 0) throw new HttpError(404, 'not_found', `no decision ${supersedes}`);
        list.splice(replaced, 1);
      }
      const record = {
        id: newDecisionId(d),
        repo,
        topic,
        body: decision,
        status: 'accepted',
        created_at: Math.floor(Date.now() / 1000),
        scope: paths,
      };
      if (rationale !== undefined && rationale.trim() !== '') record.rationale = rationale.trim();
      list.unshift(record);
      d.events.push({ kind: 'decision.recorded', repo, payload: { id: record.id, topic } });
      return ok({ told: d.state.kb_told });
    },
  },
  {
    method: 'GET',
    path: '/v1/kb/sources',
    handler: (d, req) => {
      const repo = needRepo(req);
      return ok(d.state.kb_sources.filter((s) => s.repo === repo).map(strip));
    },
  },
  {
    method: 'POST',
    path: '/v1/kb/sources',
    handler: (d, req) => {
      const repo = needRepo(req);
      const body = req.body || {};
      const dir = text(body, 'path', { required: true }).trim();
      if (body.private !== undefined && typeof body.private !== 'boolean') throw new HttpError(400, 'bad_request', 'private must be true or false');
      sourceCount += 1;
      const source = {
        id: `src-${sourceCount}`,
        repo,
        kind: 'folder',
        scope: dir,
        visibility: body.private ? 'private' : 'shared',
        quarantined: false,
        added_at: Math.floor(Date.now() / 1000),
      };
      return folderJob(d, `indexing ${dir}`, repo, () => {
        source.docs = countDocs(dir);
        d.state.kb_sources.push(source);
      });
    },
  },
  {
    method: 'POST',
    path: '/v1/kb/sources/:id/sync',
    handler: (d, req) => {
      const repo = needRepo(req);
      const source = findSource(d, repo, req.params.id);
      return folderJob(d, `re-indexing ${source.scope ?? source.id}`, repo, () => {
        if (source.kind === 'folder' && typeof source.scope === 'string') source.docs = countDocs(source.scope);
      });
    },
  },
  {
    method: 'DELETE',
    path: '/v1/kb/sources/:id',
    handler: (d, req) => {
      const repo = needRepo(req);
      const source = findSource(d, repo, req.params.id);
      return folderJob(d, `removing ${source.scope ?? source.id}`, repo, () => {
        d.state.kb_sources = d.state.kb_sources.filter((s) => s !== source);
      });
    },
  },
  {
    method: 'GET',
    path: '/v1/kb/search',
    handler: (d, req) => {
      const repo = needRepo(req);
      const words = (req.query.get('q') || '').toLowerCase().split(/\s+/).filter(Boolean);
      if (words.length === 0) throw new HttpError(400, 'bad_request', 'q is required');
      return ok(d.state.kb_hits.filter((h) => h.repo === repo && matches(h, words)).map(strip));
    },
  },
];

// Decisions, sources and hits each carry the `repo` they belong to (left out of the answers); `kb_told`
// names the sessions told of a new decision.
const state = () => ({
  kb_decisions: [],
  kb_sources: [],
  kb_hits: [],
  kb_told: [],
  kb_jobs: { early: false, hold: false, fail: null },
});

const control = {
  'PUT /_control/kb/jobs': (d, body) => {
    const next = { ...d.state.kb_jobs };
    for (const key of ['early', 'hold']) {
      if (body[key] !== undefined) {
        if (typeof body[key] !== 'boolean') throw new Error(`${key} must be true or false`);
        next[key] = body[key];
      }
    }
    if (body.fail !== undefined) {
      if (!(body.fail === null || body.fail === true || typeof body.fail === 'string')) throw new Error('fail must be null, true or text');
      next.fail = body.fail;
    }
    d.state.kb_jobs = next;
    return next;
  },
  // Ends every held folder job, in the order they started.
  'POST /_control/kb/release': (d) => {
    const ends = held(d).splice(0);
    for (const end of ends) end();
    return { released: ends.length };
  },
};

module.exports = { routes, state, control };
