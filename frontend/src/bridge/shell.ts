// The page's side of the window shell: command calls, one-way channels, the native event and the few
// shell operations the page may use. The shell announces itself by defining window.__VELMORA_SHELL__
// before any page script runs; outside the application it is absent.

export interface ShellChannelHandle {
  readonly __velmoraChannel: number;
}

interface NativeShell {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  channel(onMessage: (message: unknown) => void): ShellChannelHandle;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  op(operation: string, args: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __VELMORA_SHELL__?: NativeShell;
  }
}

function shell(): NativeShell {
  const s = typeof window === "undefined" ? undefined : window.__VELMORA_SHELL__;
  if (!s) throw new Error("not running inside the velmora app");
  return s;
}

export function inApp(): boolean {
  return typeof window !== "undefined" && window.__VELMORA_SHELL__ !== undefined;
}

/** Calls a native command; rejects with the command's error text (a string). */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return shell().invoke(command, args) as Promise<T>;
}

/** A one-way message channel: pass it as a command argument; the native side pushes messages in order. */
export class Channel<T = unknown> {
  onmessage: (message: T) => void = () => {};
  readonly handle: ShellChannelHandle;
  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.onmessage = onmessage;
    this.handle = shell().channel((m) => this.onmessage(m as T));
  }
  toJSON(): ShellChannelHandle {
    return this.handle;
  }
}

/** Listens to a native event; resolves to the function that stops listening. */
export function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return shell().listen(event, (p) => handler(p as T));
}

/** The native folder picker: resolves to the chosen folder's path, or null when cancelled. */
export function openFolderDialog(options: { title?: string; defaultPath?: string } = {}): Promise<string | null> {
  return shell().op("dialog.open", { directory: true, ...options }) as Promise<string | null>;
}

export const notification = {
  isPermissionGranted: () => shell().op("notification.is_permission_granted", {}) as Promise<boolean>,
  requestPermission: () => shell().op("notification.request_permission", {}) as Promise<NotificationPermission>,
  send: (n: { title: string; body?: string }) => shell().op("notification.notify", n) as Promise<null>,
};
