import { useState } from "react";
import { isInvalidNumber, parseList, sameValue, type SettingDefinition } from "./model";

export interface SettingControlProps {
  id: string;
  definition: SettingDefinition;
  value: unknown;
  disabled: boolean;
  onChange: (value: unknown) => void;
}

function ListControl({ id, value, disabled, onChange }: Omit<SettingControlProps, "definition">) {
  const list = Array.isArray(value) ? value.map(String) : [];
  const [typed, setTyped] = useState(() => list.join("\n"));
  // the text stays as typed (a blank line being written, spaces) while it still means the same list
  const text = sameValue(parseList(typed), list) ? typed : list.join("\n");
  const rows = Math.max(2, text.split("\n").length + 1);
  return (
    <textarea
      id={id}
      className="settings-list mono"
      placeholder="npm test"
      rows={rows}
      value={text}
      disabled={disabled}
      spellCheck={false}
      onChange={(e) => {
        setTyped(e.target.value);
        onChange(parseList(e.target.value));
      }}
    />
  );
}

function NumberControl({ id, definition, value, disabled, onChange }: SettingControlProps) {
  const invalid = isInvalidNumber(value);
  const shown = typeof value === "number" && !Number.isNaN(value) ? String(value) : typeof value === "string" ? value : "";
  return (
    <span className="settings-number">
      <input
        id={id}
        type="number"
        min={0}
        className={invalid ? "settings-input invalid" : "settings-input"}
        aria-invalid={invalid}
        value={shown}
        disabled={disabled}
        onChange={(e) => {
          const text = e.target.value;
          onChange(text.trim() === "" ? "" : Number(text));
        }}
      />
      {definition.unit && <span className="settings-unit">{definition.unit}</span>}
    </span>
  );
}

export function SettingControl(props: SettingControlProps) {
  const { id, definition, value, disabled, onChange } = props;
  switch (definition.kind) {
    case "list":
      return <ListControl id={id} value={value} disabled={disabled} onChange={onChange} />;
    case "number":
      return <NumberControl {...props} />;
    case "boolean": {
      const on = value === true;
      return (
        <button
          id={id}
          type="button"
          role="switch"
          aria-checked={on}
          className={on ? "switch on" : "switch"}
          disabled={disabled}
          onClick={() => onChange(!on)}
        >
          <span className="switch-knob" aria-hidden="true" />
        </button>
      );
    }
    case "choice": {
      const choices = definition.choices ?? [];
      const known = choices.some((c) => sameValue(c.value, value));
      const current = value === null || value === undefined ? "" : String(value);
      return (
        <select
          id={id}
          className="input-underline settings-select"
          value={current}
          disabled={disabled}
          onChange={(e) => onChange(e.target.value === "" ? null : e.target.value)}
        >
          {choices.map((c) => (
            <option key={c.value ?? ""} value={c.value ?? ""}>
              {c.label}
            </option>
          ))}
          {!known && <option value={current}>{current}</option>}
        </select>
      );
    }
  }
}
