import type { InputHTMLAttributes, Ref } from "react";

// The opt-outs that keep password managers from offering, filling or saving the field.
const NO_MANAGERS = { "data-1p-ignore": "", "data-lpignore": "true", "data-bwignore": "", "data-form-type": "other" };

type Rest = Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "defaultValue" | "type" | "onChange">;

/**
 * A secret's field. Its value lives only in the input element: a controlled field would also write it
 * into the page's markup as the element's value attribute. Read and clear it through `inputRef`; the
 * owner learns only whether it is blank.
 */
export function SecretInput({
  inputRef,
  onBlankChange,
  ...rest
}: { inputRef: Ref<HTMLInputElement>; onBlankChange: (blank: boolean) => void } & Rest) {
  return (
    <input
      ref={inputRef}
      type="password"
      autoComplete="off"
      autoCorrect="off"
      autoCapitalize="off"
      spellCheck={false}
      {...NO_MANAGERS}
      {...rest}
      onChange={(e) => onBlankChange(e.target.value.trim() === "")}
    />
  );
}
