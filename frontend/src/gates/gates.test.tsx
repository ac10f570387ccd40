import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { Detection, SetupAttachCallbacks, SetupBridge } from "../bridge";
import { EngineGate, NOTE_AFTER_MS } from "./EngineGate";
import { FirstRunScreen, TOO_OLD_REASON } from "./FirstRunScreen";
import { connectingEarly, installAdds } from "./setup";
import { StartingScreen } from "../onboarding/StartingScreen";

/** A set-up service whose answers the test hands out one at a time. */
function fakeSetup(connect: () => Promise<unknown>, velmoraAt: string | null = null) {
  const attached: SetupAttachCallbacks[] = [];
  const calls: string[] = [];
  let installResult: () => Promise<void> = () => Promise.resolve();
  const setup: SetupBridge = {
    detect: () => {
      calls.push("detect");
      const velmora = { name: "velmora", required: true, path: velmoraAt, version: null };
      return Promise.resolve({ os: "linux", tools: [velmora], homebrew: null, claude_signin: null });
    },
    connect: () => {
      calls.push("connect");
      return connect() as ReturnType<SetupBridge["connect"]>;
    },
    install: () => {
      calls.push("install");
      return installResult();
    },
    attach: (cb) => {
      attached.push(cb);
      return { close: () => calls.push("detach") };
    },
  };
  return { setup, attached, calls, failInstall: (e: string) => (installResult = () => Promise.reject(e)) };
}

const bytes = (s: string) => new TextEncoder().encode(s);
const flush = () => act(async () => {});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("engine gate", () => {
  it("keeps the starting screen while the engine is starting, retrying every 250 ms, then shows the application", async () => {
    vi.useFakeTimers();
    let attempts = 0;
    const { setup } = fakeSetup(() => (++attempts < 4 ? Promise.reject("engine starting: daemon pid 12") : Promise.resolve({})));
    render(<EngineGate setup={setup}>{() => <p>the application</p>}</EngineGate>);
    await flush();
    expect(attempts).toBe(1);
    for (const expected of [2, 3]) {
      await act(async () => void vi.advanceTimersByTime(249));
      expect(attempts).toBe(expected - 1);
      await act(async () => void vi.advanceTimersByTime(1));
      expect(attempts).toBe(expected);
      expect(screen.getByRole("status").textContent).toBe("Starting velmora…");
      expect(screen.queryByText("the application")).toBeNull();
    }
    await act(async () => void vi.advanceTimersByTime(250));
    expect(attempts).toBe(4);
    expect(screen.getByText("the application")).toBeTruthy();
  });

  it("shows the first-run screen with the reason when the engine cannot be started, and the app once it starts there", async () => {
    let ok = false;
    const { setup } = fakeSetup(() => (ok ? Promise.resolve({}) : Promise.reject("engine conflict: another velmora runs at /tmp/x")));
    render(<EngineGate setup={setup}>{() => <p>the application</p>}</EngineGate>);
    await flush();
    expect(screen.getByTestId("first-run-reason").textContent).toBe("engine conflict: another velmora runs at /tmp/x");
    ok = true;
    fireEvent.click(screen.getByRole("button", { name: "Try starting it again" }));
    await flush();
    expect(screen.getByText("the application")).toBeTruthy();
  });

  it("stops retrying once unmounted", async () => {
    vi.useFakeTimers();
    let attempts = 0;
    const { setup } = fakeSetup(() => (++attempts, Promise.reject("engine starting: still")));
    const { unmount } = render(<EngineGate setup={setup}>{() => null}</EngineGate>);
    await flush();
    unmount();
    // the wait already under way ends in one more attempt; nothing follows it
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(attempts).toBe(2);
  });
});

describe("first-run screen", () => {
  const renderScreen = (setup: SetupBridge, reason = "engine not found", onReady = () => {}) =>
    render(<FirstRunScreen setup={setup} reason={reason} onReady={onReady} />);

  it("words an out-of-date engine for the user and shows other reasons unchanged", async () => {
    const { setup } = fakeSetup(() => Promise.reject("x"));
    renderScreen(setup, "engine too old: velmora 0.1.4 (needs 0.2)");
    await flush();
    expect(screen.getByTestId("first-run-reason").textContent).toBe(TOO_OLD_REASON);
  });

  it("shows the install's output and starts the engine when it exits with 0", async () => {
    const onReady = vi.fn();
    const fake = fakeSetup(() => Promise.resolve({}));
    renderScreen(fake.setup, "engine not found", onReady);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Install velmora's engine" }));
    await flush();
    const out = fake.attached[0];
    act(() => out.onData(bytes("\x1b[1mdownloading uv\x1b[0m\r\n  \r\ninstalled")));
    act(() => out.onData(bytes(" velmora\r\n")));
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual(["downloading uv", "installed velmora"]);
    await act(async () => out.onExit(0));
    expect(onReady).toHaveBeenCalledTimes(1);
    expect(fake.calls.filter((c) => c === "connect")).toHaveLength(1);
  });

  it("reports a failed install with its exit code and lets it be retried; old output is then ignored", async () => {
    const fake = fakeSetup(() => Promise.reject("x"));
    renderScreen(fake.setup);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Install velmora's engine" }));
    await flush();
    const first = fake.attached[0];
    act(() => first.onData(bytes("step one\n")));
    act(() => first.onExit(2));
    act(() => first.onExit(0));
    expect(screen.getByRole("alert").textContent).toContain("It stopped (exit 2); its last lines are above.");
    expect(fake.calls).not.toContain("connect");

    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await flush();
    expect(fake.calls).toContain("detach");
    act(() => first.onData(bytes("late output of the first run\n")));
    act(() => fake.attached[1].onData(bytes("second run\n")));
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual(["second run"]);
    expect(screen.getByTestId("engine-install").dataset.status).toBe("running");
  });

  it("says so when the install does not start", async () => {
    const fake = fakeSetup(() => Promise.reject("x"));
    fake.failInstall("an install is already running");
    renderScreen(fake.setup);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Install velmora's engine" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("Install failed. The install didn't start: an install is already running.");
  });

  it("shows output whose characters are split between messages whole", async () => {
    const fake = fakeSetup(() => Promise.resolve({}));
    renderScreen(fake.setup);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Install velmora's engine" }));
    await flush();
    const all = bytes("installed ✓ café\n");
    const at = all.indexOf(0xe2) + 1; // inside the three bytes of the check mark
    act(() => fake.attached[0].onData(all.slice(0, at)));
    act(() => fake.attached[0].onData(all.slice(at)));
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toEqual(["installed ✓ café"]);
  });

  it("shows back-quoted names of an error as code, in a whole sentence", async () => {
    const fake = fakeSetup(() => Promise.reject("velmora isn't installed: no `velmora` on PATH"));
    renderScreen(fake.setup);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Try starting it again" }));
    await flush();
    const alert = screen.getByRole("alert");
    expect(alert.textContent).toBe("The engine didn't start: velmora isn't installed: no velmora on PATH.");
    expect([...alert.querySelectorAll("code")].map((c) => c.textContent)).toEqual(["velmora"]);
  });

  it("reports a failed start and detects again", async () => {
    const fake = fakeSetup(() => Promise.reject("the daemon exited before it answered (see `~/.velmora/daemon.log`)"));
    renderScreen(fake.setup);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "Try starting it again" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toBe("The engine didn't start: the daemon exited before it answered.");
    expect(fake.calls.filter((c) => c === "detect").length).toBeGreaterThanOrEqual(2);
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
  });
});

describe("the starting screen's note", () => {
  it.each([
    [null, "The engine runs inside the app, from its own folder. Nothing is added to your PATH or anywhere else on your computer."],
    [
      "/home/u/.local/bin/velmora",
      "The engine is the velmora installed on this computer, at /home/u/.local/bin/velmora. Nothing is added to your PATH or anywhere else on your computer.",
    ],
  ])("says where an engine found at %j comes from once the wait goes on", async (at, note) => {
    vi.useFakeTimers();
    const { setup, calls } = fakeSetup(() => new Promise(() => {}), at);
    render(<EngineGate setup={setup}>{() => <p>the application</p>}</EngineGate>);
    await act(async () => void vi.advanceTimersByTime(NOTE_AFTER_MS - 1));
    expect(calls).not.toContain("detect");
    expect(document.querySelector(".starting-note")?.textContent).toBe("Nothing is added to your PATH or anywhere else on your computer.");
    await act(async () => void vi.advanceTimersByTime(1));
    expect(document.querySelector(".starting-note")?.textContent).toBe(note);
  });

  // a detection runs several programs; the first-run screen makes its own
  it.each([
    ["reaches the engine at once", () => Promise.resolve({}), 0],
    ["cannot start the engine", () => Promise.reject("engine not found"), 1],
  ])("detects nothing for the note when the gate %s", async (_, connect, detections) => {
    vi.useFakeTimers();
    const { setup, calls } = fakeSetup(connect);
    render(<EngineGate setup={setup}>{() => <p>the application</p>}</EngineGate>);
    await flush();
    await act(async () => void vi.advanceTimersByTime(NOTE_AFTER_MS * 4));
    expect(calls.filter((c) => c === "detect")).toHaveLength(detections);
  });

  it("claims nothing about the engine's place while it is not known", () => {
    render(<StartingScreen error="database is locked" onRetry={() => {}} />);
    expect(document.querySelector(".starting-note")?.textContent).toBe("Nothing is added to your PATH or anywhere else on your computer.");
  });
});

describe("a connect started before the gate mounts", () => {
  it("is asked once, its answer goes to the gate's first connect, and later connects ask again", async () => {
    const answers = ["engine starting: daemon pid 12", "engine starting: still", null];
    const fake = fakeSetup(() => {
      const a = answers.shift();
      return a ? Promise.reject(a) : Promise.resolve({});
    });
    vi.useFakeTimers();
    const setup = connectingEarly(fake.setup);
    expect(fake.calls).toEqual(["connect"]);
    render(<EngineGate setup={setup}>{() => <p>the application</p>}</EngineGate>);
    await flush();
    expect(fake.calls).toEqual(["connect"]);
    await act(async () => void vi.advanceTimersByTime(250));
    await act(async () => void vi.advanceTimersByTime(250));
    expect(fake.calls.filter((c) => c === "connect")).toHaveLength(3);
    expect(screen.getByText("the application")).toBeTruthy();
  });

  // Vitest fails the run on a rejection that nothing handled while the gate was not there yet
  it("brings its failure to the gate, which shows the first-run screen with it", async () => {
    const setup = connectingEarly(fakeSetup(() => Promise.reject("engine not found")).setup);
    await new Promise((r) => setTimeout(r, 0));
    render(<EngineGate setup={setup}>{() => <p>the application</p>}</EngineGate>);
    await flush();
    expect(screen.getByTestId("first-run-reason").textContent).toBe("engine not found");
  });
});

describe("what an install adds", () => {
  const tool = (name: string, found: boolean) => ({ name, required: true, path: found ? `/bin/${name}` : null, version: null });
  const detection = (uv: boolean, tmux: boolean, brew: boolean): Detection => ({
    os: "linux",
    tools: [tool("uv", uv), tool("tmux", tmux), tool("velmora", false)],
    homebrew: brew ? "/home/linuxbrew/.linuxbrew/bin/brew" : null,
    claude_signin: null,
  });
  it.each([
    [null, "uv, velmora"],
    [detection(true, true, true), "velmora"],
    [detection(false, false, true), "uv, velmora, tmux (with Homebrew)"],
    [detection(false, false, false), "uv, velmora"],
    [detection(true, false, true), "velmora, tmux (with Homebrew)"],
  ])("%o adds %s", (d, adds) => {
    expect(installAdds(d)).toBe(adds);
  });
});
