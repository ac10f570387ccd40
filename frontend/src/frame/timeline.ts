// Steps of the page's start on the user-timing line, which the start-up benchmark prints as where the
// time between the scripts' run and the first screen went. Each step is marked once, at its first time.

const PREFIX = "velmora:";
const marked = new Set<string>();

export function markStep(step: string): void {
  if (marked.has(step)) return;
  marked.add(step);
  performance.mark(PREFIX + step);
}
