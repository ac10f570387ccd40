/** The session menu's close item, with what closing would stop or leave unmerged. */
export function closeSessionLabel(working: number, unmerged: number): string {
  let label = "Close session";
  if (working > 0) label += ` · ${working} ${working === 1 ? "worker" : "workers"} running`;
  if (unmerged > 0) label += ` · ${unmerged} unmerged ${unmerged === 1 ? "branch" : "branches"}`;
  return label;
}

export function pausedNotice(paused: readonly string[] | null | undefined): string {
  const names = (paused ?? []).filter((n) => typeof n === "string");
  return names.length === 0 ? "Nothing was running." : `Paused ${names.join(", ")}.`;
}
