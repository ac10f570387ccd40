// The engine link seen from the page: the request relay and the stream relay of the real window, against
// the stand-in engine found first on PATH.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { control, endStandins, launch, makeHome, sleep, standinEnv, stopDisplay, until } from "./harness.mjs";

let home;
let app;

// Opens a relayed stream from the page on a channel of its own; the frames collect in window.__frames[id].
const OPEN_STREAM = `
  window.__frames ??= {};
  const frames = [];
  const channel = window.__VELMORA_SHELL__.channel((m) => frames.push(m));
  const id = await window.__VELMORA_SHELL__.invoke("daemon_stream_open", { path: a[0], channel });
  window.__frames[id] = frames;
  return id;`;

const frames = async (id) => (await app.run("return window.__frames[a[0]];", id)).ok;
const parsed = (list) => list.filter((f) => f.kind === "text").map((f) => JSON.parse(f.data));

async function streams() {
  return (await control(home, "GET", "/_control/streams")).body;
}

// The page's own event stream at the stand-in: the one whose query carries `since`.
const pageStream = (list) => list.filter((s) => s.authed && /^\/v1\/events\?since=/.test(s.path));

before(async () => {
  home = makeHome();
  app = await launch(standinEnv(home));
  // The engine gate lets the application through only once the engine answers; then its stream opens.
  await until("the page's event stream", async () => {
    try {
      return pageStream(await streams()).length === 1;
    } catch {
      return false;
    }
  });
});

after(async () => {
  await app?.close();
  await endStandins(home);
  stopDisplay();
  home?.remove();
});

test("the request relay answers with the stand-in's own status and body", async () => {
  const info = (await control(home, "GET", "/_control/info")).body;
  assert.deepEqual(await app.invoke("daemon_connect"), { ok: { version: "0.9.0", pid: info.pid } });

  const { token } = JSON.parse(readFileSync(join(home.velmoraHome, "daemon.json"), "utf8"));
  const direct = await control(home, "GET", "/v1/meta", undefined, { authorization: `Bearer ${token}` });
  assert.equal(direct.status, 200);
  const meta = await app.invoke("daemon_request", { method: "GET", path: "/v1/meta", body: null });
  assert.equal(meta.ok.status, 200);
  assert.deepEqual(JSON.parse(meta.ok.body), direct.body);

  // An engine error is an answer, not a relay failure: status and body pass through.
  const missing = await app.invoke("daemon_request", { method: "GET", path: "/v1/config?repo=%2Fnowhere", body: null });
  assert.equal(missing.ok.status, 404);
  assert.equal(JSON.parse(missing.ok.body).error.code, "not_found");

  // Method and body reach the engine: the change shows in the stand-in's state.
  const put = await app.invoke("daemon_request", { method: "PUT", path: "/v1/debug", body: JSON.stringify({ enabled: true }) });
  assert.deepEqual([put.ok.status, JSON.parse(put.ok.body)], [200, { staff: false, enabled: true }]);
  assert.equal((await control(home, "GET", "/_control/state")).body.debug.enabled, true);

  const log = (await control(home, "GET", "/_control/log")).body;
  const mine = log.filter((e) => e.path === "/v1/meta" || e.path === "/v1/debug");
  assert.ok(mine.length >= 2 && mine.every((e) => e.token === "current"), JSON.stringify(mine));
});

test("the request relay refuses a path that is not an engine route, and the engine never sees it", async () => {
  await control(home, "DELETE", "/_control/log");
  const paths = ["/_control/info", "/v1", "/v2/meta", "v1/meta", "/v1/meta?a=b c", "/v1/me\tta", "/v1/meta\n"];
  for (const path of paths) {
    assert.deepEqual(
      await app.invoke("daemon_request", { method: "GET", path, body: null }),
      { err: `not a daemon route: ${JSON.stringify(path)}` },
      JSON.stringify(path),
    );
  }
  assert.deepEqual(await app.invoke("daemon_request", { method: "get", path: "/v1/meta", body: null }), {
    err: 'not an HTTP method: "get"',
  });
  const seen = (await control(home, "GET", "/_control/log")).body.map((e) => e.path);
  assert.deepEqual(seen.filter((p) => /meta/.test(p)), []);
});

test("a relayed stream opens, carries messages both ways, and ends with the engine's close code", async () => {
  const cases = [
    { close: { code: 4000, reason: "bye" }, code: 4000 },
    { close: {}, code: 1005 },
    { close: { drop: true }, code: 1006 },
  ];
  for (const [i, c] of cases.entries()) {
    const repo = `/e2e/${i}`;
    const opened = await app.run(OPEN_STREAM, `/v1/events?repo=${encodeURIComponent(repo)}`);
    assert.equal(typeof opened.ok, "number", JSON.stringify(opened));
    const id = opened.ok;
    const at = await until("the stream at the stand-in", async () => (await streams()).find((s) => s.repo === repo && s.authed));
    assert.equal(at.token, "current");

    // The greeting, then an event for this stream's repository.
    await until("the greeting", async () => parsed(await frames(id)).some((m) => m.type === "status"));
    const event = (await control(home, "POST", "/_control/events", { kind: "e2e.ping", repo, payload: { n: i } })).body;
    await until("the event", async () => parsed(await frames(id)).some((m) => m.type === "event" && m.id === event.id));

    // The page's text reaches the engine after the token.
    assert.deepEqual(await app.invoke("daemon_stream_send", { id, data: `hello ${i}` }), { ok: null });
    await until("the sent text", async () => (await streams()).find((s) => s.id === at.id).received.length === 1);
    assert.deepEqual((await streams()).find((s) => s.id === at.id).received, [{ text: `hello ${i}` }]);

    await control(home, "POST", "/_control/streams/close", { ...c.close, stream: at.id });
    const all = await until("the close frame", async () => {
      const f = await frames(id);
      return f.some((x) => x.kind === "close") && f;
    });
    assert.deepEqual(all[0], { kind: "open" });
    assert.deepEqual(all.filter((f) => f.kind === "open").length, 1);
    assert.deepEqual(all.at(-1), { kind: "close", code: c.code }, JSON.stringify(c));
    assert.deepEqual(all.filter((f) => f.kind === "close").length, 1);
    const types = parsed(all).map((m) => m.type);
    assert.deepEqual(types.slice(0, 2), ["liveness", "status"]);
    assert.deepEqual(await app.invoke("daemon_stream_send", { id, data: "late" }), { err: `no open stream ${id}` });
  }
  assert.deepEqual(await app.invoke("daemon_stream_send", { id: 4000000, data: "x" }), { err: "no open stream 4000000" });
  assert.deepEqual(await app.invoke("daemon_stream_close", { id: 4000000 }), { ok: null });
  const refused = await app.run(OPEN_STREAM, "/_control/streams");
  assert.deepEqual(refused, { err: 'not a daemon route: "/_control/streams"' });
});

// A text of megabytes with every kind of character its JSON must escape or carry as it is, the same where
// the test and the page evaluate it.
const BIG = `(() => {
  const piece = 'plain "quoted" back\\\\slash tab\\t line\\n ctl\\u0001\\u001f caf\\u00e9 \\u20ac \\ud83d\\ude00 ';
  let s = "";
  for (let i = 0; s.length < 1500000; i++) s += piece + i;
  return s;
})()`;

test("answers and stream messages of megabytes reach the page exactly, escapes and all", async () => {
  const body = JSON.stringify({ text: new Function(`return ${BIG}`)() });
  for (const rule of [
    { mode: "short_length", length: Buffer.byteLength(body) },
    { mode: "chunked", chunk: 16384, transfer_encoding: "chunked", extension: "" },
  ]) {
    await control(home, "DELETE", "/_control/rules");
    await control(home, "POST", "/_control/rules", { path: "/v1/e2e/big", body, status: 200, ...rule });
    const r = await app.run(`
      const expected = JSON.stringify({ text: ${BIG} });
      const reply = await window.__VELMORA_SHELL__.invoke("daemon_request", { method: "GET", path: "/v1/e2e/big", body: null });
      return [reply.status, reply.body.length, reply.body === expected];`);
    assert.deepEqual(r.ok, [200, body.length, true], rule.mode);
  }
  await control(home, "DELETE", "/_control/rules");

  const id = (await app.run(OPEN_STREAM, "/v1/events?repo=%2Fe2e%2Fbig")).ok;
  const at = await until("the stream at the stand-in", async () => (await streams()).find((s) => s.repo === "/e2e/big" && s.authed));
  await control(home, "POST", "/_control/streams/send", { text: body, stream: at.id });
  await control(home, "POST", "/_control/streams/send", { text: "after", stream: at.id });
  const got = await until("the big message and the one after it", async () =>
    (await app.run(`
      const texts = window.__frames[a[0]].filter((f) => f.kind === "text").map((f) => f.data);
      const after = texts.indexOf("after");
      if (after < 1) return null;
      return [texts[after - 1].length, texts[after - 1] === JSON.stringify({ text: ${BIG} })];`, id)).ok);
  assert.deepEqual(got, [body.length, true]);
  assert.deepEqual(await app.invoke("daemon_stream_close", { id }), { ok: null });
});

// The requests the engine saw after it sent the event `id`, once they include the page's reload of the
// snapshot and the inbox: a kind the page does not apply itself marks its store stale, and the store
// reloads both.
async function reloadAfter(id) {
  return until(`the page's reload after event ${id}`, async () => {
    const log = (await control(home, "GET", "/_control/log?events")).body;
    const at = log.findIndex((e) => e.event === id);
    const paths = at < 0 ? [] : log.slice(at + 1).filter((e) => e.path !== undefined).map((e) => e.path);
    return paths.includes("/v1/snapshot") && paths.includes("/v1/inbox") && paths;
  });
}

test("an event pushed by the engine reaches the page's store, which reloads what it cannot apply", async () => {
  // Earlier events sent the page back for its snapshot too: once the reload after one more event is in,
  // the page has caught up, and the reload that follows the new event is that event's doing.
  await reloadAfter((await control(home, "POST", "/_control/events", { kind: "e2e.settle", payload: {} })).body.id);
  await control(home, "PATCH", "/_control/state", {
    workspaces: [{ id: "w1", repo_root: "/srv/app", agents: [{ id: "a1", status: "idle" }] }],
  });
  const { id } = (await control(home, "POST", "/_control/events", { kind: "e2e.changed", payload: {} })).body;
  const reloaded = await reloadAfter(id);
  assert.ok(!reloaded.some((p) => p.startsWith("/v1/events")), "the stream stayed open");
});

test("a dropped stream comes back with the last event id it saw", async () => {
  await control(home, "DELETE", "/_control/log");
  const last = (await control(home, "POST", "/_control/events", { kind: "e2e.before-drop" })).body.id;
  const [before] = pageStream(await streams());
  // The page marks the event seen before it acts on it, and a kind it cannot apply sends it back for its
  // snapshot: once that read arrives, the stream may be cut.
  await until("the page's reload after the event", async () =>
    (await control(home, "GET", "/_control/log")).body.some((e) => e.path === "/v1/snapshot"),
  );
  await control(home, "POST", "/_control/streams/close", { drop: true, stream: before.id });
  const after = await until("the page's new stream", async () => pageStream(await streams()).find((s) => s.id !== before.id));
  assert.equal(after.path, `/v1/events?since=${last}`);
});

test("a reload closes every stream of the old page at the engine, and the new page opens its own", async () => {
  const mine = await app.run(OPEN_STREAM, "/v1/events?repo=%2Fe2e%2Freload");
  await until("the extra stream", async () => (await streams()).some((s) => s.repo === "/e2e/reload" && s.authed));
  const old = (await streams()).map((s) => s.id);
  assert.equal(old.length, 2, JSON.stringify(await streams()));
  await control(home, "DELETE", "/_control/log");

  await app.cmd("POST", "/refresh", {});
  await app.waitFor("return document.readyState === 'complete' && !window.__frames;");
  const fresh = await until("only the new page's stream", async () => {
    const list = await streams();
    return !list.some((s) => old.includes(s.id)) && pageStream(list).length === 1 && list;
  });
  assert.equal(fresh.length, 1);
  // A fresh page starts from an empty store.
  assert.equal(fresh[0].path, "/v1/events?since=0");
  // Nothing of the old page's streams disturbs the new one: it stays the only stream opened since the
  // reload, also once the new page has taken an event from it and acted on it.
  const { id } = (await control(home, "POST", "/_control/events", { kind: "e2e.after-reload", payload: {} })).body;
  await reloadAfter(id);
  const upgrades = (await control(home, "GET", "/_control/log")).body.filter((e) => e.upgrade);
  assert.deepEqual(upgrades.map((e) => e.path), ["/v1/events?since=0"]);
  assert.equal(typeof mine.ok, "number");
});

test("an answer that comes long after the page's call still reaches it, and the window stays up", async () => {
  await control(home, "POST", "/_control/rules", { path: "/v1/meta?late=1", mode: "hold", times: 1 });
  await app.run(`
    window.__late = window.__VELMORA_SHELL__
      .invoke("daemon_request", { method: "GET", path: "/v1/meta?late=1", body: null })
      .then((r) => ({ ok: r }), (e) => ({ err: String(e) }));
    return null;`);
  await until("the held request", async () => (await control(home, "GET", "/_control/held")).body.current === 1);
  // WebKit lets go of the context it shares between script messages once they have been quiet for a
  // while and makes a new one for the next message; an answer that comes after that must not need the
  // old one. The quiet time itself is what is tested, so this one wait is for time, not for a state.
  await sleep(15000);
  assert.equal((await app.invoke("daemon_request", { method: "GET", path: "/v1/meta", body: null })).ok.status, 200);
  await control(home, "POST", "/_control/release", {});
  const late = await app.waitFor("const r = await window.__late; return r && (r.ok || r.err) ? r : null;");
  assert.equal(late.ok.status, 200, JSON.stringify(late));
  assert.equal(JSON.parse(late.ok.body).engine_version, "0.9.0");
  // The window still answers a fresh call.
  assert.equal((await app.invoke("daemon_request", { method: "GET", path: "/v1/meta", body: null })).ok.status, 200);
});

test("many answers that come at once, some long held, each reach their own call, round after round", async () => {
  // Late answers in bulk once made the window's web engine corrupt its heap; every round must come back
  // whole, with the failures told apart from the answers.
  for (let round = 0; round < 8; round++) {
    await control(home, "POST", "/_control/rules", { path: "/v1/meta?bulk=1", mode: "hold" });
    const calls = app.run(`
      const one = (path) => window.__VELMORA_SHELL__.invoke("daemon_request", { method: "GET", path, body: null })
        .then((r) => r.status, (e) => "refused: " + e);
      const calls = [];
      for (let i = 0; i < 30; i++) calls.push(one("/v1/meta?bulk=1"));
      for (let i = 0; i < 150; i++) calls.push(one(i % 10 === 0 ? "/not-an-engine-route" : "/v1/meta"));
      return await Promise.all(calls);`);
    await until("held requests", async () => (await control(home, "GET", "/_control/held")).body.current > 0);
    await control(home, "DELETE", "/_control/rules");
    await control(home, "POST", "/_control/release", {});
    const answers = (await calls).ok;
    assert.equal(answers.length, 180);
    assert.deepEqual(answers.slice(0, 30), new Array(30).fill(200));
    answers.slice(30).forEach((a, i) => {
      if (i % 10 === 0) assert.equal(a, 'refused: not a daemon route: "/not-an-engine-route"');
      else assert.equal(a, 200);
    });
  }
});

