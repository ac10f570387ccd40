import { act, cleanup, render, screen } from "@testing-library/react";
import { createRoot } from "react-dom/client";
import { Component, useEffect, useState, type ReactNode } from "react";
import { lazySlot } from "./lazy";

afterEach(cleanup);

/** A screen that counts its mounts and keeps a number of its own, to tell a remount from a redraw. */
function counted() {
  const seen = { mounts: 0 };
  function Screen({ label }: { label: string }) {
    const [own] = useState(() => seen.mounts + 1);
    useEffect(() => {
      seen.mounts++;
    }, []);
    return (
      <p>
        {label} {own}
      </p>
    );
  }
  return { seen, Screen };
}

describe("a lazy slot", () => {
  it("draws code that is already here in its first render, without the fallback", async () => {
    const { Screen } = counted();
    const Slot = lazySlot(() => Promise.resolve(Screen), <p>loading</p>);
    await Slot.preload();
    const { container } = render(<Slot label="inbox" />);
    // no await: the first commit already holds the screen
    expect(container.textContent).toBe("inbox 1");
  });

  it("shows the fallback until the code arrives, then keeps the same screen through later redraws", async () => {
    const { seen, Screen } = counted();
    let arrive: (c: typeof Screen) => void = () => {};
    const Slot = lazySlot(() => new Promise<typeof Screen>((r) => (arrive = r)), <p>loading</p>);
    const { rerender } = render(<Slot label="a" />);
    expect(screen.getByText("loading")).toBeTruthy();
    await act(async () => arrive(Screen));
    expect(await screen.findByText("a 1")).toBeTruthy();
    rerender(<Slot label="b" />);
    expect(screen.getByText("b 1")).toBeTruthy();
    expect(seen.mounts).toBe(1);
    // a slot mounted now, with the code here, draws at once
    render(<Slot label="c" />);
    expect(screen.getByText("c 2")).toBeTruthy();
  });

  it("draws the screen as soon as its code arrives, without holding the fallback up", async () => {
    // Outside act and with setTimeout held, as in the window: React holds a fallback that a suspended
    // boundary showed for a while through a timer, which here never fires.
    const actEnvironment = (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT;
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const host = document.createElement("div");
    const root = createRoot(host);
    // React's own work runs on setImmediate here; a bounded number of turns, not a time, decides
    const { setImmediate } = globalThis as unknown as { setImmediate: (f: () => void) => void };
    const turns = async (until: () => boolean) => {
      for (let i = 0; i < 200 && !until(); i++) await new Promise<void>((r) => setImmediate(r));
      return until();
    };
    try {
      const { Screen } = counted();
      let arrive: ((c: typeof Screen) => void) | null = null;
      const Slot = lazySlot(() => new Promise<typeof Screen>((r) => (arrive = r)), <p>loading</p>);
      root.render(<Slot label="session" />);
      expect(await turns(() => host.textContent === "loading" && arrive !== null), host.textContent ?? "").toBe(true);
      arrive!(Screen);
      expect(await turns(() => host.textContent === "session 1"), host.textContent ?? "").toBe(true);
    } finally {
      root.unmount();
      vi.useRealTimers();
      (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = actEnvironment;
    }
  });

  it("hands code that cannot be fetched to the error boundary around it", async () => {
    class Boundary extends Component<{ children: ReactNode }, { error: string | null }> {
      state = { error: null as string | null };
      static getDerivedStateFromError(e: unknown) {
        return { error: e instanceof Error ? e.message : String(e) };
      }
      render() {
        return this.state.error ? <p>failed: {this.state.error}</p> : this.props.children;
      }
    }
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    let fail: (e: Error) => void = () => {};
    const Slot = lazySlot<{ label: string }>(() => new Promise((_, reject) => (fail = reject)), <p>loading</p>);
    render(
      <Boundary>
        <Slot label="x" />
      </Boundary>,
    );
    await act(async () => fail(new Error("chunk gone")));
    expect(screen.getByText("failed: chunk gone")).toBeTruthy();
    quiet.mockRestore();
  });

  it("fetches the code once however often it is asked for", async () => {
    const { Screen } = counted();
    const load = vi.fn(() => Promise.resolve(Screen));
    const Slot = lazySlot(load);
    await Promise.all([Slot.preload(), Slot.preload()]);
    render(<Slot label="x" />);
    expect(load).toHaveBeenCalledTimes(1);
  });
});
