'use strict';
// Starts real stand-in daemons in temporary homes and talks to them over their real sockets.

const fs = require('node:fs');
const os = require('node:os');
const net = require('node:net');
const http = require('node:http');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const WebSocket = require('ws');

const STANDIN = __dirname;
const VELMORA = path.join(STANDIN, 'velmora');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vst-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls until `fn` gives a truthy value; the limit only keeps a broken run from hanging.
async function until(fn, what, limitMs = 20000) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await sleep(25);
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Alive and not a zombie: an orphan waits for its reaper, which may take its time.
function running(pid) {
  if (!alive(pid)) return false;
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

function readInfo(home) {
  try {
    return JSON.parse(fs.readFileSync(path.join(home, 'daemon.json'), 'utf8'));
  } catch {
    return null;
  }
}

function commandLine(pid) {
  const r = spawnSync('ps', ['-o', 'command=', '-p', String(pid)], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
}

// Runs the stand-in with arguments and waits for it to end: {status, signal, stdout, stderr}.
function run(args, env = {}, exe = VELMORA) {
  return new Promise((resolve) => {
    const child = spawn(exe, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr }));
  });
}

// Starts `velmora daemon` (or the given executable) and ends it, by its pid, when the test is over.
function spawnDaemon(t, { home, env = {}, args = ['daemon', '--idle-exit'], exe = VELMORA }) {
  const child = spawn(exe, args, {
    env: { ...process.env, VELMORA_HOME: home, VELMORA_STANDIN_CONTROL: '1', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderrText = '';
  child.stderr.on('data', (d) => { child.stderrText += d; });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) process.kill(child.pid, 'SIGKILL');
  });
  return child;
}

async function startDaemon(t, opts = {}) {
  const home = opts.home || path.join(tempDir(t), 'home');
  const child = spawnDaemon(t, { ...opts, home });
  const info = await until(() => {
    const i = readInfo(home);
    return i && i.pid === child.pid ? i : null;
  }, 'daemon.json');
  return { child, home, info };
}

function netTarget(info) {
  return info.socket ? { path: info.socket } : { host: '127.0.0.1', port: info.port };
}

function target(info) {
  return info.socket ? { socketPath: info.socket } : { host: '127.0.0.1', port: info.port };
}

// One HTTP request: {status, headers, text, json}.
function request(info, method, urlPath, { token = info.token, body, via } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { Connection: 'close' };
    if (token !== null) headers.Authorization = `Bearer ${token}`;
    let bytes;
    if (body !== undefined) {
      bytes = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = bytes.length;
    }
    const where = via === 'tcp' ? { host: '127.0.0.1', port: info.port } : target(info);
    const req = http.request({ ...where, method, path: urlPath, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch {
          json = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    req.end(bytes);
  });
}

function control(info, method, urlPath, body) {
  return request(info, method, `/_control${urlPath}`, { body, token: null }).then((r) => {
    if (r.status !== 200) throw new Error(`control ${method} ${urlPath}: ${r.status} ${r.text}`);
    return r.json;
  });
}

// Sends a request by hand and gives back every byte the daemon wrote until it closed.
function rawExchange(info, method, urlPath, token = info.token) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(netTarget(info));
    const chunks = [];
    sock.on('connect', () => {
      sock.write(`${method} ${urlPath} HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer ${token}\r\nConnection: close\r\n\r\n`);
    });
    sock.on('data', (c) => chunks.push(c));
    sock.on('end', () => resolve(Buffer.concat(chunks)));
    sock.on('close', () => resolve(Buffer.concat(chunks)));
    sock.on('error', reject);
  });
}

// Opens the event stream; the socket collects every message and the close code.
function openStream(info, query = '') {
  const address = info.socket ? `ws+unix://${info.socket}:/v1/events${query}` : `ws://127.0.0.1:${info.port}/v1/events${query}`;
  const ws = new WebSocket(address);
  ws.received = [];
  ws.on('message', (data, isBinary) => ws.received.push(isBinary ? { binary: Buffer.from(data) } : JSON.parse(data.toString())));
  ws.closed = new Promise((resolve) => ws.on('close', (code) => resolve(code)));
  ws.opened = new Promise((resolve, reject) => {
    ws.on('open', resolve);
    ws.on('unexpected-response', (req, res) => reject(Object.assign(new Error(`refused ${res.statusCode}`), { status: res.statusCode })));
    ws.on('error', reject);
  });
  return ws;
}

// A folder of its own for the tmux sockets of one test (TMUX_TMPDIR), and TMUX unset, so that no
// test ever reaches a tmux server it did not start.
function tmuxEnv(t, extra = {}) {
  return { TMUX_TMPDIR: tempDir(t), TMUX: undefined, TMUX_PANE: undefined, ...extra };
}

// Runs tmux on the server `server` (a socket name, or a path with a "/"): {status, stdout, stderr}.
function tmux(env, server, ...args) {
  const where = server.includes('/') ? ['-S', server] : ['-L', server];
  return spawnSync('tmux', ['-f', '/dev/null', ...where, ...args], { env: { ...process.env, ...env }, encoding: 'utf8' });
}

function receivedTypes(ws) {
  return ws.received.map((m) => (m.binary ? 'binary' : m.type));
}

module.exports = {
  STANDIN, VELMORA, tempDir, sleep, until, alive, running, readInfo, commandLine, run, spawnDaemon, startDaemon,
  request, control, rawExchange, openStream, receivedTypes, tmuxEnv, tmux,
};
