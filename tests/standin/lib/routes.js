'use strict';
// The engine's "/v1/" routes. Each entry is a method, a path pattern (":name" takes one segment,
// percent-decoded) and a handler (daemon, request) → {status, body}, or a promise of it. A handler
// signals a failure by throwing HttpError; its code and message become the engine's error body. A row
// with `secret: true` carries a secret in its body, which the request log then never records.

// Every file in areas/ (but common.js) is one area of the engine: it exports `routes` (rows of
// method, path pattern and handler), `state` (cfg → the area's default state keys) and, optionally,
// `control` (extra "/_control/" calls for its tests). To add an area, add a file.

const fs = require('node:fs');
const path = require('node:path');

const areaDir = path.join(__dirname, 'areas');
const areas = fs.readdirSync(areaDir)
  .filter((f) => f.endsWith('.js') && f !== 'common.js')
  .sort()
  .map((f) => require(path.join(areaDir, f)));

const table = areas.flatMap((a) => a.routes || []);

function compile(pattern) {
  return pattern.split('/');
}

for (const route of table) route.segments = compile(route.path);

// How specific a route is: literal segments before the first ":name" count most, so
// "/v1/sessions/new" wins over "/v1/sessions/:id" whichever area file defines them.
function specificity(route) {
  const first = route.segments.findIndex((s) => s.startsWith(':'));
  const params = route.segments.filter((s) => s.startsWith(':')).length;
  return (first === -1 ? route.segments.length : first) * 100 - params;
}

// Finds the route for a method and a path without its query. Gives {route, params}, or
// {allowed: [methods]} when the path is known under other methods only, or null.
function match(method, pathname) {
  const parts = pathname.split('/');
  const allowed = [];
  let best = null;
  for (const route of table) {
    if (route.segments.length !== parts.length) continue;
    const params = {};
    let fits = true;
    for (let i = 0; i < parts.length && fits; i += 1) {
      const seg = route.segments[i];
      if (seg.startsWith(':')) {
        try {
          params[seg.slice(1)] = decodeURIComponent(parts[i]);
        } catch {
          fits = false;
        }
        if (parts[i] === '') fits = false;
      } else if (seg !== parts[i]) {
        fits = false;
      }
    }
    if (!fits) continue;
    if (route.method !== method) {
      allowed.push(route.method);
      continue;
    }
    if (!best || specificity(route) > specificity(best.route)) best = { route, params };
  }
  if (best) return best;
  return allowed.length ? { allowed } : null;
}

module.exports = { table, match, areas };
