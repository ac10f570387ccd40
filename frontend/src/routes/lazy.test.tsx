import { act, cleanup, render, screen } from "@testing-library/react";
import { useEffect, useState } from "react";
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

  it("fetches the code once however often it is asked for", async () => {
    const { Screen } = counted();
    const load = vi.fn(() => Promise.resolve(Screen));
    const Slot = lazySlot(load);
    await Promise.all([Slot.preload(), Slot.preload()]);
    render(<Slot label="x" />);
    expect(load).toHaveBeenCalledTimes(1);
  });
});
