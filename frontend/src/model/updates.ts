import type { UpdateStatus } from "../bridge/services";

export type AppUpdateItem = { kind: "pending" | "updated"; version: string };

export function appUpdateItem(appUpdate: UpdateStatus | null | undefined): AppUpdateItem | null {
  if (!appUpdate || appUpdate.automatic !== true) return null;
  if (appUpdate.pending) return { kind: "pending", version: appUpdate.pending };
  if (appUpdate.updated) return { kind: "updated", version: appUpdate.updated };
  return null;
}

export function inboxCount(state: { inbox: readonly unknown[]; appUpdate: UpdateStatus | null }): number {
  return state.inbox.length + (appUpdateItem(state.appUpdate) ? 1 : 0);
}
