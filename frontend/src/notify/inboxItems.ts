// What identifies an inbox item across reloads, and the title each kind goes by. The inbox screen and
// the desktop notifications must agree on both, so they live in one place.

export interface InboxItemLike {
  kind: string;
  agent_id?: string | null;
  workspace_id?: string | null;
  notice_id?: string | null;
  fix?: string | null;
  reason?: string | null;
}

const TITLES: Record<string, string> = {
  waiting: "Waiting for you",
  permission: "Permission",
  question: "Question",
  plan: "Plan to approve",
  review: "Branch to review",
  merge_failed: "Merge failed",
  proposed_checks: "Proposed checks",
  credentials: "Credentials",
  login: "Cloud login",
  org_notice: "Org notice",
  setup: "Setup",
};

export function inboxKindTitle(item: { kind: string }): string {
  return Object.hasOwn(TITLES, item.kind) ? TITLES[item.kind] : item.kind;
}

export function inboxItemId(item: InboxItemLike): string {
  return (item.kind === "org_notice" ? item.notice_id : item.agent_id) ?? "";
}

export function inboxItemKey(item: InboxItemLike): string {
  const id = item.kind === "setup" ? (item.fix ?? "") : inboxItemId(item);
  return `${item.kind}:${id}:${item.workspace_id ?? ""}`;
}
