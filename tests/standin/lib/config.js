'use strict';
// Every knob of the stand-in is an environment variable read once at start-up, so a test that starts
// the daemon through the app (which only passes its environment on) can still shape its behaviour.

const path = require('node:path');
const { serverFor } = require('./tmux');

function envText(name, fallback) {
  const v = process.env[name];
  return v === undefined ? fallback : v;
}

function envInt(name, fallback) {
  const v = process.env[name];
  if (v === undefined || v === '') return fallback;
  const n = Number(v);
  if (!Number.isInteger(n) || n < 0) throw new Error(`${name}: not a whole number: ${JSON.stringify(v)}`);
  return n;
}

function envFlag(name) {
  const v = (process.env[name] || '').trim().toLowerCase();
  return v === '1' || v === 'true' || v === 'yes' || v === 'on';
}

function velmoraHome() {
  if (process.env.VELMORA_HOME !== undefined) return process.env.VELMORA_HOME;
  if (process.env.HOME !== undefined) return path.join(process.env.HOME, '.velmora');
  return '.velmora';
}

function load() {
  const home = velmoraHome();
  const listen = envText('VELMORA_STANDIN_LISTEN', 'unix');
  if (!['unix', 'tcp', 'both'].includes(listen)) {
    throw new Error(`VELMORA_STANDIN_LISTEN: expected unix, tcp or both, got ${JSON.stringify(listen)}`);
  }
  let extra = null;
  if (process.env.VELMORA_STANDIN_JSON_EXTRA) {
    extra = JSON.parse(process.env.VELMORA_STANDIN_JSON_EXTRA);
    if (extra === null || typeof extra !== 'object' || Array.isArray(extra)) {
      throw new Error('VELMORA_STANDIN_JSON_EXTRA: expected a JSON object');
    }
  }
  return {
    home,
    version: envText('VELMORA_STANDIN_VERSION', '0.9.0'),
    versionOutput: process.env.VELMORA_STANDIN_VERSION_OUTPUT,
    listen,
    port: envInt('VELMORA_STANDIN_PORT', 0),
    socket: envText('VELMORA_STANDIN_SOCKET', path.join(home, 'daemon.sock')),
    omitVersion: envFlag('VELMORA_STANDIN_OMIT_VERSION'),
    jsonExtra: extra,
    startDelayMs: envInt('VELMORA_STANDIN_START_DELAY_MS', 0),
    startHold: envText('VELMORA_STANDIN_START_HOLD', ''),
    noDaemon: envText('VELMORA_STANDIN_NO_DAEMON', ''),
    exit: envText('VELMORA_STANDIN_EXIT', ''),
    exitDelayMs: envInt('VELMORA_STANDIN_EXIT_DELAY_MS', 0),
    exitStderrChars: envInt('VELMORA_STANDIN_EXIT_STDERR_CHARS', 0),
    exitStderrAlphabet: envText('VELMORA_STANDIN_EXIT_STDERR_ALPHABET', 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'),
    ignoreSigterm: envFlag('VELMORA_STANDIN_IGNORE_SIGTERM'),
    pidFile: envText('VELMORA_STANDIN_PIDFILE', ''),
    idleMs: envInt('VELMORA_STANDIN_IDLE_MS', 300000),
    control: envFlag('VELMORA_STANDIN_CONTROL'),
    logFile: envText('VELMORA_STANDIN_LOG', ''),
    stateFile: envText('VELMORA_STANDIN_STATE', ''),
    staff: envFlag('VELMORA_STANDIN_STAFF'),
    airgap: envFlag('VELMORA_STANDIN_AIRGAP'),
    apiVersion: envText('VELMORA_STANDIN_API_VERSION', '1.0'),
    greeting: envText('VELMORA_STANDIN_GREETING', '1') !== '0',
    history: envInt('VELMORA_STANDIN_HISTORY', 1000),
    tokenWaitMs: envInt('VELMORA_STANDIN_TOKEN_WAIT_MS', 10000),
    tmuxServer: envText('VELMORA_STANDIN_TMUX', '').trim() === '' ? null : serverFor(process.env.VELMORA_STANDIN_TMUX, home),
  };
}

module.exports = { load, velmoraHome };
