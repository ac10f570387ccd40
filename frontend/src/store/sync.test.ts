import { DaemonClient } from "../engine/client";
import type { StreamSocket } from "../bridge/relay";
import { backoffDelay, EventStream } from "./events";
import { initialAppState, reduceApp } from "./state";
import { createStore } from "./store";
import { followAppUpdates, startSync } from "./sync";
import { coalesce } from "./coalesce";

class FakeSocket implements StreamSocket {
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: { code: number }) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  sent: string[] = [];
  closedWith: number | undefined = undefined;
  constructor(readonly address: string) {}
  send(data: string) {
    this.sent.push(data);
  }
  close(code?: number) {
    this.closedWith = code;
  }
  open() {
    this.onopen?.({});
  }
  message(data: unknown) {
    this.onmessage?.({ data: typeof data === "string" || data instanceof Uint8Array ? data : JSON.stringify(data) });
  }
  drop(code = 1006) {
    this.onclose?.({ code });
  }
}

function streamHarness(since = 0) {
  const sockets: FakeSocket[] = [];
  const states: string[] = [];
  const messages: unknown[] = [];
  const stream = new EventStream({
    url: (id) => `ws://e/v1/events?since=${id}`,
    token: "secret",
    since,
    connect: (address) => {
      const s = new FakeSocket(address);
      sockets.push(s);
      return s;
    },
    onState: (s) => states.push(s),
    onMessage: (m) => messages.push(m),
  });
  return { stream, sockets, states, messages };
}

describe("event stream", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("backoffDelay doubles from 250 ms up to 10 s", () => {
    expect([0, 1, 2, 3, 4, 5, 6, 7, 20].map(backoffDelay)).toEqual([250, 500, 1000, 2000, 4000, 8000, 10000, 10000, 10000]);
  });

  it("reconnects after repeated drops with growing delays; a successful open resets the delay", async () => {
    const { stream, sockets } = streamHarness();
    stream.start();
    const waits: number[] = [];
    for (let i = 0; i < 8; i++) {
      const count = sockets.length;
      sockets[count - 1].drop();
      let waited = 0;
      while (sockets.length === count) {
        await vi.advanceTimersByTimeAsync(250);
        waited += 250;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([250, 500, 1000, 2000, 4000, 8000, 10000, 10000]);
    sockets[sockets.length - 1].open();
    sockets[sockets.length - 1].drop();
    const count = sockets.length;
    await vi.advanceTimersByTimeAsync(249);
    expect(sockets.length).toBe(count);
    await vi.advanceTimersByTimeAsync(1);
    expect(sockets.length).toBe(count + 1);
  });

  it("sends the token first, keeps the highest event id and asks for it on reconnect", async () => {
    const { stream, sockets, messages } = streamHarness(4);
    stream.start();
    expect(sockets[0].address).toBe("ws://e/v1/events?since=4");
    sockets[0].open();
    expect(sockets[0].sent).toEqual(["secret"]);
    sockets[0].message({ type: "event", id: 9, kind: "x" });
    sockets[0].message({ type: "event", id: 6, kind: "y" });
    sockets[0].message("not json");
    sockets[0].message(new Uint8Array([1, 2]));
    sockets[0].message({ type: "liveness", agents: {} });
    expect(messages).toHaveLength(3);
    sockets[0].drop();
    await vi.advanceTimersByTimeAsync(250);
    expect(sockets[1].address).toBe("ws://e/v1/events?since=9");
  });

  it("close code 4401 stops for good with state unauthorized", async () => {
    const { stream, sockets, states } = streamHarness();
    stream.start();
    sockets[0].open();
    sockets[0].drop(4401);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sockets).toHaveLength(1);
    expect(states).toEqual(["connecting", "open", "unauthorized"]);
  });

  it("a late close of an old socket neither reconnects twice nor reaches the handlers", async () => {
    const { stream, sockets, states, messages } = streamHarness();
    stream.start();
    sockets[0].drop();
    await vi.advanceTimersByTimeAsync(250);
    expect(sockets).toHaveLength(2);
    sockets[0].drop();
    sockets[0].message({ type: "resnapshot" });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(sockets).toHaveLength(2);
    expect(messages).toEqual([]);
    expect(states).toEqual(["connecting", "closed", "connecting"]);
  });

  it("stop closes the socket with 1000 and cancels a pending reconnect", async () => {
    const { stream, sockets, states } = streamHarness();
    stream.start();
    sockets[0].open();
    stream.stop();
    expect(sockets[0].closedWith).toBe(1000);
    sockets[0].drop(1000);
    const again = streamHarness();
    again.stream.start();
    again.sockets[0].drop();
    again.stream.stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(again.sockets).toHaveLength(1);
    expect(states).toEqual(["connecting", "open", "closed"]);
  });
});

describe("coalesced loads", () => {
  it("ten requests during one load cause exactly one more load", async () => {
    let loads = 0;
    const gates: (() => void)[] = [];
    const c = coalesce(() => {
      loads++;
      return new Promise<void>((resolve) => gates.push(resolve));
    });
    const first = c.run();
    const during = Array.from({ length: 10 }, () => c.run());
    expect(during.every((p) => p === first)).toBe(true);
    gates[0]();
    await vi.waitFor(() => expect(gates).toHaveLength(2));
    gates[1]();
    await first;
    expect(loads).toBe(2);
    await c.idle();
  });
});

describe("sync loop", () => {
  function engine() {
    const pending: { path: string; resolve: (body: unknown) => void }[] = [];
    let snapshots = 0;
    const client = new DaemonClient({
      baseUrl: "http://e",
      token: "t",
      fetch: (input) => {
        const path = new URL(String(input)).pathname;
        if (path === "/v1/snapshot") snapshots++;
        return new Promise((resolve) =>
          pending.push({ path, resolve: (body) => resolve(new Response(JSON.stringify(body), { status: 200 })) }),
        );
      },
    });
    return { client, pending, snapshots: () => snapshots };
  }

  it("loads on open, applies events, and reloads once when a burst of events marks the store stale", async () => {
    const { client, pending, snapshots } = engine();
    const store = createStore(reduceApp, initialAppState);
    const sockets: FakeSocket[] = [];
    const sync = startSync({ client, store, connect: (a) => (sockets.push(new FakeSocket(a)), sockets[sockets.length - 1]) });
    expect(store.getState().connection).toBe("connecting");
    expect(sockets[0].address).toBe("ws://e/v1/events?since=0");
    sockets[0].open();
    expect(store.getState().connection).toBe("open");
    expect(snapshots()).toBe(1);
    for (let i = 1; i <= 5; i++) sockets[0].message({ type: "event", id: i, kind: "inbox.changed" });
    expect(snapshots()).toBe(1);
    for (const p of pending.splice(0)) p.resolve(p.path === "/v1/snapshot" ? [{ id: "w", agents: [] }] : []);
    await vi.waitFor(() => expect(snapshots()).toBe(2));
    for (const p of pending.splice(0)) p.resolve(p.path === "/v1/snapshot" ? [{ id: "w2", agents: [] }] : [{ kind: "waiting" }]);
    await sync.idle();
    expect(snapshots()).toBe(2);
    expect(store.getState()).toMatchObject({ stale: false, synced: true, lastEventId: 5, inbox: [{ kind: "waiting" }] });
    expect(store.getState().workspaces.map((w) => w.id)).toEqual(["w2"]);
    sync.stop();
    expect(store.getState().connection).toBe("closed");
  });

  // An engine whose every answer is an empty list, at once.
  function instantEngine() {
    let snapshots = 0;
    const client = new DaemonClient({
      baseUrl: "http://e",
      token: "t",
      fetch: async (input) => {
        if (new URL(String(input)).pathname === "/v1/snapshot") snapshots++;
        return new Response("[]", { status: 200 });
      },
    });
    return { client, snapshots: () => snapshots };
  }

  it("an engine that restarts and counts from 1 again is heard: its events count and a reconnect asks for them", async () => {
    const { client } = instantEngine();
    const store = createStore(reduceApp, initialAppState);
    const sockets: FakeSocket[] = [];
    const sync = startSync({
      client,
      store,
      backoff: () => 0,
      connect: (a) => (sockets.push(new FakeSocket(a)), sockets[sockets.length - 1]),
    });
    sockets[0].open();
    for (let i = 1; i <= 300; i++) sockets[0].message({ type: "event", id: i, kind: "session.updated" });
    expect(store.getState().lastEventId).toBe(300);
    await sync.idle();
    sockets[0].drop();
    await vi.waitFor(() => expect(sockets).toHaveLength(2));
    expect(sockets[1].address).toBe("ws://e/v1/events?since=300");
    // The new engine has no event 300: it tells the page it is out of step, then counts from 1.
    sockets[1].open();
    sockets[1].message({ type: "resnapshot" });
    sockets[1].message({ type: "event", id: 1, kind: "inbox.changed" });
    sockets[1].message({ type: "event", id: 2, kind: "session.updated" });
    expect(store.getState()).toMatchObject({ lastEventId: 2, stale: true });
    expect(store.getState().recent.map((e) => e.id)).toEqual([1, 2]);
    await sync.idle();
    sockets[1].drop();
    await vi.waitFor(() => expect(sockets).toHaveLength(3));
    expect(sockets[2].address).toBe("ws://e/v1/events?since=2");
    sync.stop();
  });

  it("a daemon with a new pid resets the mark, reloads and reopens the stream from the start", async () => {
    const { client, snapshots } = instantEngine();
    const store = createStore(reduceApp, initialAppState);
    const sockets: FakeSocket[] = [];
    let pid = 100;
    const sync = startSync({
      client,
      store,
      backoff: () => 0,
      engine: async () => ({ pid }),
      connect: (a) => (sockets.push(new FakeSocket(a)), sockets[sockets.length - 1]),
    });
    sockets[0].open();
    for (let i = 1; i <= 7; i++) sockets[0].message({ type: "event", id: i, kind: "session.updated" });
    await sync.idle();
    sockets[0].drop();
    await vi.waitFor(() => expect(sockets).toHaveLength(2));
    // The same daemon again: nothing is forgotten.
    const asked = snapshots();
    sockets[1].open();
    await sync.idle();
    await new Promise((r) => setTimeout(r, 0));
    expect(snapshots()).toBe(asked + 1);
    expect(store.getState().lastEventId).toBe(7);
    expect(sockets).toHaveLength(2);
    // A replaced daemon: the page starts over with it.
    pid = 200;
    sockets[1].drop();
    await vi.waitFor(() => expect(sockets).toHaveLength(3));
    expect(sockets[2].address).toBe("ws://e/v1/events?since=7");
    sockets[2].open();
    await vi.waitFor(() => expect(sockets).toHaveLength(4));
    expect(sockets[2].closedWith).toBe(1000);
    expect(sockets[3].address).toBe("ws://e/v1/events?since=0");
    expect(store.getState()).toMatchObject({ lastEventId: 0, recent: [] });
    await sync.idle();
    expect(store.getState()).toMatchObject({ stale: false, synced: true });
    sockets[3].open();
    sockets[3].message({ type: "event", id: 1, kind: "inbox.changed" });
    expect(store.getState().lastEventId).toBe(1);
    sync.stop();
  });

  it("a failed load sets the error, and the next load clears it", async () => {
    const store = createStore(reduceApp, initialAppState);
    let fail = true;
    const client = new DaemonClient({
      baseUrl: "http://e",
      token: "",
      fetch: async () =>
        fail
          ? new Response(JSON.stringify({ error: { code: "db", message: "database is locked" } }), { status: 500 })
          : new Response("[]", { status: 200 }),
    });
    const sync = startSync({ client, store, connect: (a) => new FakeSocket(a) });
    await sync.refresh();
    expect(store.getState().error).toBe("database is locked");
    fail = false;
    await sync.refresh();
    expect(store.getState().error).toBeNull();
    sync.stop();
  });
});

describe("app update listener", () => {
  const status = (v: string) => ({ version: v, automatic: true, pending: null, updated: null, last_checked: null, checking: false });

  it("an event that arrives before the first read wins over the read", async () => {
    const store = createStore(reduceApp, initialAppState);
    let emit: (s: ReturnType<typeof status>) => void = () => {};
    let answerRead: (s: ReturnType<typeof status>) => void = () => {};
    followAppUpdates(store, {
      watch: async (cb) => ((emit = cb), () => {}),
      status: () => new Promise((r) => (answerRead = r)),
      check: vi.fn(),
      restart: vi.fn(),
      dismiss: vi.fn(),
    });
    await vi.waitFor(() => expect(emit).not.toBe(undefined));
    await Promise.resolve();
    emit(status("from event"));
    answerRead(status("from read"));
    await new Promise((r) => setTimeout(r, 0));
    expect(store.getState().appUpdate?.version).toBe("from event");
  });

  it("stopping before the listener is in place removes it at once", async () => {
    const store = createStore(reduceApp, initialAppState);
    const removed = vi.fn();
    let place: (remove: () => void) => void = () => {};
    const stop = followAppUpdates(store, {
      watch: () => new Promise((r) => (place = r)),
      status: vi.fn(async () => status("x")),
      check: vi.fn(),
      restart: vi.fn(),
      dismiss: vi.fn(),
    });
    stop();
    place(removed);
    await new Promise((r) => setTimeout(r, 0));
    expect(removed).toHaveBeenCalledTimes(1);
    expect(store.getState().appUpdate).toBeNull();
  });
});
