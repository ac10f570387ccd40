import { inApp, invoke, openFolderDialog } from "../bridge/shell";

/** Opens an outside address: inside the app the desktop's opener (the native side checks it), in a
 *  browser a new tab that cannot reach back into this page. Failures reach the caller. */
export async function openUrl(url: string): Promise<void> {
  if (inApp()) {
    await invoke("open_url", { url });
    return;
  }
  window.open(url, "_blank", "noopener");
}

export type PickFolder = (title: string) => Promise<string | null>;

export async function pickFolderInApp(title: string): Promise<string | null> {
  const options = { title, multiple: false };
  const chosen: unknown = await openFolderDialog(options);
  return typeof chosen === "string" ? chosen : null;
}

/** The folder picker; absent outside the app, where no dialog can hand back a real path. */
export const pickFolder: PickFolder | undefined = inApp() ? pickFolderInApp : undefined;
