// The table of the policy's rules and of the saved actions: named columns, then each row's edit and
// remove buttons.

import type { ReactNode } from "react";

export function PermTable({ columns, children }: { columns: string[]; children: ReactNode }) {
  return (
    <table className="perm-table">
      <thead>
        <tr>
          {columns.map((c) => (
            <th key={c} scope="col">
              {c}
            </th>
          ))}
          <th scope="col">
            <span className="perm-sr">Buttons</span>
          </th>
        </tr>
      </thead>
      <tbody>{children}</tbody>
    </table>
  );
}

export interface RowButtonsProps {
  /** What the row is, as the buttons name it: "Push rule", "Read files saved action". */
  name: string;
  editTitle: string;
  /** "Remove" or "Delete". */
  removeVerb: string;
  removeTitle: string;
  busy: boolean;
  onEdit: () => void;
  onRemove: () => void;
}

export function RowButtons({ name, editTitle, removeVerb, removeTitle, busy, onEdit, onRemove }: RowButtonsProps) {
  return (
    <td className="perm-row-buttons">
      <button type="button" className="btn-quiet" aria-label={`Edit ${name}`} title={editTitle} disabled={busy} onClick={onEdit}>
        ✎
      </button>
      <button type="button" className="btn-quiet" aria-label={`${removeVerb} ${name}`} title={removeTitle} disabled={busy} onClick={onRemove}>
        ✕
      </button>
    </td>
  );
}
