import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { SideSheet } from "./SideSheet";

afterEach(cleanup);

describe("side sheet", () => {
  function open(extra: { onKey?: (key: string) => void } = {}) {
    const onClose = vi.fn();
    render(
      <div>
        <SideSheet label="Review" title="Review the work" subtitle="3 files" onClose={onClose} onKey={(e) => extra.onKey?.(e.key)} footer={<button type="button">Merge</button>}>
          <p>body</p>
        </SideSheet>
      </div>,
    );
    return { onClose, dialog: screen.getByRole("dialog", { name: "Review" }) };
  }

  it("is a focused modal dialog with its title, body, footer and a named close button", () => {
    const { dialog, onClose } = open();
    expect(dialog).toHaveProperty("ariaModal", "true");
    expect(document.activeElement).toBe(dialog);
    expect(screen.getByText("Review the work")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Merge" })).toBeTruthy();
    const close = screen.getByRole("button", { name: "Close sheet" });
    expect(close.getAttribute("title")).toBe("Close (Esc)");
    fireEvent.click(close);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("Escape closes with its default prevented and every other key goes to onKey", () => {
    const keys: string[] = [];
    const { dialog, onClose } = open({ onKey: (k) => keys.push(k) });
    const escape = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    dialog.dispatchEvent(escape);
    expect(escape.defaultPrevented).toBe(true);
    fireEvent.keyDown(dialog, { key: "j" });
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(keys).toEqual(["j"]);
  });

  it("a click on the backdrop closes, a click inside does not", () => {
    const { dialog, onClose } = open();
    fireEvent.click(screen.getByText("body"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(dialog.previousElementSibling!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
