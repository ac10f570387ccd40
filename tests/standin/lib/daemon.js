'use strict';
// The daemon: listeners on the Unix socket and/or 127.0.0.1, `daemon.json`, the token, the request
// log, the misbehaviour rules, held connections, the idle exit and a clean shutdown.

const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const crypto = require('node:crypto');

const answers = require('./answers');
const routes = require('./routes');
const stateLib = require('./state');
const { Events } = require('./events');
const control = require('./control');
const { AgentTmux, checkAgents } = require('./tmux');

const { HttpError, errorBody, writeJson } = answers;

function newToken() {
  return crypto.randomBytes(24).toString('hex');
}

// A request target of "//x" is a path here, not an address with a host.
function parseUrl(target) {
  try {
    return target.startsWith('/') ? new URL(`http://localhost${target}`) : new URL(target);
  } catch {
    return new URL('http://localhost/?unreadable-target');
  }
}

class Tokens {
  constructor() {
    this.current = newToken();
    this.previous = null;
  }

  rotate() {
    this.previous = this.current;
    this.current = newToken();
  }

  // Which token a request used; the value itself never leaves this object.
  classify(token) {
    if (token === null || token === undefined) return 'none';
    if (token === this.current) return 'current';
    if (this.previous !== null && token === this.previous) return 'previous';
    return 'other';
  }

  fromHeader(header) {
    if (header === undefined) return 'none';
    const m = /^Bearer (.*)$/.exec(header);
    return m ? this.classify(m[1]) : 'other';
  }
}

class Daemon {
  constructor(cfg, { idleExit }) {
    this.cfg = cfg;
    this.idleExit = idleExit;
    this.state = stateLib.create(cfg);
    this.tokens = new Tokens();
    this.events = new Events(this);
    this.entries = [];
    this.seq = 0;
    this.rules = [];
    this.ruleSeq = 0;
    this.held = new Set();
    this.heldMax = 0;
    this.heldTotal = 0;
    this.servers = [];
    this.sockets = new Set();
    this.transports = new WeakMap();
    this.idleTimer = null;
    this.stopping = false;
    this.socketPath = null;
    this.port = null;
    this.infoPath = path.join(cfg.home, 'daemon.json');
    this.tmux = cfg.tmuxServer === null ? null : new AgentTmux(cfg.tmuxServer);
    if (this.tmux) process.on('exit', () => this.tmux.stop());
  }

  // Runs the state's agents as tmux windows, when agents run in tmux at all.
  syncAgents() {
    if (this.tmux) this.tmux.sync(this.state);
  }

  // ---- request log ----

  log(entry) {
    const full = { seq: ++this.seq, time: new Date().toISOString(), ...entry };
    this.entries.push(full);
    return full;
  }

  flushLog(entry) {
    if (this.cfg.logFile) fs.appendFileSync(this.cfg.logFile, `${JSON.stringify(entry)}\n`);
  }

  transportOf(socket) {
    return this.transports.get(socket) || 'unknown';
  }

  // ---- rules ----

  addRule(rule) {
    const full = { id: ++this.ruleSeq, ...rule };
    this.rules.push(full);
    return full;
  }

  // The first rule for this method and path; a rule with `times` is used up after that many uses.
  takeRule(method, pathWithQuery, pathname) {
    const rule = this.rules.find((r) => {
      if (r.method && r.method !== method) return false;
      const target = r.path.includes('?') ? pathWithQuery : pathname;
      return r.prefix ? target.startsWith(r.path) : target === r.path;
    });
    if (!rule) return null;
    if (rule.times !== undefined) {
      rule.times -= 1;
      if (rule.times <= 0) this.rules.splice(this.rules.indexOf(rule), 1);
    }
    return rule;
  }

  // ---- daemon.json ----

  writeInfo() {
    const info = {};
    if (this.socketPath !== null) info.socket = this.socketPath;
    if (this.port !== null) info.port = this.port;
    info.token = this.tokens.current;
    if (!this.cfg.omitVersion) info.version = this.cfg.version;
    info.pid = process.pid;
    Object.assign(info, this.cfg.jsonExtra || {});
    const tmp = `${this.infoPath}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, `${JSON.stringify(info)}\n`, { mode: 0o600 });
    fs.renameSync(tmp, this.infoPath);
  }

  rotateToken() {
    this.tokens.rotate();
    this.writeInfo();
  }

  // ---- HTTP ----

  async readBody(req) {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    return Buffer.concat(chunks);
  }

  // The answer the engine gives when nothing misbehaves (auth aside): a promise of {status, body}.
  async normalAnswer(method, url, bodyBytes) {
    const found = routes.match(method, url.pathname);
    try {
      if (!found) throw new HttpError(404, 'not_found', `no route ${method} ${url.pathname}`);
      if (found.allowed) {
        throw new HttpError(405, 'method_not_allowed', `${method} is not allowed on ${url.pathname} (allowed: ${found.allowed.join(', ')})`);
      }
      let body;
      if (bodyBytes.length) {
        try {
          body = JSON.parse(bodyBytes.toString('utf8'));
        } catch {
          throw new HttpError(400, 'bad_request', 'the body is not JSON');
        }
      }
      return await found.route.handler(this, { method, pathname: url.pathname, query: url.searchParams, params: found.params, body });
    } catch (e) {
      if (e instanceof HttpError) return { status: e.status, body: errorBody(e.code, e.message, e.extra) };
      return { status: 500, body: errorBody('internal', String(e && e.message ? e.message : e)) };
    }
  }

  // The request's JSON body for the log, unless its route carries a secret (an API key, a code).
  loggedBody(method, pathname, bytes) {
    if (!bytes.length) return undefined;
    const found = routes.match(method, pathname);
    if (found && found.route && found.route.secret) return undefined;
    try {
      return JSON.parse(bytes.toString('utf8'));
    } catch {
      return undefined;
    }
  }

  async onRequest(req, res) {
    this.touch();
    const url = parseUrl(req.url);
    const transport = this.transportOf(req.socket);
    if (url.pathname.startsWith('/_control/')) {
      const bytes = await this.readBody(req);
      if (!this.cfg.control) {
        writeJson(res, 404, errorBody('not_found', `no route ${req.method} ${url.pathname}`));
        return;
      }
      control.handle(this, req, res, url, bytes);
      return;
    }
    const entry = this.log({ transport, method: req.method, path: req.url, token: this.tokens.fromHeader(req.headers.authorization) });
    const bytes = await this.readBody(req);
    const logged = this.loggedBody(req.method, url.pathname, bytes);
    if (logged !== undefined) entry.body = logged;
    const rule = this.takeRule(req.method, req.url, url.pathname);
    if (rule) {
      entry.rule = rule.id;
      if (rule.delay_ms) await new Promise((r) => setTimeout(r, rule.delay_ms));
      if (rule.rotate) this.rotateToken();
      this.applyRule(rule, req, res, url, bytes, entry);
      return;
    }
    this.answer(req, res, url, bytes, entry, true);
  }

  async answer(req, res, url, bytes, entry, checkToken) {
    let reply;
    if (checkToken && url.pathname.startsWith('/v1/') && entry.token !== 'current') {
      reply = { status: 401, body: errorBody('unauthorized', 'the bearer token is missing or no longer valid') };
    } else if (!url.pathname.startsWith('/v1/')) {
      reply = { status: 404, body: errorBody('not_found', `no route ${req.method} ${url.pathname}`) };
    } else {
      reply = await this.normalAnswer(req.method, url, bytes);
    }
    entry.status = reply.status;
    this.flushLog(entry);
    writeJson(res, reply.status, reply.body);
  }

  applyRule(rule, req, res, url, bytes, entry) {
    const socket = req.socket;
    switch (rule.mode) {
      case 'status': {
        const status = rule.status ?? 500;
        const body = rule.body !== undefined ? rule.body : errorBody(rule.code ?? (status === 401 ? 'unauthorized' : 'standin'), rule.message ?? `status ${status} on purpose`);
        entry.status = status;
        this.flushLog(entry);
        writeJson(res, status, body, rule.headers);
        return;
      }
      case 'close':
        entry.outcome = 'closed';
        this.flushLog(entry);
        socket.destroy();
        return;
      case 'hold': {
        entry.outcome = 'held';
        this.flushLog(entry);
        const held = { req, res, url, bytes, entry };
        this.held.add(held);
        this.heldTotal += 1;
        this.heldMax = Math.max(this.heldMax, this.held.size);
        socket.once('close', () => this.held.delete(held));
        return;
      }
      default:
        this.answerShaped(rule, req, res, url, bytes, entry);
    }
  }

  async answerShaped(rule, req, res, url, bytes, entry) {
    const normal = await this.normalAnswer(req.method, url, bytes);
    const out = answers.shapedBytes(rule, normal);
    if (out === null) {
      entry.status = 500;
      this.flushLog(entry);
      writeJson(res, 500, errorBody('standin', `unknown rule mode ${JSON.stringify(rule.mode)}`));
      return;
    }
    entry.outcome = rule.mode;
    this.flushLog(entry);
    // Answer with raw bytes: node's response object stays unused, and the end of the
    // connection marks the end of the answer.
    req.socket.end(out);
  }

  release(action) {
    const held = [...this.held];
    this.held.clear();
    for (const h of held) {
      if (action === 'close') h.req.socket.destroy();
      else this.answer(h.req, h.res, h.url, h.bytes, h.entry, true);
    }
    return held.length;
  }

  onUpgrade(req, socket, head) {
    this.touch();
    const url = parseUrl(req.url);
    const rule = this.takeRule('GET', req.url, url.pathname);
    const refuse = (status) => {
      this.flushLog(this.log({ transport: this.transportOf(socket), method: 'GET', path: req.url, upgrade: true, token: 'none', status }));
      socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nContent-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    };
    if (rule && rule.mode === 'refuse') return refuse(rule.status ?? 403);
    if (rule && rule.mode === 'close') return socket.destroy();
    if (url.pathname !== '/v1/events') return refuse(404);
    this.events.upgrade(req, socket, head, url, Boolean(rule && rule.mode === 'reject_token'));
    return undefined;
  }

  // ---- listeners, idle exit, shutdown ----

  track(server, transport) {
    server.on('connection', (socket) => {
      this.transports.set(socket, transport);
      this.sockets.add(socket);
      this.touch();
      socket.on('close', () => {
        this.sockets.delete(socket);
        this.touch();
      });
    });
  }

  makeServer(transport) {
    const server = http.createServer((req, res) => {
      this.onRequest(req, res).catch((e) => {
        if (!res.headersSent && !res.socket?.destroyed) writeJson(res, 500, errorBody('internal', String(e)));
      });
    });
    server.requestTimeout = 0;
    server.headersTimeout = 0;
    server.keepAliveTimeout = 1000;
    server.on('upgrade', (req, socket, head) => {
      try {
        this.onUpgrade(req, socket, head);
      } catch (e) {
        process.stderr.write(`velmora daemon: upgrade failed: ${e.message}\n`);
        socket.destroy();
      }
    });
    server.on('clientError', (err, socket) => socket.destroy());
    this.track(server, transport);
    this.servers.push(server);
    return server;
  }

  // A daemon that daemon.json names, still alive and accepting connections, keeps the home: this
  // one then leaves rather than take its socket and daemon.json away.
  async anotherRunning() {
    let info;
    try {
      info = JSON.parse(fs.readFileSync(this.infoPath, 'utf8'));
    } catch {
      return null;
    }
    if (!Number.isInteger(info.pid) || info.pid === process.pid) return null;
    try {
      process.kill(info.pid, 0);
    } catch {
      return null;
    }
    const where = typeof info.socket === 'string' ? { path: info.socket } : Number.isInteger(info.port) ? { host: '127.0.0.1', port: info.port } : null;
    if (!where) return null;
    const accepts = await new Promise((resolve) => {
      const probe = net.connect(where, () => {
        probe.destroy();
        resolve(true);
      });
      probe.on('error', () => resolve(false));
    });
    return accepts ? info.pid : null;
  }

  async listen() {
    fs.mkdirSync(this.cfg.home, { recursive: true });
    const other = await this.anotherRunning();
    if (other !== null) throw new Error(`another velmora daemon (pid ${other}) is already running in ${this.cfg.home}`);
    if (this.cfg.listen === 'unix' || this.cfg.listen === 'both') {
      const sock = path.resolve(this.cfg.socket);
      if (Buffer.byteLength(sock) > 107) {
        throw new Error(`socket path too long (${Buffer.byteLength(sock)} bytes, at most 107): ${sock}`);
      }
      fs.rmSync(sock, { force: true });
      const server = this.makeServer('unix');
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(sock, resolve);
      });
      this.socketPath = sock;
    }
    if (this.cfg.listen === 'tcp' || this.cfg.listen === 'both') {
      const server = this.makeServer('tcp');
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(this.cfg.port, '127.0.0.1', resolve);
      });
      this.port = server.address().port;
    }
    // The agents' windows exist before daemon.json tells anyone the daemon is there.
    if (this.tmux) checkAgents(this.state.workspaces);
    this.syncAgents();
    this.writeInfo();
    this.touch();
  }

  // Idle means no open connection (held requests and streams count as open) for the whole timeout.
  touch() {
    if (!this.idleExit || this.stopping) return;
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.idleTimer = null;
    if (this.sockets.size === 0) {
      this.idleTimer = setTimeout(() => this.shutdown('idle'), this.cfg.idleMs);
    }
  }

  shutdown(reason) {
    if (this.stopping) return;
    this.stopping = true;
    process.stderr.write(`velmora daemon: stopping (${reason})\n`);
    if (this.idleTimer) clearTimeout(this.idleTimer);
    this.events.closeAll();
    for (const s of this.sockets) s.destroy();
    for (const server of this.servers) server.close();
    // Leave daemon.json alone when another daemon has taken the home over meanwhile.
    try {
      const info = JSON.parse(fs.readFileSync(this.infoPath, 'utf8'));
      if (info.pid === process.pid) fs.rmSync(this.infoPath, { force: true });
    } catch {
      // nothing of ours to remove
    }
    if (this.socketPath !== null) {
      try {
        const info = fs.existsSync(this.infoPath) ? JSON.parse(fs.readFileSync(this.infoPath, 'utf8')) : null;
        if (!info || info.socket !== this.socketPath) fs.rmSync(this.socketPath, { force: true });
      } catch {
        fs.rmSync(this.socketPath, { force: true });
      }
    }
    process.exit(0);
  }
}

module.exports = { Daemon };
