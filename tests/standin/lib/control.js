'use strict';
// The control routes under "/_control/": how a test makes the daemon misbehave on purpose and reads
// what it saw. They live outside "/v1/", so the app's relay (which forwards only "/v1/" paths) can
// never reach them, and they exist only when VELMORA_STANDIN_CONTROL=1. The README lists them.

const { errorBody, writeJson, SHAPES } = require('./answers');
const stateLib = require('./state');
const { checkAgents } = require('./tmux');

const HTTP_MODES = ['status', 'close', 'hold', ...SHAPES];
const STREAM_MODES = ['refuse', 'reject_token'];

class BadRequest extends Error {}

function object(body) {
  if (body === undefined) return {};
  if (body === null || typeof body !== 'object' || Array.isArray(body)) throw new BadRequest('expected a JSON object');
  return body;
}

function checkRule(rule) {
  if (typeof rule.path !== 'string' || !rule.path.startsWith('/')) throw new BadRequest('a rule needs a "path" beginning with "/"');
  if (![...HTTP_MODES, ...STREAM_MODES].includes(rule.mode)) {
    throw new BadRequest(`unknown mode ${JSON.stringify(rule.mode)}; one of ${[...HTTP_MODES, ...STREAM_MODES].join(', ')}`);
  }
  if (rule.times !== undefined && !(Number.isInteger(rule.times) && rule.times > 0)) {
    throw new BadRequest('"times" must be a positive whole number');
  }
  return rule;
}

function exitNow(d, body) {
  if (body.signal) {
    process.removeAllListeners(body.signal);
    process.kill(process.pid, body.signal);
    return;
  }
  process.exit(body.code ?? 0);
}

const table = {
  'GET /_control/info': (d) => ({
    pid: process.pid,
    version: d.cfg.version,
    socket: d.socketPath,
    port: d.port,
    held: { current: d.held.size, max: d.heldMax, total: d.heldTotal },
    streams: d.events.streams.size,
    last_event_id: d.events.lastId,
  }),
  // Event markers stay out of the plain log, which tests read as the list of requests the engine saw.
  'GET /_control/log': (d, _body, url) => (url.searchParams.has('events') ? d.entries : d.entries.filter((e) => e.event === undefined)),
  'DELETE /_control/log': (d) => {
    d.entries = [];
    return {};
  },
  'GET /_control/rules': (d) => d.rules,
  'POST /_control/rules': (d, body) => {
    const list = Array.isArray(body) ? body : [object(body)];
    return list.map((r) => d.addRule(checkRule(object(r))));
  },
  'DELETE /_control/rules': (d) => {
    d.rules = [];
    return {};
  },
  'POST /_control/rotate-token': (d) => {
    d.rotateToken();
    return {};
  },
  'GET /_control/held': (d) => ({ current: d.held.size, max: d.heldMax, total: d.heldTotal }),
  'DELETE /_control/held': (d) => {
    d.heldMax = d.held.size;
    d.heldTotal = d.held.size;
    return {};
  },
  'POST /_control/release': (d, body) => ({ released: d.release(object(body).action === 'close' ? 'close' : 'answer') }),
  'GET /_control/state': (d) => d.state,
  'PATCH /_control/state': (d, body) => {
    const patch = object(body);
    if (d.tmux) checkAgents(patch.workspaces);
    stateLib.merge(d.state, patch);
    d.syncAgents();
    return d.state;
  },
  'POST /_control/events': (d, body) => d.events.push(object(body)),
  'POST /_control/events/burst': (d, body) => {
    const b = object(body);
    const list = b.events;
    const overMs = b.over_ms === undefined ? 1000 : b.over_ms;
    if (!Array.isArray(list) || list.length === 0) throw new BadRequest('"events" must be a non-empty list of events');
    list.forEach(object);
    if (!Number.isInteger(overMs) || overMs < 0) throw new BadRequest('"over_ms" must be a whole number of milliseconds');
    const first = d.events.lastId + 1;
    d.events.burst(list, overMs);
    return { first_id: first, last_id: first + list.length - 1 };
  },
  'GET /_control/streams': (d) => d.events.list(),
  'POST /_control/streams/send': (d, body) => {
    const b = object(body);
    const targets = d.events.targets(b.stream);
    // `count` repeats the message, for measuring how many messages a client takes per second.
    const count = b.count === undefined ? 1 : b.count;
    if (!Number.isInteger(count) || count < 1) throw new BadRequest('"count" must be a positive whole number');
    for (const s of targets) {
      for (let i = 0; i < count; i += 1) {
        if (b.binary !== undefined) s.ws.send(Buffer.from(b.binary, 'base64'), { binary: true });
        else if (b.text !== undefined) s.ws.send(String(b.text));
        else if (b.json !== undefined) s.ws.send(JSON.stringify(b.json));
        else throw new BadRequest('send needs "text", "binary" (Base64) or "json"');
      }
    }
    return { sent: targets.length * count };
  },
  'POST /_control/streams/close': (d, body) => {
    const b = object(body);
    const targets = d.events.targets(b.stream);
    for (const s of targets) {
      if (b.drop) s.ws.terminate();
      else if (b.code === undefined) s.ws.close();
      else s.ws.close(b.code, b.reason ?? '');
    }
    return { closed: targets.length };
  },
  'POST /_control/exit': (d, body) => {
    const b = object(body);
    setTimeout(() => exitNow(d, b), 20);
    return {};
  },
};

// Areas may bring control calls of their own (for example a change made behind the page's back).
for (const area of require('./routes').areas) {
  for (const [key, fn] of Object.entries(area.control || {})) {
    if (Object.hasOwn(table, key)) throw new Error(`control: two definitions of ${key}`);
    table[key] = (d, body) => fn(d, object(body));
  }
}

function handle(d, req, res, url, bytes) {
  const fn = table[`${req.method} ${url.pathname}`];
  if (!fn) {
    writeJson(res, 404, errorBody('not_found', `no control route ${req.method} ${url.pathname}`));
    return;
  }
  let body;
  try {
    if (bytes.length) body = JSON.parse(bytes.toString('utf8'));
  } catch {
    writeJson(res, 400, errorBody('bad_request', 'the body is not JSON'));
    return;
  }
  try {
    writeJson(res, 200, fn(d, body, url));
  } catch (e) {
    writeJson(res, 400, errorBody('bad_request', e.message));
  }
}

module.exports = { handle };
