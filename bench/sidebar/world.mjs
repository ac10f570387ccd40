// The load both sidebar benchmarks use: 300 sessions over three repositories, each with a supervisor and a
// chain of four workers in a workspace of its own (1,500 agents), one session in six paused; and the
// stream events sent at it.

export const REPOS = 3;
export const SESSIONS = 300;
export const AGENTS_PER_SESSION = 5;
export const EVENTS = 1000;

export function world() {
  const repos = Array.from({ length: REPOS }, (_, i) => ({ repo_root: `/srv/repo-${i}`, name: `repo-${i}` }));
  const sessions = {};
  const workspaces = [];
  for (let s = 0; s < SESSIONS; s++) {
    const repo = repos[s % REPOS].repo_root;
    const id = `s${s}`;
    (sessions[repo] ??= []).push({
      id,
      status: s % 6 === 5 ? "paused" : "running",
      name: `Session ${s} with a name long enough to wrap`,
      mode: "supervised",
      created_at: 1,
    });
    const agents = [{ id, parent_id: null, status: "processing", mode: "interactive" }];
    for (let a = 1; a < AGENTS_PER_SESSION; a++) {
      agents.push({ id: `${id}-w${a}`, parent_id: a === 1 ? id : `${id}-w${a - 1}`, status: a % 2 ? "processing" : "idle", mode: "worker" });
    }
    workspaces.push({ id: `${repo}/${id}`, repo_root: repo, path: `${repo}/.wt/${id}`, branch: `velmora/${id}`, agents });
  }
  return { repos, sessions, workspaces };
}

// Kinds in the order the mixed load cycles through them: agent status changes the page applies itself,
// and kinds it does not interpret (job progress, autopilot steps, edits, notes), which leave it stale.
const MIXED = ["agent.status", "agent.status", "agent.status", "job.progress", "autopilot.step", "session.edited", "note"];

/**
 * Event `n` (from 1) of a load: `status` sends agent status changes only, `mixed` cycles through the kinds
 * above. Event n is about session n mod 300; each visit to a session's agent turns it from working to idle
 * or back, so that every status change shows.
 */
export function loadEvent(n, load) {
  const s = n % SESSIONS;
  const kind = load === "status" ? "agent.status" : MIXED[n % MIXED.length];
  return {
    kind,
    root_id: kind === "note" ? null : `s${s}`,
    agent_id: `s${s}-w${1 + (n % (AGENTS_PER_SESSION - 1))}`,
    payload: kind === "agent.status" ? { status: Math.floor(n / SESSIONS) % 2 ? "processing" : "idle" } : { job: "j" },
  };
}
