'use strict';
// Helpers the area modules share: answers, the repository filter, session lookup and jobs.

const { HttpError } = require('../answers');

function ok(body) {
  return { status: 200, body };
}

function repoFilter(req) {
  const repo = req.query.get('repo');
  return repo === null || repo === '' ? null : repo;
}

function knownRepo(state, root) {
  return state.repos.some((r) => r && r.repo_root === root) || Object.hasOwn(state.config.repos, root);
}

function findSession(state, id) {
  for (const [root, list] of Object.entries(state.sessions)) {
    const session = (list || []).find((s) => s.id === id);
    if (session) return { session, root };
  }
  throw new HttpError(404, 'not_found', `no session ${id}`);
}

let jobCount = 0;

// A job's first progress event goes out before the answer that names the job, as a busy engine's
// may; the page must still match it. The outcome follows on the next turn. `steps` (optional) are
// further progress payloads sent before the outcome; `onDone` runs just before a successful end and
// may give the result itself; `kind` (optional) names the job's kind as `job_kind` in its outcome;
// `wait` (optional) gives a promise the outcome waits for, which may name an `error` to fail with.
function startJob(d, text, result, { steps = [], onDone, kind, wait } = {}) {
  jobCount += 1;
  const job = `job-${jobCount}`;
  d.events.push({ kind: 'job.progress', payload: { job, text } });
  setImmediate(async () => {
    for (const step of steps) d.events.push({ kind: 'job.progress', payload: { job, ...step } });
    const held = wait ? await wait() : undefined;
    const tag = kind === undefined ? {} : { job_kind: kind };
    const failure = typeof held?.error === 'string' ? held.error : d.state.jobFailure;
    if (typeof failure === 'string') {
      d.events.push({ kind: 'job.failed', payload: { job, ...tag, error: { message: failure } } });
      return;
    }
    const given = onDone ? onDone() : undefined;
    d.events.push({ kind: 'job.done', payload: { job, ...tag, result: given === undefined ? result : given } });
  });
  return ok({ job });
}

module.exports = { HttpError, ok, repoFilter, knownRepo, findSession, startJob };
