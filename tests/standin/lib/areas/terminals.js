'use strict';
// Sessions paused and continued, plain shells as windows of the agents' tmux server, liveness, and
// the debug log the page's terminal code writes to.

const fs = require('node:fs');
const path = require('node:path');
const { HttpError, ok, findSession } = require('./common');
const { preflightRefusal } = require('./providers');

// Shells live in a tmux session of their own, apart from the agents' windows.
const SHELLS = 'shells';

const ENDED = new Set(['paused', 'done', 'failed', 'exited']);

// The agents of a session: every agent whose chain of parents reaches the root.
function sessionAgents(state, root) {
  const byId = new Map();
  for (const w of state.workspaces) for (const a of (w && w.agents) || []) byId.set(a.id, a);
  const out = [];
  for (const agent of byId.values()) {
    const seen = new Set();
    let id = agent.id;
    while (id && !seen.has(id)) {
      if (id === root) {
        out.push(agent);
        break;
      }
      seen.add(id);
      id = byId.get(id)?.parent_id ?? null;
    }
  }
  return out;
}

function setSessionStatus(d, id, status) {
  let where = null;
  try {
    where = findSession(d.state, id);
  } catch (e) {
    if (sessionAgents(d.state, id).length === 0) throw e;
  }
  if (where) {
    where.session.status = status;
    where.session.status_since = Math.floor(Date.now() / 1000);
  }
  return where ? where.root : null;
}

let terminalCount = 0;

function shellOf() {
  const shell = process.env.SHELL && path.isAbsolute(process.env.SHELL) ? process.env.SHELL : '/bin/sh';
  return { path: shell, name: path.basename(shell) };
}

const routes = [
  {
    method: 'POST',
    path: '/v1/sessions/:id/pause',
    handler: (d, req) => {
      const { id } = req.params;
      const repo = setSessionStatus(d, id, 'paused');
      const paused = [];
      const now = Math.floor(Date.now() / 1000);
      for (const agent of sessionAgents(d.state, id)) {
        if (ENDED.has(agent.status)) continue;
        agent.status = 'paused';
        agent.status_since = now;
        paused.push(agent.id);
      }
      d.events.push({ kind: 'session.paused', root_id: id, repo });
      return ok({ paused });
    },
  },
  {
    method: 'POST',
    path: '/v1/sessions/:id/continue',
    handler: (d, req) => {
      const { id } = req.params;
      preflightRefusal(d, id);
      const failure = d.state.continueFailure;
      if (failure && typeof failure === 'object') {
        throw new HttpError(failure.status ?? 409, failure.code ?? 'conflict', failure.message ?? 'cannot continue', failure.extra);
      }
      const repo = setSessionStatus(d, id, 'running');
      const now = Math.floor(Date.now() / 1000);
      for (const agent of sessionAgents(d.state, id)) {
        if (agent.status !== 'paused') continue;
        agent.status = 'processing';
        agent.status_since = now;
      }
      d.events.push({ kind: 'session.continued', root_id: id, repo });
      return ok({ state: 'running', notes: [] });
    },
  },
  {
    method: 'POST',
    path: '/v1/terminals/shell',
    handler: (d, req) => {
      const cwd = req.body && req.body.cwd;
      if (typeof cwd !== 'string' || cwd === '' || !path.isAbsolute(cwd)) {
        throw new HttpError(400, 'bad_request', 'cwd must be an absolute folder path');
      }
      let isDir = false;
      try {
        isDir = fs.statSync(cwd).isDirectory();
      } catch {
        // reported below
      }
      if (!isDir) throw new HttpError(400, 'bad_request', `no such folder: ${cwd}`);
      if (!d.tmux) throw new HttpError(503, 'unavailable', 'this engine runs no tmux');
      const shell = shellOf();
      terminalCount += 1;
      const id = `term-${terminalCount}`;
      // The folder reaches tmux as an argument of its own, never through a shell's command line.
      d.tmux.ensureServer();
      const where = d.tmux.run(['has-session', '-t', `=${SHELLS}`]).status === 0
        ? ['new-window', '-d', '-t', `=${SHELLS}:`]
        : ['new-session', '-d', '-s', SHELLS, '-x', '80', '-y', '24'];
      const window = d.tmux.run([...where, '-n', id, '-c', cwd, '-P', '-F', '#{window_id}', shell.path], 'starting a shell')
        .stdout.trim();
      d.state.terminals.push({ id, window, cwd, shell: shell.name });
      return ok({ terminal: id, server: d.tmux.server, target: window, shell: shell.name });
    },
  },
  {
    method: 'DELETE',
    path: '/v1/terminals/:id',
    handler: (d, req) => {
      const at = d.state.terminals.findIndex((t) => t.id === req.params.id);
      if (at < 0) throw new HttpError(404, 'not_found', `no terminal ${req.params.id}`);
      const [gone] = d.state.terminals.splice(at, 1);
      if (d.tmux) d.tmux.run(['kill-window', '-t', gone.window]);
      return ok({});
    },
  },
  {
    method: 'POST',
    path: '/v1/debug/log',
    handler: (d, req) => {
      const b = req.body || {};
      if (typeof b.source !== 'string' || typeof b.level !== 'string' || typeof b.message !== 'string') {
        throw new HttpError(400, 'bad_request', 'source, level and message must be text');
      }
      d.state.debug_log.push(b);
      return ok({});
    },
  },
];

const control = {
  // Liveness as the engine reports it: `agents` (id → alive) replaces the map, or with `gone` updates it.
  'POST /_control/liveness': (d, body) => {
    const agents = body.agents && typeof body.agents === 'object' ? body.agents : {};
    const message = { type: 'liveness', agents };
    if (Array.isArray(body.gone)) {
      message.gone = body.gone.map(String);
      d.state.alive = { ...d.state.alive, ...agents };
      for (const id of message.gone) delete d.state.alive[id];
    } else {
      d.state.alive = { ...agents };
    }
    d.events.broadcast(message);
    return { alive: d.state.alive };
  },
};

const state = () => ({ terminals: [], debug_log: [], continueFailure: null });

module.exports = { routes, state, control };
