// The page's place: a plain value held by the root layout. There is no address-bar routing.

export type Sheet = { kind: string; [key: string]: unknown };

export type Route =
  | { screen: "new"; repo?: string }
  | { screen: "inbox"; session?: string }
  | { screen: "session"; root: string; repo: string; agent?: string; sheet?: Sheet }
  | { screen: "knowledge" }
  | { screen: "agents" }
  | { screen: "settings"; section?: string; ask?: number; rule?: string }
  | { screen: "account"; section?: string; ask?: number };

export type Screen = Route["screen"];

export type Navigate = (route: Route) => void;

export const defaultRoute: Route = { screen: "new" };

export interface SessionRef {
  root: string;
  repo: string;
}

export function routeSession(route: Route): SessionRef | null {
  return route.screen === "session" && route.root ? { root: route.root, repo: route.repo } : null;
}

export function samePlace(a: Route, b: Route): boolean {
  return a.screen === b.screen && (routeSession(a)?.root ?? null) === (routeSession(b)?.root ?? null);
}

// One counter for the whole page: asking twice for the same section must still be a change.
let askCounter = 0;
export function nextAsk(): number {
  askCounter += 1;
  return askCounter;
}

export const LAST_SESSION_KEY = "velmora.session.last";

export function readLastSession(): SessionRef | null {
  try {
    const text = window.localStorage.getItem(LAST_SESSION_KEY);
    if (text === null) return null;
    const value: unknown = JSON.parse(text);
    if (typeof value !== "object" || value === null) return null;
    const { root, repo } = value as Record<string, unknown>;
    return typeof root === "string" && typeof repo === "string" ? { root, repo } : null;
  } catch {
    return null;
  }
}

export function saveLastSession(session: SessionRef): void {
  try {
    window.localStorage.setItem(LAST_SESSION_KEY, JSON.stringify({ root: session.root, repo: session.repo }));
  } catch {
    // Forgetting the last session only costs the user a click on the next start.
  }
}

interface RepoLike {
  repo_root: string;
}
interface SessionLike {
  id: string;
  status?: string;
}

/** Where the page opens once the repositories are known: the last session shown when it still exists
 *  (whatever its status), else the first session still going, else the new-session screen. */
export function firstRoute(
  repos: readonly RepoLike[],
  sessionsByRepo: Readonly<Record<string, readonly SessionLike[] | undefined>>,
  last: SessionRef | null,
): Route {
  const all: { session: SessionLike; repo: string }[] = [];
  for (const r of repos) for (const s of sessionsByRepo[r.repo_root] ?? []) all.push({ session: s, repo: r.repo_root });
  const chosen =
    (last && all.find((e) => e.session.id === last.root && e.repo === last.repo)) ||
    all.find((e) => e.session.status !== "paused" && e.session.status !== "failed");
  if (!chosen) return defaultRoute;
  return { screen: "session", root: chosen.session.id, repo: chosen.repo, agent: chosen.session.id };
}
