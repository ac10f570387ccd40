import type { StreamSocket } from "../bridge/relay";
import type { Connection, StreamMessage } from "./state";

export type StreamState = Exclude<Connection, "idle">;

export interface EventStreamOptions {
  url: (since: number) => string;
  token: string;
  since?: number;
  connect?: (address: string) => StreamSocket;
  backoff?: (attempt: number) => number;
  onState?: (state: StreamState) => void;
  onMessage?: (message: StreamMessage) => void;
}

/** The engine refused the token: reconnecting would only be refused again. */
export const CLOSE_UNAUTHORIZED = 4401;

export function backoffDelay(attempt: number): number {
  return Math.min(250 * 2 ** attempt, 10_000);
}

function browserSocket(address: string): StreamSocket {
  return new WebSocket(address) as unknown as StreamSocket;
}

export class EventStream {
  socket: StreamSocket | null = null;
  timer: ReturnType<typeof setTimeout> | null = null;
  attempt = 0;
  stopped = true;
  lastId: number;
  readonly opts: EventStreamOptions;

  constructor(opts: EventStreamOptions) {
    this.opts = opts;
    this.lastId = opts.since ?? 0;
  }

  start(): void {
    if (!this.stopped) return;
    this.stopped = false;
    this.open();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const socket = this.socket;
    this.socket = null;
    try {
      socket?.close(1000);
    } catch {
      // a socket that fails to close is gone anyway
    }
    this.opts.onState?.("closed");
  }

  /** The engine behind the stream is another one: its ids are not ours, so ask from the start again. */
  restart(): void {
    this.lastId = 0;
    if (this.stopped) return;
    this.stop();
    this.start();
  }

  private open(): void {
    this.opts.onState?.("connecting");
    const connect = this.opts.connect ?? browserSocket;
    let socket: StreamSocket;
    try {
      socket = connect(this.opts.url(this.lastId));
    } catch {
      this.opts.onState?.("closed");
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    const current = () => this.socket === socket;
    socket.onopen = () => {
      if (!current()) return;
      socket.send(this.opts.token);
      this.attempt = 0;
      this.opts.onState?.("open");
    };
    socket.onmessage = (ev) => {
      if (!current() || typeof ev.data !== "string") return;
      let message: StreamMessage;
      try {
        message = JSON.parse(ev.data) as StreamMessage;
      } catch {
        return;
      }
      if (!message || typeof message !== "object") return;
      if (message.type === "event" && typeof message.id === "number") this.lastId = Math.max(this.lastId, message.id);
      if (message.type === "resnapshot") this.lastId = 0;
      this.opts.onMessage?.(message);
    };
    socket.onclose = (ev) => {
      if (!current()) return;
      this.socket = null;
      if (ev.code === CLOSE_UNAUTHORIZED) {
        this.stopped = true;
        this.opts.onState?.("unauthorized");
        return;
      }
      this.opts.onState?.("closed");
      if (!this.stopped) this.scheduleReconnect();
    };
    socket.onerror = () => {};
  }

  private scheduleReconnect(): void {
    const delay = (this.opts.backoff ?? backoffDelay)(this.attempt);
    this.attempt += 1;
    this.timer = setTimeout(() => {
      this.timer = null;
      if (!this.stopped) this.open();
    }, delay);
  }
}
