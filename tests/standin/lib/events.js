'use strict';
// The event stream "/v1/events": the upgrade needs no Authorization, the token comes as the first text
// message. Then the stream replays the events after `since`, greets with liveness and status, and
// forwards every new message whose repository fits the stream's `repo`.

const { WebSocketServer } = require('ws');

class Events {
  constructor(daemon) {
    this.d = daemon;
    this.history = [];
    this.lastId = 0;
    this.nextStreamId = 1;
    this.streams = new Map();
    this.wss = new WebSocketServer({ noServer: true });
  }

  // A message fits a stream when either side names no repository, or both name the same one.
  static fits(stream, repo) {
    return stream.repo === null || repo === undefined || repo === null || repo === stream.repo;
  }

  upgrade(req, socket, head, url, tokenRule) {
    this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws, url, tokenRule));
  }

  accept(ws, url, tokenRule) {
    const sinceText = url.searchParams.get('since');
    const since = sinceText === null || sinceText === '' ? null : Number(sinceText);
    const repo = url.searchParams.get('repo') || null;
    const stream = { id: this.nextStreamId++, ws, path: url.pathname + url.search, repo, since, authed: false, token: null, received: [] };
    this.streams.set(stream.id, stream);
    const logEntry = this.d.log({ transport: this.d.transportOf(ws._socket), method: 'GET', path: stream.path, upgrade: true, token: 'none', stream: stream.id });
    const timer = setTimeout(() => {
      logEntry.outcome = 'closed 4401';
      this.d.flushLog(logEntry);
      ws.close(4401, 'no token');
    }, this.d.cfg.tokenWaitMs);
    ws.once('message', (data, isBinary) => {
      clearTimeout(timer);
      const which = isBinary ? 'other' : this.d.tokens.classify(data.toString());
      logEntry.token = which;
      logEntry.outcome = which !== 'current' || tokenRule ? 'closed 4401' : 'streaming';
      this.d.flushLog(logEntry);
      stream.token = which;
      if (which !== 'current' || tokenRule) {
        ws.close(4401, 'unauthorized');
        return;
      }
      stream.authed = true;
      // What the client sends after its token is kept for the test to read.
      ws.on('message', (more, moreBinary) => {
        stream.received.push(moreBinary ? { binary: Buffer.from(more).toString('base64') } : { text: more.toString() });
      });
      this.replay(stream);
      if (this.d.cfg.greeting) {
        this.sendTo(stream, { type: 'liveness', agents: this.d.state.alive });
        this.sendTo(stream, { type: 'status', bar: this.d.state.org.bar, notices: this.d.state.org.notices });
      }
    });
    ws.on('close', () => {
      clearTimeout(timer);
      this.streams.delete(stream.id);
    });
    ws.on('error', () => {});
  }

  replay(stream) {
    if (stream.since === null) return;
    const first = this.history.length ? this.history[0].id : this.lastId + 1;
    // Events after `since` were dropped from the history, or `since` names an event this engine never
    // sent (it restarted): the page must reload instead.
    if (!Number.isInteger(stream.since) || stream.since < first - 1 || stream.since > this.lastId) {
      this.sendTo(stream, { type: 'resnapshot' });
      return;
    }
    for (const ev of this.history) {
      if (ev.id > stream.since && Events.fits(stream, ev.repo)) this.sendTo(stream, ev);
    }
  }

  sendTo(stream, message) {
    if (stream.ws.readyState === stream.ws.OPEN) stream.ws.send(JSON.stringify(message));
  }

  push(fields) {
    this.lastId += 1;
    const ev = { type: 'event', id: this.lastId, kind: fields.kind ?? 'note', ts: fields.ts ?? new Date().toISOString() };
    for (const key of ['agent_id', 'root_id', 'workspace_id', 'repo']) {
      if (fields[key] !== undefined) ev[key] = fields[key];
    }
    ev.payload = fields.payload ?? {};
    this.history.push(ev);
    // Where the event went out among the requests, so that a test can tell what a client asked after it.
    this.d.log({ event: ev.id, kind: ev.kind });
    while (this.history.length > this.d.cfg.history) this.history.shift();
    this.broadcast(ev, ev.repo);
    return ev;
  }

  // Sends `list` (event fields as `push` takes them) spread evenly over `overMs`: each event goes when its
  // time has come, so a late timer on a busy machine sends what is due at once rather than falling behind.
  burst(list, overMs) {
    const started = Date.now();
    let sent = 0;
    const tick = () => {
      const due = overMs <= 0 ? list.length : Math.min(list.length, Math.floor(((Date.now() - started) / overMs) * list.length) + 1);
      while (sent < due) this.push(list[sent++]);
      if (sent < list.length) setTimeout(tick, Math.max(1, Math.floor(overMs / list.length)));
    };
    tick();
  }

  broadcast(message, repo) {
    for (const stream of this.streams.values()) {
      if (stream.authed && Events.fits(stream, repo)) this.sendTo(stream, message);
    }
  }

  // Streams a control call addresses: one by id, or every authenticated one.
  targets(id) {
    if (id !== undefined && id !== null) {
      const stream = this.streams.get(Number(id));
      return stream ? [stream] : [];
    }
    return [...this.streams.values()].filter((s) => s.authed);
  }

  list() {
    return [...this.streams.values()].map((s) => ({ id: s.id, path: s.path, repo: s.repo, authed: s.authed, token: s.token, received: s.received }));
  }

  closeAll() {
    for (const stream of this.streams.values()) stream.ws.terminate();
  }
}

module.exports = { Events };
