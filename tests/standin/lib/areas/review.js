'use strict';
// Reviewing a session's change: state.review maps a session root to its branch, its base and its
// files, each as the base branch has it (`old`, null for a file the session added) and as the
// session's branch has it now (`content`, null once deleted). The diff is worked out from those two,
// so every write shows up in it the way a real engine's would. Each file carries a version token
// (`base`) that changes on every write; a write with another token is refused as "stale".

const { HttpError, ok, startJob } = require('./common');

let versions = 0;
const nextBase = () => `v${(versions += 1)}`;

function review(d, id) {
  const r = d.state.review[id];
  if (!r) throw new HttpError(404, 'not_found', `no change to review for ${id}`);
  // seeded files get their first version token when first seen
  for (const f of Object.values(r.files || {})) if (f.content !== null && f.content !== undefined && !f.base) f.base = nextBase();
  return r;
}

function file(r, p) {
  if (typeof p !== 'string' || p.trim() === '') throw new HttpError(400, 'bad_request', 'path is required');
  return r.files[p];
}

const linesOf = (text) => (text === '' ? [] : text.replace(/\n$/, '').split('\n'));

// One hunk around the changed middle of the file, with up to three lines of context each side.
function hunkOf(oldText, newText) {
  const a = linesOf(oldText);
  const b = linesOf(newText);
  let pre = 0;
  while (pre < a.length && pre < b.length && a[pre] === b[pre]) pre += 1;
  let post = 0;
  while (post < a.length - pre && post < b.length - pre && a[a.length - 1 - post] === b[b.length - 1 - post]) post += 1;
  if (pre === a.length && pre === b.length) return null;
  const before = Math.min(3, pre);
  const after = Math.min(3, post);
  const from = pre - before;
  const oldCount = a.length - pre - post + before + after;
  const newCount = b.length - pre - post + before + after;
  const side = (start, count) => `${count === 0 ? start : start + 1},${count}`;
  const lines = [`@@ -${side(from, oldCount)} +${side(from, newCount)} @@`];
  for (const l of a.slice(from, pre)) lines.push(` ${l}`);
  for (const l of a.slice(pre, a.length - post)) lines.push(`-${l}`);
  for (const l of b.slice(pre, b.length - post)) lines.push(`+${l}`);
  for (const l of a.slice(a.length - post, a.length - post + after)) lines.push(` ${l}`);
  return { text: `${lines.join('\n')}\n` };
}

function diffOf(r) {
  const files = [];
  for (const [p, f] of Object.entries(r.files)) {
    const oldText = f.old ?? null;
    const now = f.content ?? null;
    if (oldText === now && !f.old_path) continue;
    const status = oldText === null ? 'A' : now === null ? 'D' : f.old_path ? 'R100' : 'M';
    const entry = { path: p, status, binary: f.binary === true, hunks: [] };
    if (f.old_path) entry.old_path = f.old_path;
    if (!entry.binary) {
      const h = hunkOf(oldText ?? '', now ?? '');
      if (h) entry.hunks.push(h);
    }
    files.push(entry);
  }
  return files;
}

function checkWrite(r, f, base) {
  if (r.busy) throw new HttpError(409, 'busy', 'the session is writing to its branch right now');
  const current = f && f.content !== null && f.content !== undefined ? f.base : null;
  if ((base ?? null) !== current) throw new HttpError(409, 'stale', 'the file changed since you read it');
}

function written(d, id, r, p, content) {
  const f = r.files[p] || (r.files[p] = { old: null });
  f.content = content;
  f.base = content === null ? null : nextBase();
  r.commits = (r.commits || 0) + 1;
  d.events.push({ kind: 'session.edited', root_id: id, payload: { path: p } });
}

const routes = [
  {
    method: 'GET',
    path: '/v1/sessions/:id/diff',
    handler: (d, req) => {
      const r = review(d, req.params.id);
      if (Array.isArray(r.not_ready)) {
        throw new HttpError(409, 'not_ready', r.not_ready[0] || 'the session is not ready', { reasons: r.not_ready });
      }
      return ok({ branch: r.branch, base: r.base, files: diffOf(r) });
    },
  },
  {
    method: 'GET',
    path: '/v1/sessions/:id/file',
    handler: (d, req) => {
      const r = review(d, req.params.id);
      const p = req.query.get('path');
      const f = file(r, p);
      if (!f || f.content === null || f.content === undefined) throw new HttpError(404, 'not_found', `no file ${p} on the branch`);
      return ok({ content: f.content, base: f.base });
    },
  },
  {
    method: 'PUT',
    path: '/v1/sessions/:id/file',
    handler: (d, req) => {
      const r = review(d, req.params.id);
      const body = req.body || {};
      if (typeof body.content !== 'string') throw new HttpError(400, 'bad_request', 'content must be text');
      checkWrite(r, file(r, body.path), body.base);
      written(d, req.params.id, r, body.path, body.content);
      return ok({ path: body.path, base: r.files[body.path].base });
    },
  },
  {
    method: 'DELETE',
    path: '/v1/sessions/:id/file',
    handler: (d, req) => {
      const r = review(d, req.params.id);
      const body = req.body || {};
      const f = file(r, body.path);
      if (!f || f.content === null) throw new HttpError(404, 'not_found', `no file ${body.path} on the branch`);
      checkWrite(r, f, body.base);
      written(d, req.params.id, r, body.path, null);
      return ok({ path: body.path });
    },
  },
  {
    method: 'GET',
    path: '/v1/sessions/:id/pr/draft',
    handler: (d, req) => {
      const r = review(d, req.params.id);
      if (!r.pr_draft) throw new HttpError(409, 'not_ready', 'no goal to draft from yet');
      return ok(r.pr_draft);
    },
  },
  {
    method: 'POST',
    path: '/v1/sessions/:id/pr',
    handler: (d, req) => {
      const id = req.params.id;
      const r = review(d, id);
      const body = req.body || {};
      if (typeof body.title !== 'string' || body.title.trim() === '') throw new HttpError(400, 'bad_request', 'a pull request needs a title');
      const url = r.pr_url || `https://git.example.com/pulls/${id}`;
      return startJob(d, `Pushing ${r.branch}`, { url }, {
        onDone: () => {
          r.opened = { title: body.title, body: body.body ?? '', draft: body.draft === true, url };
        },
      });
    },
  },
];

const state = () => ({ review: {} });

const control = {
  // A change the agent makes behind the page's back: the file's token moves, no event says so.
  'POST /_control/review/rewrite': (d, body) => {
    const r = d.state.review[body.session];
    if (!r || typeof body.path !== 'string' || typeof body.content !== 'string') throw new Error('session, path and content are required');
    const f = r.files[body.path] || (r.files[body.path] = { old: null });
    f.content = body.content;
    f.base = nextBase();
    return { base: f.base };
  },
  // The engine changes its mind about the session (the goal area's readiness) and says so with an event.
  'POST /_control/review/readiness': (d, body) => {
    if (typeof body.session !== 'string') throw new Error('session is required');
    const readiness = { ready: body.ready === true, reasons: Array.isArray(body.reasons) ? body.reasons : [], pr: body.pr ?? null };
    d.state.readiness[body.session] = readiness;
    d.events.push({ kind: 'session.pr.readiness', root_id: body.session, payload: readiness });
    return readiness;
  },
};

module.exports = { routes, state, control };
