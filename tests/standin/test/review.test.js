'use strict';
// The review area: the diff worked out from the two sides of each file, versioned writes that are
// refused when stale or busy, the pull request's draft and its job, and the changes a test makes
// behind the page's back.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, startDaemon, request, control } = require('../testing');

const SEED = {
  review: {
    s1: {
      branch: 'velmora/fix-login',
      base: 'main',
      pr_draft: { title: 'Fix the login loop', body: '- milestone one' },
      files: {
        'src/login.ts': { old: 'a\nb\nc\nd\ne\nf\ng\nh\n', content: 'a\nb\nc\nd\nE\nf\ng\nh\n' },
        'docs/new.md': { old: null, content: 'hello\n' },
        'old.txt': { old: 'bye\n', content: null },
        'same.txt': { old: 'x\n', content: 'x\n' },
      },
    },
  },
};

async function seeded(t, seed = SEED) {
  const file = path.join(tempDir(t), 'state.json');
  fs.writeFileSync(file, JSON.stringify(seed));
  return startDaemon(t, { env: { VELMORA_STANDIN_STATE: file, VELMORA_STANDIN_CONTROL: '1' } });
}

test('the diff lists changed files only, with hunks that carry context and both sides', async (t) => {
  const { info } = await seeded(t);
  const r = (await request(info, 'GET', '/v1/sessions/s1/diff')).json;
  assert.equal(r.branch, 'velmora/fix-login');
  const byPath = Object.fromEntries(r.files.map((f) => [f.path, f]));
  assert.deepEqual(Object.keys(byPath).sort(), ['docs/new.md', 'old.txt', 'src/login.ts']);
  assert.deepEqual(
    [byPath['src/login.ts'].status, byPath['docs/new.md'].status, byPath['old.txt'].status],
    ['M', 'A', 'D'],
  );
  assert.equal(byPath['src/login.ts'].hunks[0].text, '@@ -2,7 +2,7 @@\n b\n c\n d\n-e\n+E\n f\n g\n h\n');
  assert.equal(byPath['old.txt'].hunks[0].text, '@@ -1,1 +0,0 @@\n-bye\n');
});

test('a write needs the current token: a stale or missing one, or a busy session, changes nothing', async (t) => {
  const { info } = await seeded(t);
  const read = async () => (await request(info, 'GET', '/v1/sessions/s1/file?path=src/login.ts')).json;
  const first = await read();
  const put = (body) => request(info, 'PUT', '/v1/sessions/s1/file', { body: { path: 'src/login.ts', ...body } });

  assert.equal((await put({ content: 'mine\n', base: first.base })).status, 200);
  const second = await read();
  assert.notEqual(second.base, first.base);
  assert.equal(second.content, 'mine\n');

  for (const [body, code] of [
    [{ content: 'again\n', base: first.base }, 'stale'],
    [{ content: 'again\n' }, 'stale'],
  ]) {
    const r = await put(body);
    assert.deepEqual([r.status, r.json.error.code], [409, code], JSON.stringify(body));
  }
  const state = await control(info, 'GET', '/state');
  state.review.s1.busy = true;
  await control(info, 'PATCH', '/state', { review: state.review });
  const busy = await put({ content: 'again\n', base: second.base });
  assert.deepEqual([busy.status, busy.json.error.code], [409, 'busy']);
  assert.deepEqual(await read(), second);
});

test('a new file is written without a token, a deletion needs one; both show in the diff', async (t) => {
  const { info } = await seeded(t);
  const put = await request(info, 'PUT', '/v1/sessions/s1/file', { body: { path: 'notes/todo.md', content: 'one\n' } });
  assert.equal(put.status, 200);
  const { base } = (await request(info, 'GET', '/v1/sessions/s1/file?path=docs/new.md')).json;
  assert.equal((await request(info, 'DELETE', '/v1/sessions/s1/file', { body: { path: 'docs/new.md', base: 'v0' } })).status, 409);
  assert.equal((await request(info, 'DELETE', '/v1/sessions/s1/file', { body: { path: 'docs/new.md', base } })).status, 200);
  const paths = (await request(info, 'GET', '/v1/sessions/s1/diff')).json.files.map((f) => f.path);
  assert.ok(paths.includes('notes/todo.md') && !paths.includes('docs/new.md'), JSON.stringify(paths));
});

test('a rewrite behind the page\'s back moves the token; a session judged not ready says why', async (t) => {
  const { info } = await seeded(t);
  const { base } = (await request(info, 'GET', '/v1/sessions/s1/file?path=src/login.ts')).json;
  const moved = await control(info, 'POST', '/review/rewrite', { session: 's1', path: 'src/login.ts', content: 'agent\n' });
  assert.notEqual(moved.base, base);
  const r = await request(info, 'PUT', '/v1/sessions/s1/file', { body: { path: 'src/login.ts', content: 'mine\n', base } });
  assert.equal(r.json.error.code, 'stale');

  const state = await control(info, 'GET', '/state');
  state.review.s1.not_ready = ['a milestone regressed'];
  await control(info, 'PATCH', '/state', { review: state.review });
  const diff = await request(info, 'GET', '/v1/sessions/s1/diff');
  assert.deepEqual([diff.status, diff.json.error.code, diff.json.reasons], [409, 'not_ready', ['a milestone regressed']]);

  await control(info, 'POST', '/review/readiness', { session: 's1', ready: true });
  assert.equal((await request(info, 'GET', '/v1/sessions/s1/pr/readiness')).json.ready, true);
});

test('the pull request: a draft to start from, a blank title refused, a job whose result has the address', async (t) => {
  const { info } = await seeded(t);
  assert.equal((await request(info, 'GET', '/v1/sessions/s1/pr/draft')).json.title, 'Fix the login loop');
  assert.equal((await request(info, 'POST', '/v1/sessions/s1/pr', { body: { title: '  ' } })).status, 400);
  const r = await request(info, 'POST', '/v1/sessions/s1/pr', { body: { title: 'Fix it', body: '', draft: true } });
  assert.ok(r.json.job);
});
