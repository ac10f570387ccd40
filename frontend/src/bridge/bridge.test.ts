import { DaemonClient } from "../engine/client";
import { nativeRelayFetch, nativeRelaySocket, RELAY_BASE_URL } from "./relay";
import { makeNativeServices } from "./services";
import { copyToClipboard, openTerminalView, pasteFromClipboard, terminalStatus } from "./terminal";
import { configureDebugRelay } from "./relayLog";
import { flush, installFakeShell, type FakeShell } from "./testing";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});
afterEach(() => shell.uninstall());

describe("outside the application", () => {
  it("has no relays, no native services and no terminal bridge", async () => {
    shell.uninstall();
    vi.resetModules();
    const bridge = await import("./index");
    expect(bridge.relayFetch).toBeNull();
    expect(bridge.relaySocket).toBeNull();
    expect(bridge.relayClient()).toBeNull();
    for (const name of ["connectEngine", "installCli", "appUpdater", "appUpdates", "releaseBuildUpdater", "readAbout", "setupBridge"] as const) {
      expect(bridge[name]).toBeNull();
    }
  });

  it("inside the application they all exist", async () => {
    vi.resetModules();
    const bridge = await import("./index");
    expect(bridge.relayFetch).toBeTypeOf("function");
    expect(bridge.relayClient()?.baseUrl).toBe(RELAY_BASE_URL);
    expect(bridge.setupBridge).not.toBeNull();
  });
});

describe("request relay", () => {
  const client = () => new DaemonClient({ baseUrl: RELAY_BASE_URL, token: "", fetch: nativeRelayFetch });

  it("relays method, path with query and body, and reads the reply", async () => {
    shell.answer("daemon_request", () => ({ status: 200, body: '{"id":"s9"}' }));
    await expect(client().handover("s 1", { to: "codex" })).resolves.toEqual({ id: "s9" });
    await client().sessions("/r");
    expect(shell.calls.map((c) => c.args)).toEqual([
      { method: "POST", path: "/v1/sessions/s%201/handover", body: '{"to":"codex"}' },
      { method: "GET", path: "/v1/sessions?repo=%2Fr", body: null },
    ]);
  });

  it("an empty reply body resolves with nothing; an empty failing body gives code http and no message", async () => {
    shell.answer("daemon_request", (args) => ({ status: args.method === "GET" ? 200 : 500, body: "" }));
    await expect(client().meta()).resolves.toBeUndefined();
    await expect(client().closeSession("s")).rejects.toMatchObject({ code: "http", message: "", status: 500 });
  });

  it("a failing command becomes an unreachable error with the command's text", async () => {
    shell.answer("daemon_request", () => {
      throw "engine too old: velmora 0.1.0 (needs 0.2)";
    });
    await expect(client().repos()).rejects.toMatchObject({
      code: "unreachable",
      status: 0,
      message: "engine too old: velmora 0.1.0 (needs 0.2)",
    });
  });
});

describe("stream relay", () => {
  function open(path = "ws://x/v1/events?since=4") {
    const socket = nativeRelaySocket(path);
    const seen: string[] = [];
    socket.onopen = () => seen.push("open");
    socket.onmessage = (e) => seen.push(typeof e.data === "string" ? `text ${e.data}` : `bytes ${[...(e.data as Uint8Array)]}`);
    socket.onclose = (e) => seen.push(`close ${e.code}`);
    socket.onerror = () => seen.push("error");
    const call = shell.named("daemon_stream_open")[0];
    return { socket, seen, call };
  }

  it("opens with path and query and passes frames to the handlers", async () => {
    const { seen, call } = open();
    expect(call.args.path).toBe("/v1/events?since=4");
    shell.push(call.args.channel, { kind: "open" });
    shell.push(call.args.channel, { kind: "text", data: '{"type":"resnapshot"}' });
    shell.push(call.args.channel, { kind: "binary", data: "AAEC/w==" });
    shell.push(call.args.channel, { kind: "close", code: 1001 });
    expect(seen).toEqual(["open", 'text {"type":"resnapshot"}', "bytes 0,1,2,255", "close 1001"]);
  });

  it("drops the first send whatever it holds and forwards later ones, in order, once the id is known", async () => {
    const { socket, call } = open();
    socket.send("not a token at all");
    socket.send("second");
    socket.send("third");
    await flush();
    expect(shell.named("daemon_stream_send")).toHaveLength(0);
    call.resolve(7);
    await flush();
    expect(shell.named("daemon_stream_send").map((c) => c.args)).toEqual([{ id: 7, data: "second" }]);
    shell.named("daemon_stream_send")[0].reject("gone");
    await flush();
    expect(shell.named("daemon_stream_send").map((c) => c.args)).toEqual([
      { id: 7, data: "second" },
      { id: 7, data: "third" },
    ]);
  });

  it("a close before the open answered is sent once the id is known, and only once", async () => {
    shell.answer("daemon_stream_close", () => null);
    const { socket, call } = open();
    socket.close(1000);
    socket.close(1000);
    socket.send("token");
    socket.send("after close");
    await flush();
    expect(shell.named("daemon_stream_close")).toHaveLength(0);
    call.resolve(3);
    await flush();
    expect(shell.named("daemon_stream_close").map((c) => c.args)).toEqual([{ id: 3 }]);
    expect(shell.named("daemon_stream_send")).toHaveLength(0);
  });

  it("a failing open reports an error and close code 1006, and later sends do nothing", async () => {
    const { socket, seen, call } = open();
    call.reject("engine starting: not yet");
    await flush();
    expect(seen).toEqual(["error", "close 1006"]);
    socket.send("a");
    socket.send("b");
    socket.close();
    await flush();
    expect(shell.calls.map((c) => c.command)).toEqual(["daemon_stream_open"]);
  });
});

describe("terminal views", () => {
  const callbacks = () => {
    const seen: string[] = [];
    return {
      seen,
      cb: {
        onData: (b: Uint8Array) => seen.push(`data ${new TextDecoder().decode(b)}`),
        onExit: (c: number) => seen.push(`exit ${c}`),
        onError: (m: string) => seen.push(`error ${m}`),
        onCrop: (c: { cols: number; left: number; width: number | null }) => seen.push(`crop ${c.cols}/${c.left}/${c.width}`),
      },
    };
  };

  it("queues writes, resizes and focus behind the id and the open message, in call order", async () => {
    shell.answer("pty_view_write", () => null);
    shell.answer("pty_view_focus", () => null);
    const { seen, cb } = callbacks();
    const view = openTerminalView({ server: null, target: "a:1" }, { cols: 80, rows: 24 }, cb);
    const opening = shell.named("pty_view_open")[0];
    expect(opening.args).toMatchObject({ server: null, target: "a:1", cols: 80, rows: 24 });
    view.write("ls\r");
    view.resize(100, 30);
    view.write("pwd\r");
    view.focus();
    opening.resolve(5);
    await flush();
    expect(shell.calls.length).toBe(1);
    shell.push(opening.args.channel, { kind: "open" });
    shell.push(opening.args.channel, { kind: "data", data: btoa("hello") });
    shell.push(opening.args.channel, { kind: "crop", cols: 31, left: 0, width: null });
    await flush();
    // the resize fails; the write behind it is still made
    shell.named("pty_view_resize")[0].reject("the terminal refused the size");
    await flush();
    expect(shell.calls.slice(1).map((c) => [c.command, c.args])).toEqual([
      ["pty_view_write", { id: 5, data: "ls\r" }],
      ["pty_view_resize", { id: 5, cols: 100, rows: 30 }],
      ["pty_view_write", { id: 5, data: "pwd\r" }],
      ["pty_view_focus", { id: 5 }],
    ]);
    expect(seen).toEqual(["data hello", "crop 31/0/null"]);
  });

  it("closed before its open message: closes as soon as the id comes, and nothing reaches the callbacks", async () => {
    const { seen, cb } = callbacks();
    const view = openTerminalView({ server: "srv", target: "a:1" }, { cols: 80, rows: 24 }, cb);
    view.write("x");
    view.close();
    view.close();
    const opening = shell.named("pty_view_open")[0];
    opening.resolve(9);
    await flush();
    shell.push(opening.args.channel, { kind: "open" });
    shell.push(opening.args.channel, { kind: "data", data: btoa("late") });
    shell.push(opening.args.channel, { kind: "exit", code: 0 });
    await flush();
    expect(shell.calls.slice(1).map((c) => [c.command, c.args])).toEqual([["pty_view_close", { id: 9 }]]);
    expect(seen).toEqual([]);
  });

  it("a failing open reports its text and nothing is closed", async () => {
    const { seen, cb } = callbacks();
    const view = openTerminalView({ server: null, target: "bad" }, { cols: 80, rows: 24 }, cb);
    shell.named("pty_view_open")[0].reject("not a tmux target: bad");
    await flush();
    view.write("x");
    view.close();
    await flush();
    expect(seen).toEqual(["error not a tmux target: bad"]);
    expect(shell.calls.map((c) => c.command)).toEqual(["pty_view_open"]);
  });

  it("errors are relayed to the debug log when the relay is on", async () => {
    shell.answer("daemon_request", () => ({ status: 200, body: "" }));
    const client = new DaemonClient({ baseUrl: RELAY_BASE_URL, token: "", fetch: nativeRelayFetch });
    configureDebugRelay(client, { staff: true, enabled: true });
    const { cb } = callbacks();
    openTerminalView({ server: "s", target: "t" }, { cols: 1, rows: 1 }, cb);
    const opening = shell.named("pty_view_open")[0];
    opening.resolve(1);
    await flush();
    shell.push(opening.args.channel, { kind: "error", message: "tmux couldn't make the view: x" });
    await flush();
    configureDebugRelay(client, { staff: true, enabled: false });
    expect(JSON.parse(shell.named("daemon_request")[0].args.body as string)).toEqual({
      source: "pty_view",
      level: "error",
      message: "tmux couldn't make the view: x",
      detail: { server: "s", target: "t" },
    });
  });

  it("a paste from an unusable clipboard is the empty text; a failed copy fails; status failures are unusable", async () => {
    shell.answer("pty_view_paste", () => {
      throw "the clipboard holds no text";
    });
    await expect(pasteFromClipboard()).resolves.toBe("");
    shell.answer("pty_view_copy", () => {
      throw "not copied: too big";
    });
    await expect(copyToClipboard("x")).rejects.toThrow("not copied: too big");
    shell.answer("pty_view_status", () => {
      throw "worker failed";
    });
    await expect(terminalStatus()).resolves.toEqual({ kind: "unusable", message: "worker failed" });
  });
});

describe("native services", () => {
  it("setup attach decodes output, reports the exit, and close only stops the callbacks", async () => {
    const services = makeNativeServices();
    const seen: string[] = [];
    const handle = services.setupBridge.attach({
      onData: (b) => seen.push(new TextDecoder().decode(b)),
      onExit: (c) => seen.push(`exit ${c}`),
      onError: (m) => seen.push(`error ${m}`),
    });
    const call = shell.named("setup_install_attach")[0];
    shell.push(call.args.channel, { kind: "data", data: btoa("installing uv") });
    shell.push(call.args.channel, { kind: "exit", code: 0 });
    handle.close();
    shell.push(call.args.channel, { kind: "data", data: btoa("more") });
    expect(seen).toEqual(["installing uv", "exit 0"]);
    expect(shell.calls.map((c) => c.command)).toEqual(["setup_install_attach"]);
  });

  it("progress commands pass a channel as onProgress with the extra fields", async () => {
    const services = makeNativeServices();
    const progress: unknown[] = [];
    const done = services.releaseBuildUpdater.returnToStable((p) => progress.push(p), "0.2.6");
    const call = shell.named("app_return_to_stable")[0];
    expect(call.args.version).toBe("0.2.6");
    shell.push(call.args.onProgress, { kind: "found", version: "0.2.6" });
    call.resolve("0.2.6");
    await expect(done).resolves.toBe("0.2.6");
    expect(progress).toEqual([{ kind: "found", version: "0.2.6" }]);
  });
});
