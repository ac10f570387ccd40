import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import type { RepoRecord } from "../engine";

export interface RepoComboboxProps {
  repos: RepoRecord[];
  value: string | null;
  onChange: (root: string) => void;
}

export function matchRepos(repos: readonly RepoRecord[], query: string): RepoRecord[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...repos];
  return repos.filter((r) => r.name.toLowerCase().includes(q) || r.repo_root.toLowerCase().includes(q));
}

/** A searchable repository field: type to filter by name or folder, arrows and Enter to pick. */
export function RepoCombobox({ repos, value, onChange }: RepoComboboxProps) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const id = useId();
  const shown = open ? matchRepos(repos, query) : [];
  const selected = repos.find((r) => r.repo_root === value) ?? null;

  const openList = () => {
    setQuery("");
    setActive(0);
    setOpen(true);
  };
  const pick = (repo: RepoRecord | undefined) => {
    if (!repo) return;
    onChange(repo.repo_root);
    setOpen(false);
  };

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  useEffect(() => {
    list.current?.querySelector<HTMLElement>(`[data-index="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [active, open]);

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") {
      if (open) {
        e.preventDefault();
        e.stopPropagation();
        e.nativeEvent.stopImmediatePropagation();
      }
      setOpen(false);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (!open) {
        openList();
        return;
      }
      const n = shown.length;
      if (n === 0) return;
      setActive((a) => (e.key === "ArrowDown" ? (a + 1) % n : (a - 1 + n) % n));
    } else if (e.key === "Enter" && open) {
      e.preventDefault();
      pick(shown[active]);
    }
  };

  return (
    <div
      className="repo-combobox"
      ref={box}
      onBlur={(e) => {
        if (!box.current?.contains(e.relatedTarget as Node | null)) setOpen(false);
      }}
    >
      <input
        className="input-underline repo-combobox-input"
        role="combobox"
        aria-label="Repo"
        aria-expanded={open}
        aria-controls={`${id}-list`}
        aria-autocomplete="list"
        aria-activedescendant={open && shown.length > 0 ? `${id}-${active}` : undefined}
        placeholder="Search projects…"
        value={open ? query : (selected?.name ?? "")}
        onFocus={() => !open && openList()}
        onClick={() => !open && openList()}
        onChange={(e) => {
          setQuery(e.target.value);
          setActive(0);
          setOpen(true);
        }}
        onKeyDown={onKey}
      />
      {open && (
        <ul className="repo-combobox-list card" role="listbox" id={`${id}-list`} aria-label="Projects" ref={list}>
          {shown.length === 0 ? (
            <li className="repo-combobox-empty note-small">No project matches</li>
          ) : (
            shown.map((r, i) => (
              <li
                key={r.repo_root}
                id={`${id}-${i}`}
                data-index={i}
                role="option"
                aria-selected={i === active}
                className={i === active ? "repo-combobox-option active" : "repo-combobox-option"}
                title={r.name}
                onMouseEnter={() => setActive(i)}
                onMouseDown={(e) => {
                  e.preventDefault();
                  pick(r);
                }}
              >
                {r.name}
              </li>
            ))
          )}
        </ul>
      )}
    </div>
  );
}
