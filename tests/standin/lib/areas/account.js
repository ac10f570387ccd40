'use strict';
// The velmora account: who is signed in and under which organisation, the sign-in job, signing out,
// switching organisation, and what the agents spent at list prices.

const { HttpError, ok, startJob } = require('./common');

const DEFAULT_CODE = 'WDJB-MJHT';

function orgs(account) {
  return Array.isArray(account.orgs) ? account.orgs : null;
}

function days(req) {
  const raw = req.query.get('days');
  const n = raw === null ? 30 : Number(raw);
  if (!Number.isInteger(n) || n < 1) throw new HttpError(400, 'bad_request', 'days must be a whole number of days');
  return n;
}

function emptyReport(n) {
  return { days: n, total: { dollars: 0, tokens: 0, free: 0, unknown: 0 }, by_model: {} };
}

// A held sign-in ends only when a test says so, which lets it look at the job while it runs.
function loginWait(d) {
  if (!d.state.account_login_hold) return undefined;
  return () => new Promise((resolve) => {
    d.accountLoginWaiting ??= [];
    d.accountLoginWaiting.push(resolve);
  });
}

const routes = [
  { method: 'GET', path: '/v1/account', handler: (d) => ok(d.state.account) },
  {
    method: 'POST',
    path: '/v1/account/login',
    handler: (d, req) => {
      const body = req.body || {};
      if (typeof body.device !== 'boolean') throw new HttpError(400, 'bad_request', 'device must be true or false');
      const lines = d.state.account_login_lines ?? [
        `https://velmora.invalid/login?device=${body.device ? 1 : 0}`,
        `Your one-time code: ${DEFAULT_CODE}`,
      ];
      const [first, ...rest] = lines;
      return startJob(d, first, { signed_in: true }, {
        steps: rest.map((text) => ({ text })),
        wait: loginWait(d),
        onDone: () => {
          d.state.account = { ...d.state.account, signed_in: true };
        },
      });
    },
  },
  {
    method: 'POST',
    path: '/v1/account/logout',
    handler: (d) => {
      d.state.account = { ...d.state.account, signed_in: false };
      return ok({ messages: ['Signed out of velmora.'] });
    },
  },
  {
    method: 'POST',
    path: '/v1/account/switch-org',
    handler: (d, req) => {
      const id = req.body && req.body.org;
      if (typeof id !== 'string' || id.trim() === '') throw new HttpError(400, 'bad_request', 'org must name an organisation');
      const account = d.state.account;
      if (!account.signed_in) throw new HttpError(409, 'signed_out', 'not signed in to velmora');
      const list = orgs(account);
      const org = list ? list.find((o) => o.id === id) : { id, name: id, role: null };
      if (!org) throw new HttpError(404, 'not_found', `you are not a member of the org ${id}`);
      d.state.account = {
        ...account,
        org_id: org.id,
        role: org.role ?? null,
        ...(list ? { orgs: list.map((o) => ({ ...o, current: o.id === id })) } : {}),
      };
      return ok({ messages: [`Now working under ${org.name || org.id}.`] });
    },
  },
  {
    method: 'GET',
    path: '/v1/cost',
    handler: (d, req) => {
      const n = days(req);
      return ok(d.state.cost[String(n)] ?? emptyReport(n));
    },
  },
];

const state = () => ({
  account: { signed_in: false },
  account_login_lines: null,
  account_login_hold: false,
  cost: {},
});

const control = {
  // Ends every held sign-in: done, or failed with `error`.
  'POST /_control/account/login': (d, body) => {
    const waiting = d.accountLoginWaiting ?? [];
    d.accountLoginWaiting = [];
    for (const resolve of waiting) resolve({ error: typeof body.error === 'string' ? body.error : undefined });
    return { ended: waiting.length };
  },
};

module.exports = { routes, state, control };
