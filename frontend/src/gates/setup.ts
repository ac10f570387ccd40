import type { Detection, SetupBridge } from "../bridge";

/**
 * The set-up bridge with its engine connect already under way: the gate's first connect takes that
 * answer instead of asking again, so the engine is reached while the page draws its first frame.
 * Every later connect asks afresh.
 */
export function connectingEarly(setup: SetupBridge): SetupBridge {
  let early: ReturnType<SetupBridge["connect"]> | null = setup.connect();
  // the gate handles the failure; until it takes the answer nothing else may report it
  early.catch(() => {});
  return {
    ...setup,
    connect: () => {
      const answer = early ?? setup.connect();
      early = null;
      return answer;
    },
  };
}

/** The tools an install would add, as the first-run screen's lede names them. */
export function installAdds(detection: Detection | null): string {
  const found = (name: string) => detection?.tools.some((t) => t.name === name && t.path) ?? false;
  const items: string[] = [];
  if (!found("uv")) items.push("uv");
  items.push("velmora");
  if (detection && !found("tmux") && detection.homebrew) items.push("tmux (with Homebrew)");
  return items.join(", ");
}
