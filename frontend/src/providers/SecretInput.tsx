import { useRef, useState, type FormEvent, type InputHTMLAttributes, type ReactNode, type Ref } from "react";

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

export interface SecretFormProps {
  /** The secret's name: the form is "Value for {name}" and its field "{name} value". */
  name: string;
  className: string;
  rowClassName: string;
  placeholder: string;
  inputName?: string;
  autoFocus?: boolean;
  submitClassName?: string;
  savingLabel?: string;
  /** Stores the value as typed (its blanks may be part of it); a failure is thrown. */
  store: (value: string) => Promise<void>;
  failureText: (err: unknown) => string;
  onStored: () => void;
  /** More buttons after Save, given whether a store is under way. */
  more?: (saving: boolean) => ReactNode;
}

/** A form for one secret: stored once, cleared when stored, kept with the reason when the store fails. */
export function SecretForm({
  name,
  className,
  rowClassName,
  placeholder,
  inputName,
  autoFocus,
  submitClassName = "btn",
  savingLabel = "Save",
  store,
  failureText,
  onStored,
  more,
}: SecretFormProps) {
  const field = useRef<HTMLInputElement>(null);
  const [blank, setBlank] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // a second Enter before the first store has re-rendered the form must not send the key twice
  const inFlight = useRef(false);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const input = field.current;
    if (!input || inFlight.current || input.value.trim() === "") return;
    inFlight.current = true;
    setSaving(true);
    setError(null);
    try {
      await store(input.value);
    } catch (err) {
      setError(failureText(err));
      inFlight.current = false;
      setSaving(false);
      return;
    }
    input.value = "";
    setBlank(true);
    inFlight.current = false;
    setSaving(false);
    onStored();
  };

  return (
    <form className={className} aria-label={`Value for ${name}`} autoComplete="off" onSubmit={(e) => void submit(e)}>
      <div className={rowClassName}>
        <SecretInput
          inputRef={field}
          className="input-underline mono"
          name={inputName}
          aria-label={`${name} value`}
          placeholder={placeholder}
          autoFocus={autoFocus}
          onBlankChange={setBlank}
        />
        <button type="submit" className={submitClassName} disabled={saving || blank}>
          {saving ? savingLabel : "Save"}
        </button>
        {more?.(saving)}
      </div>
      {error !== null && (
        <p className="alert" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}
