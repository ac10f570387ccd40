import { displayError, errorParts } from "./errors";

/** An error text worded for the user, its back-quoted names shown as code. */
export function ErrorText({ text }: { text: string }) {
  return (
    <>
      {errorParts(displayError(text)).map((part, i) => (part.code ? <code key={i}>{part.text}</code> : part.text))}
    </>
  );
}
