'use strict';
// The engine's world as the routes answer it: repositories, their settings, workspaces with agents,
// the inbox, liveness and the organisation's status. Tests seed it from a JSON file
// (VELMORA_STANDIN_STATE) or change it through the control routes; nothing is persisted.

const fs = require('node:fs');

// Each area of the engine (lib/areas/) brings the default keys of its own part of the world.
function defaults(cfg) {
  const { areas } = require('./routes');
  const state = {};
  for (const area of areas) {
    for (const [key, value] of Object.entries(area.state ? area.state(cfg) : {})) {
      if (Object.hasOwn(state, key)) throw new Error(`state: two areas define ${JSON.stringify(key)}`);
      state[key] = value;
    }
  }
  return state;
}

const KEYS = Object.keys(defaults({ staff: false }));

// Top-level keys replace the ones of the current state; unknown keys are refused so a typo in a
// test's seed shows up at once instead of silently doing nothing.
function merge(state, patch) {
  if (patch === null || typeof patch !== 'object' || Array.isArray(patch)) {
    throw new Error('state: expected a JSON object');
  }
  for (const key of Object.keys(patch)) {
    if (!KEYS.includes(key)) throw new Error(`state: unknown key ${JSON.stringify(key)}`);
  }
  Object.assign(state, structuredClone(patch));
  return state;
}

function create(cfg) {
  const state = defaults(cfg);
  if (cfg.stateFile) merge(state, JSON.parse(fs.readFileSync(cfg.stateFile, 'utf8')));
  return state;
}

module.exports = { create, merge };
