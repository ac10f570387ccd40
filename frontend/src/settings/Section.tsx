// The settings screen's section frame and rows, shared by every area that fills a section.

import type { ReactNode } from "react";
import "./settings.css";

export interface SettingsSectionProps {
  id: string;
  title: ReactNode;
  blurb?: ReactNode;
  actions?: ReactNode;
  staff?: boolean;
  children?: ReactNode;
}

export function SettingsSection({ id, title, blurb, actions, staff, children }: SettingsSectionProps) {
  return (
    <section id={id} className="settings-section" aria-labelledby={`${id}-title`}>
      <header className="settings-section-head">
        <div className="settings-section-titles">
          <h2 id={`${id}-title`} className="settings-section-title">
            {title}
            {staff && <span className="settings-pill">STAFF</span>}
          </h2>
          {blurb !== undefined && blurb !== null && <p className="settings-section-blurb">{blurb}</p>}
        </div>
        {actions !== undefined && actions !== null && <div className="settings-section-actions">{actions}</div>}
      </header>
      <div className={staff ? "settings-card staff" : "settings-card"}>{children}</div>
    </section>
  );
}

export interface SettingsRowProps {
  label: ReactNode;
  /** The id of the row's control, so that the label names it. */
  controlId?: string;
  badges?: ReactNode;
  help?: ReactNode;
  wide?: boolean;
  children?: ReactNode;
}

export function SettingsRow({ label, controlId, badges, help, wide, children }: SettingsRowProps) {
  return (
    <div className={wide ? "settings-row wide" : "settings-row"}>
      <div className="settings-row-text">
        <div className="settings-row-label">
          {controlId ? <label htmlFor={controlId}>{label}</label> : <span>{label}</span>}
          {badges}
        </div>
        {help !== undefined && help !== null && help !== false && <div className="settings-row-help">{help}</div>}
      </div>
      {children !== undefined && children !== null && <div className="settings-row-controls">{children}</div>}
    </div>
  );
}

/** A toggle that opens a list: its label and count while closed, "Less" while open. */
export function ListToggle({ label, count, open, onToggle }: { label: string; count: number; open: boolean; onToggle: () => void }) {
  return (
    <button type="button" className="btn-quiet settings-toggle" aria-expanded={open} onClick={onToggle}>
      {open ? "Less ▴" : `${label} (${count}) ▾`}
    </button>
  );
}

export function EditedBadge() {
  return <span className="settings-badge">edited</span>;
}
