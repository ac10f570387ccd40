import { invoke, notification } from "../bridge/shell";
import type { Notifier } from "./watch";

/** Notifications through the desktop, and the count through the tray icon. Permission is settled at the
 *  first notification and then holds for the page's life: a refusal silences notify, never count. */
export function desktopNotifier(): Notifier {
  let permission: Promise<boolean> | null = null;

  const settle = async (): Promise<boolean> => {
    const webview = typeof Notification === "undefined" ? "default" : Notification.permission;
    let granted = webview === "default" ? await notification.isPermissionGranted() : webview === "granted";
    if (!granted) granted = (await notification.requestPermission()) === "granted";
    return granted;
  };

  return {
    notify(title, body) {
      permission ??= settle().catch(() => false);
      void permission.then((granted) => {
        if (granted) notification.send({ title, body }).catch(() => {});
      });
    },
    count(n) {
      invoke("set_inbox_count", { count: n }).catch(() => {});
    },
  };
}
