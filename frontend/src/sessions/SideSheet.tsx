import { useEffect, useRef, type KeyboardEvent, type ReactNode } from "react";
import "./sessions.css";

export interface SideSheetProps {
  label: string;
  title: ReactNode;
  subtitle?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  onClose: () => void;
  onKey?: (event: KeyboardEvent<HTMLDivElement>) => void;
  wide?: boolean;
  fixed?: boolean;
}

/** A modal panel that slides in at the right edge of its container, or of the window when fixed. */
export function SideSheet(props: SideSheetProps) {
  const { label, title, subtitle, children, footer, onClose, onKey, wide, fixed } = props;
  const panel = useRef<HTMLDivElement>(null);
  useEffect(() => {
    panel.current?.focus();
  }, []);
  return (
    <div className={fixed ? "side-sheet-layer fixed" : "side-sheet-layer"}>
      <div className="side-sheet-backdrop" onClick={onClose} />
      <div
        ref={panel}
        className={wide ? "side-sheet wide" : "side-sheet"}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            onClose();
          } else onKey?.(e);
        }}
      >
        <header className="side-sheet-head">
          <div className="side-sheet-titles">
            <h2 className="side-sheet-title">{title}</h2>
            {subtitle && <p className="side-sheet-subtitle">{subtitle}</p>}
          </div>
          <button type="button" className="btn-quiet side-sheet-close" aria-label="Close sheet" title="Close (Esc)" onClick={onClose}>
            ✕
          </button>
        </header>
        <div className="side-sheet-body">{children}</div>
        {footer && <footer className="side-sheet-foot">{footer}</footer>}
      </div>
    </div>
  );
}
