import type { EngineStatus } from "../engine";
import type { Connection } from "../store/state";

export const TOKEN_REFUSED = "the engine refused the app's token for its event stream. Restart the app.";
export const STREAM_DROPPED = "the event stream dropped; reconnecting…";
export const NO_ENGINE =
  "this page has no engine: it runs outside the velmora app. Open velmora to see your sessions.";

/** The status the strip shows: an engine that answered is still unreachable to the page while its
 *  event stream is refused or down. */
export function shownStatus(checked: EngineStatus, connection: Connection): EngineStatus {
  if (checked.state !== "ok") return checked;
  if (connection === "unauthorized") return { state: "unreachable", message: TOKEN_REFUSED };
  if (connection === "closed") return { state: "unreachable", message: STREAM_DROPPED };
  return checked;
}
