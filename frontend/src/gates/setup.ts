import type { Detection } from "../bridge";

/** The tools an install would add, as the first-run screen's lede names them. */
export function installAdds(detection: Detection | null): string {
  const found = (name: string) => detection?.tools.some((t) => t.name === name && t.path) ?? false;
  const items: string[] = [];
  if (!found("uv")) items.push("uv");
  items.push("velmora");
  if (detection && !found("tmux") && detection.homebrew) items.push("tmux (with Homebrew)");
  return items.join(", ");
}
