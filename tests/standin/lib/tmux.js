'use strict';
// Agents as windows of the stand-in's own tmux server, the way the engine runs them: every agent of
// the state's workspaces gets a window in the session "agents" running a small program, and its
// record then says where it is (`tmux_server`, `window`). Only a server this daemon started is
// killed when it ends; on a server that was already there it removes only the windows it made.

const crypto = require('node:crypto');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');

const SESSION = 'agents';
// The agents' session is made at the size the engine gives it; the sidebar keeps this many columns.
const WINDOW = { cols: 120, rows: 40 };
const SIDEBAR_COLS = 30;
const SIDES = ['left', 'right', 'none'];

// What the engine's sidebar pane shows; it only has to be there and stay put.
const SIDEBAR_LOOP = 'printf "sidebar of %s\\n" "$VELMORA_AGENT_ID"; exec cat';

// Says what it hears, line by line, until its input ends.
const ECHO_LOOP = 'printf "agent %s is running\\n" "$VELMORA_AGENT_ID"; '
  + 'while IFS= read -r line; do printf "agent %s heard: %s\\n" "$VELMORA_AGENT_ID" "$line"; done';

// The server text as the engine reports it: a socket name, or a path when it holds a "/". "1" asks
// for a name made from the home, so two homes never share a server and a user's own is never touched.
function serverFor(setting, home) {
  const text = setting.trim();
  if (text === '1') {
    const digest = crypto.createHash('sha256').update(path.resolve(home)).digest('hex').slice(0, 12);
    return `velmora-standin-${digest}`;
  }
  if (text.includes('/')) return text;
  if (!/^[A-Za-z0-9._-]+$/.test(text)) {
    throw new Error(`VELMORA_STANDIN_TMUX: not a tmux socket name or path: ${JSON.stringify(setting)}`);
  }
  return text;
}

function serverArgs(server) {
  return server.includes('/') ? ['-S', server] : ['-L', server];
}

// The tmux calls and the agents' programs run outside any tmux the daemon itself may run in.
function childEnv() {
  const env = { ...process.env };
  delete env.TMUX;
  delete env.TMUX_PANE;
  return env;
}

// Checks what a state patch says about agents before anything of it is applied.
function checkAgents(workspaces) {
  if (workspaces === undefined) return;
  if (!Array.isArray(workspaces)) throw new Error('state: workspaces must be a list');
  for (const w of workspaces) {
    for (const a of (w && w.agents) || []) {
      if (!a || typeof a.id !== 'string' || a.id === '') throw new Error('state: every agent needs an "id" text');
      if (a.standin_command !== undefined && typeof a.standin_command !== 'string') {
        throw new Error(`state: agent ${a.id}: "standin_command" must be a text (a shell command)`);
      }
      if (a.standin_sidebar !== undefined && !SIDES.includes(a.standin_sidebar)) {
        throw new Error(`state: agent ${a.id}: "standin_sidebar" must be one of ${SIDES.join(', ')}`);
      }
    }
  }
}

class AgentTmux {
  constructor(server) {
    this.server = server;
    this.args = ['-f', '/dev/null', ...serverArgs(this.server)];
    this.env = childEnv();
    this.pid = null;
    this.owned = false;
    this.watcher = null;
    this.windows = new Map(); // agent id → window id, for the windows this daemon made
  }

  run(args, what) {
    const r = spawnSync('tmux', [...this.args, ...args], { env: this.env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    if (r.error) throw new Error(`tmux: couldn't run tmux: ${r.error.message}`);
    if (r.status !== 0 && what) throw new Error(`tmux: ${what}: ${r.stderr.trim() || `exit status ${r.status}`}`);
    return r;
  }

  // The server, started when none answers. A server the daemon started stays up while windows come
  // and go, and a watcher ends it should the daemon die without a chance to do so itself.
  ensureServer() {
    if (this.pid !== null) return;
    const there = this.run(['display-message', '-p', '#{pid}']);
    if (there.status === 0) {
      this.pid = Number(there.stdout.trim());
      return;
    }
    this.run(['start-server', ';', 'set-option', '-g', 'exit-empty', 'off'], 'starting the server');
    this.pid = Number(this.run(['display-message', '-p', '#{pid}'], 'asking the server its pid').stdout.trim());
    this.owned = true;
    this.watch();
  }

  // The watcher's input is a pipe whose writing end only the daemon holds: it reads end of file
  // when the daemon is gone however it ended, and then ends the server by its pid.
  watch() {
    this.watcher = spawn('/bin/sh', ['-c', 'read -r _; kill -TERM "$1" 2>/dev/null', 'velmora-standin-tmux-watch', String(this.pid)], {
      detached: true,
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    this.watcher.on('error', () => {});
    this.watcher.stdin.on('error', () => {});
    this.watcher.unref();
  }

  startWindow(agent) {
    const command = agent.standin_command !== undefined ? agent.standin_command : ECHO_LOOP;
    const where = this.run(['has-session', '-t', `=${SESSION}`]).status === 0
      ? ['new-window', '-d', '-t', `=${SESSION}:`]
      : ['new-session', '-d', '-s', SESSION, '-x', String(WINDOW.cols), '-y', String(WINDOW.rows)];
    const r = this.run([...where, '-n', agent.id, '-e', `VELMORA_AGENT_ID=${agent.id}`, '-P', '-F', '#{window_id}',
      '/bin/sh', '-c', command], `starting a window for agent ${agent.id}`);
    const window = r.stdout.trim();
    this.addSidebar(agent, window);
    return window;
  }

  // The engine's sidebar: a full-height pane at the window's left (default) or right edge, marked by
  // the pane option @velmora_sidebar. The agent's own pane stays the active one, so keys reach it.
  addSidebar(agent, window) {
    const side = agent.standin_sidebar ?? 'left';
    if (side === 'none') return;
    const pane = this.run(['split-window', '-d', '-h', ...(side === 'left' ? ['-b'] : []), '-f',
      '-l', String(SIDEBAR_COLS), '-t', window, '-e', `VELMORA_AGENT_ID=${agent.id}`, '-P', '-F', '#{pane_id}',
      '/bin/sh', '-c', SIDEBAR_LOOP], `adding the sidebar of agent ${agent.id}`).stdout.trim();
    this.run(['set-option', '-p', '-t', pane, '@velmora_sidebar', '1'], `marking the sidebar of agent ${agent.id}`);
    // tmux shares a window's new width out among its panes; the engine's sidebar keeps its own, or a
    // view that widens the window for it would widen it again and again
    this.run(['set-hook', '-w', '-t', window, 'window-resized', `resize-pane -t ${pane} -x ${SIDEBAR_COLS}`],
      `pinning the width of agent ${agent.id}'s sidebar`);
  }

  // Gives every agent of the workspaces a window: the one it already has from this daemon, a new one
  // otherwise. An agent whose record names a window itself (also null: none) is left as it is.
  // Windows of agents that left the workspaces are closed.
  sync(state) {
    const present = new Set();
    for (const w of state.workspaces || []) {
      for (const agent of (w && w.agents) || []) {
        present.add(agent.id);
        const mine = this.windows.get(agent.id);
        if (Object.hasOwn(agent, 'window') && agent.window !== mine) continue;
        let window = mine;
        if (window === undefined) {
          this.ensureServer();
          window = this.startWindow(agent);
          this.windows.set(agent.id, window);
        }
        agent.tmux_server = this.server;
        agent.window = window;
      }
    }
    for (const [id, window] of this.windows) {
      if (present.has(id)) continue;
      this.run(['kill-window', '-t', window]);
      this.windows.delete(id);
    }
  }

  // Synchronous, so it also runs from the process's exit handler.
  stop() {
    if (this.pid === null) return;
    if (this.owned) {
      this.run(['kill-server']);
      if (this.watcher && this.watcher.exitCode === null) {
        try {
          process.kill(this.watcher.pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }
    } else {
      for (const window of this.windows.values()) this.run(['kill-window', '-t', window]);
    }
    this.windows.clear();
    this.pid = null;
  }
}

module.exports = { AgentTmux, checkAgents, serverFor, ECHO_LOOP, SIDEBAR_COLS, WINDOW };
