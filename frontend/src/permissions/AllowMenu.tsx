import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";

export interface AllowMenuItem {
  title: string;
  hint: string;
  disabled?: boolean;
  /** Leaves the menu open after the choice (the entry opens more controls inside it). */
  keepOpen?: boolean;
  onSelect: () => void;
}

export interface AllowMenuProps {
  label: string;
  /** The primary button's own decision; without one the primary button opens the menu too. */
  onPrimary?: (() => void) | null;
  items: AllowMenuItem[];
  disabled?: boolean;
  /** More controls under the entries; `close` shuts the menu after they act. */
  footer?: (close: () => void) => ReactNode;
}

/** The split "Allow" button: a primary decision and, beside it, a menu of the other ways to allow. */
export function AllowMenu({ label, onPrimary, items, disabled, footer }: AllowMenuProps) {
  const [open, setOpen] = useState(false);
  const menuId = useId();
  const menu = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  const popup = useRef<HTMLDivElement>(null);
  const close = () => setOpen(false);

  // The menu opens under the buttons and is moved sideways, when needed, to stay inside its card: the
  // screen around it scrolls and would cut off whatever sticks out.
  useLayoutEffect(() => {
    const pop = popup.current;
    if (!open || !pop) return;
    const place = () => {
      pop.style.left = "0px";
      const box = (pop.parentElement?.closest("article") ?? document.documentElement).getBoundingClientRect();
      const at = pop.getBoundingClientRect();
      let shift = 0;
      if (at.right > box.right - 8) shift = box.right - 8 - at.right;
      if (at.left + shift < box.left + 8) shift = box.left + 8 - at.left;
      pop.style.left = `${shift}px`;
    };
    place();
    window.addEventListener("resize", place);
    return () => window.removeEventListener("resize", place);
  }, [open]);

  useEffect(() => {
    if (open) menu.current?.querySelector<HTMLElement>("[role=menuitem]:not(:disabled)")?.focus();
  }, [open]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape" && open) {
      e.stopPropagation();
      setOpen(false);
      toggle.current?.focus();
      return;
    }
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const entries = [...(menu.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not(:disabled)") ?? [])];
    if (entries.length === 0) return;
    e.preventDefault();
    const at = entries.indexOf(document.activeElement as HTMLElement);
    const step = e.key === "ArrowDown" ? 1 : -1;
    entries[(at + step + entries.length) % entries.length].focus();
  };

  return (
    <div className="allow-menu" onKeyDown={onKeyDown}>
      <div className="allow-split">
        <button
          type="button"
          className="btn-primary allow-primary"
          disabled={disabled}
          aria-haspopup={onPrimary ? undefined : "menu"}
          aria-expanded={onPrimary ? undefined : open}
          onClick={() => (onPrimary ? onPrimary() : setOpen((o) => !o))}
        >
          {label}
        </button>
        <button
          ref={toggle}
          type="button"
          className="btn-primary allow-more"
          aria-label="More ways to allow"
          aria-haspopup="menu"
          aria-expanded={open}
          aria-controls={open ? menuId : undefined}
          disabled={disabled}
          onClick={() => setOpen((o) => !o)}
        >
          ▾
        </button>
      </div>
      {open && (
        <div ref={popup} className="allow-popup" id={menuId}>
          <div ref={menu} role="menu" aria-label="Allow" className="allow-entries">
            {items.map((item) => (
              <button
                key={item.title}
                type="button"
                role="menuitem"
                className="menu-entry allow-entry"
                disabled={disabled || item.disabled}
                onClick={() => {
                  if (!item.keepOpen) setOpen(false);
                  item.onSelect();
                }}
              >
                <span className="allow-entry-title">{item.title}</span>
                <span className="allow-entry-hint">{item.hint}</span>
              </button>
            ))}
          </div>
          {footer?.(close)}
        </div>
      )}
    </div>
  );
}
