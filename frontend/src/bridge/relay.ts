import { DaemonClient, type FetchLike } from "../engine/client";
import { decodeBase64 } from "./base64";
import { errorText } from "./errorText";
import { Channel, inApp, invoke } from "./shell";

// Only path and query of these addresses are relayed; the host is never contacted.
export const RELAY_BASE_URL = "http://velmora.invalid";

interface Reply {
  status: number;
  body: string;
}

type Frame =
  | { kind: "open" }
  | { kind: "text"; data: string }
  | { kind: "binary"; data: string }
  | { kind: "close"; code: number };

function pathAndQuery(address: string): string {
  const u = new URL(address);
  return u.pathname + u.search;
}

// Statuses whose responses may carry no body at all.
const NULL_BODY = new Set([101, 103, 204, 205, 304]);

export const nativeRelayFetch: FetchLike = async (input, init = {}) => {
  const address = input instanceof Request ? input.url : String(input);
  const body = typeof init.body === "string" ? init.body : null;
  let reply: Reply;
  try {
    reply = await invoke<Reply>("daemon_request", { method: init.method ?? "GET", path: pathAndQuery(address), body });
  } catch (e) {
    throw new Error(errorText(e));
  }
  if (reply.status < 200 || reply.status > 599) throw new Error(`the engine answered with status ${reply.status}`);
  const text = reply.body === "" || NULL_BODY.has(reply.status) ? null : reply.body;
  return new Response(text, { status: reply.status, statusText: "" });
};

/** The WebSocket-shaped object the event stream uses; the stream relay and a browser WebSocket both fit. */
export interface StreamSocket {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code: number }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  send(data: string): void;
  close(code?: number): void;
}

class RelaySocket implements StreamSocket {
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: { code: number }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  private id: number | null = null;
  private closed = false;
  private firstSendSeen = false;
  private chain: Promise<void>;

  constructor(address: string) {
    const channel = new Channel<Frame>((frame) => this.deliver(frame));
    this.chain = invoke<number>("daemon_stream_open", { path: pathAndQuery(address), channel }).then(
      (id) => {
        this.id = id;
      },
      () => {
        this.onerror?.({});
        this.onclose?.({ code: 1006 });
      },
    );
  }

  private deliver(frame: Frame): void {
    switch (frame.kind) {
      case "open":
        this.onopen?.({});
        break;
      case "text":
        this.onmessage?.({ data: frame.data });
        break;
      case "binary":
        this.onmessage?.({ data: decodeBase64(frame.data) });
        break;
      default:
        this.onclose?.({ code: (frame as { code: number }).code });
    }
  }

  send(data: string): void {
    // The native relay sends the engine's token itself; the page's own first message (its token) goes nowhere.
    if (!this.firstSendSeen) {
      this.firstSendSeen = true;
      return;
    }
    if (this.closed) return;
    this.chain = this.chain.then(async () => {
      if (this.id === null) return;
      await invoke("daemon_stream_send", { id: this.id, data }).catch(() => {});
    });
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.chain = this.chain.then(async () => {
      if (this.id === null) return;
      await invoke("daemon_stream_close", { id: this.id }).catch(() => {});
    });
  }
}

export function nativeRelaySocket(address: string): StreamSocket {
  return new RelaySocket(address);
}

export const relayFetch: FetchLike | null = inApp() ? nativeRelayFetch : null;
export const relaySocket: ((address: string) => StreamSocket) | null = inApp() ? nativeRelaySocket : null;

/** The engine client of the application, over the request relay; null outside the application. */
export function relayClient(): DaemonClient | null {
  if (!relayFetch) return null;
  return new DaemonClient({ baseUrl: RELAY_BASE_URL, token: "", fetch: relayFetch });
}
