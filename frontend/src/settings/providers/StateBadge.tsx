import type { Tone } from "./model";

/** A row's state: a coloured dot and its words. */
export function StateBadge({ tone, text }: { tone: Tone; text: string }) {
  return (
    <span className={`prov-state prov-${tone}`}>
      <span className="prov-dot" aria-hidden="true" />
      {text}
    </span>
  );
}
