// A labelled picker over a searchable list of choices, for members and roles: lists that grow past
// what fits in a menu, and whose details (emails, permissions) are worth searching.

import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { matches, type Choice } from "./model";

export interface ChoicePickerProps {
  label: string;
  choices: readonly Choice[];
  chosen: readonly string[];
  onChoose: (id: string) => void;
  disabled?: boolean;
}

export function ChoicePicker({ label, choices, chosen, onChoose, disabled = false }: ChoicePickerProps) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const root = useRef<HTMLDivElement>(null);
  const summary = useRef<HTMLElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const labelId = useId();
  const lower = label.toLowerCase();
  const shown = open && !disabled;

  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) summary.current?.focus();
  };

  useEffect(() => {
    if (!shown) return;
    field.current?.focus();
    const outside = (e: PointerEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("pointerdown", outside);
    return () => document.removeEventListener("pointerdown", outside);
  }, [shown]);

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || !shown) return;
    e.preventDefault();
    e.stopPropagation();
    close(true);
  };

  const names = choices.filter((c) => chosen.includes(c.id)).map((c) => c.label);
  const found = choices.filter((c) => matches(c, search));

  return (
    <div className="choice-picker" ref={root} onKeyDown={onKeyDown}>
      <span className="choice-label" id={labelId}>
        {label}
      </span>
      <details open={shown}>
        <summary
          ref={summary}
          aria-labelledby={`${labelId} ${labelId}-summary`}
          aria-disabled={disabled || undefined}
          onClick={(e) => {
            e.preventDefault();
            if (disabled) return;
            if (!open) setSearch("");
            setOpen(!open);
          }}
        >
          <span id={`${labelId}-summary`}>{names.length > 0 ? names.join(", ") : `Choose ${lower}`}</span>
        </summary>
        {shown && (
          <div className="choice-pop">
            <input
              ref={field}
              className="input-underline"
              type="search"
              aria-label={`Search ${lower}`}
              autoComplete="off"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            <div className="choice-list" role="group" aria-label={`Available ${lower}`}>
              {found.length === 0 ? (
                <p className="note-small">No matches.</p>
              ) : (
                found.map((c) => (
                  <button
                    key={c.id}
                    type="button"
                    className="choice"
                    aria-pressed={chosen.includes(c.id)}
                    onClick={() => {
                      onChoose(c.id);
                      close(true);
                    }}
                  >
                    <span className="choice-name">{c.label}</span>
                    {c.detail && <small className="choice-detail">{c.detail}</small>}
                  </button>
                ))
              )}
            </div>
          </div>
        )}
      </details>
    </div>
  );
}
