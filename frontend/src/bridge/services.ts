import { decodeBase64 } from "./base64";
import { errorText } from "./errorText";
import { Channel, inApp, invoke, listen } from "./shell";

export interface EngineInfo {
  version: string;
  pid: number;
}

export interface CliLink {
  path: string;
  target: string;
}

export interface AboutFile {
  name: string;
  /** Null when the file is absent or unreadable. */
  text: string | null;
}

export interface About {
  version: string;
  files: AboutFile[];
}

export interface UpdateStatus {
  version: string;
  automatic: boolean;
  pending: string | null;
  updated: string | null;
  last_checked: number | null;
  checking: boolean;
}

export type ReleaseProgress =
  | { kind: "found"; version: string }
  | { kind: "downloading"; downloaded: number; total: number | null }
  | { kind: "installing" };

export interface Tool {
  name: string;
  required: boolean;
  path: string | null;
  version: string | null;
}

export interface Detection {
  os: string;
  tools: Tool[];
  homebrew: string | null;
  claude_signin: "environment_key" | "signed_in" | "signed_out" | "unknown" | null;
}

export type PtyEvent = { kind: "data"; data: string } | { kind: "exit"; code: number };

export interface AppUpdater {
  install(): Promise<string | null>;
  restart(): Promise<void>;
}

export interface AppUpdates {
  status(): Promise<UpdateStatus>;
  check(): Promise<UpdateStatus>;
  restart(): Promise<void>;
  dismiss(): Promise<void>;
  watch(callback: (status: UpdateStatus) => void): Promise<() => void>;
}

export interface ReleaseBuildUpdater {
  install(onProgress: (p: ReleaseProgress) => void): Promise<string | null>;
  checkStable(): Promise<string | null>;
  returnToStable(onProgress: (p: ReleaseProgress) => void, version: string): Promise<string | null>;
  restart(): Promise<void>;
}

export interface SetupAttachCallbacks {
  onData(bytes: Uint8Array): void;
  onExit(code: number): void;
  onError(message: string): void;
}

export interface SetupBridge {
  detect(): Promise<Detection>;
  connect(): Promise<EngineInfo>;
  install(): Promise<void>;
  attach(callbacks: SetupAttachCallbacks): { close(): void };
}

/** Calls a command that reports progress on an `onProgress` channel. */
export function invokeWithProgress<T>(
  command: string,
  callback: (p: ReleaseProgress) => void,
  extra: Record<string, unknown> = {},
): Promise<T> {
  const onProgress = new Channel<ReleaseProgress>(callback);
  return invoke<T>(command, { onProgress, ...extra });
}

const CHANGELOG_BASE = "https://velmora.dev/velmora/changelog/";

export function changelogUrl(version: string): string {
  return `${CHANGELOG_BASE}#${encodeURIComponent(version)}`;
}

const restart = () => invoke<void>("app_restart", {});

export function makeNativeServices() {
  const appUpdater: AppUpdater = {
    install: () => invoke<string | null>("app_update_install", {}),
    restart,
  };
  const appUpdates: AppUpdates = {
    status: () => invoke<UpdateStatus>("app_update_status", {}),
    check: () => invoke<UpdateStatus>("app_update_check", {}),
    restart,
    dismiss: () => invoke<void>("app_update_dismiss", {}),
    watch: (callback) => listen<UpdateStatus>("app-update", callback),
  };
  const releaseBuildUpdater: ReleaseBuildUpdater = {
    install: (onProgress) => invokeWithProgress<string | null>("app_release_build_install", onProgress),
    checkStable: () => invoke<string | null>("app_stable_check", {}),
    returnToStable: (onProgress, version) =>
      invokeWithProgress<string | null>("app_return_to_stable", onProgress, { version }),
    restart,
  };
  const setupBridge: SetupBridge = {
    detect: () => invoke<Detection>("setup_detect", {}),
    connect: () => invoke<EngineInfo>("daemon_connect", {}),
    install: () => invoke<void>("setup_install_start", {}),
    attach: ({ onData, onExit, onError }) => {
      let live = true;
      const channel = new Channel<PtyEvent>((event) => {
        if (!live) return;
        if (event.kind === "data") onData(decodeBase64(event.data));
        else onExit((event as { code: number }).code);
      });
      invoke("setup_install_attach", { channel }).catch((e) => {
        if (live) onError(errorText(e));
      });
      // Only the callbacks stop: the native side replaces this listener on the next attach.
      return { close: () => void (live = false) };
    },
  };
  return {
    connectEngine: () => invoke<EngineInfo>("daemon_connect", {}),
    installCli: () => invoke<CliLink>("install_cli", {}),
    appUpdater,
    appUpdates,
    releaseBuildUpdater,
    readAbout: () => invoke<About>("about_read", {}),
    setupBridge,
  };
}

const native = inApp() ? makeNativeServices() : null;

export const connectEngine: (() => Promise<EngineInfo>) | null = native?.connectEngine ?? null;
export const installCli: (() => Promise<CliLink>) | null = native?.installCli ?? null;
export const appUpdater: AppUpdater | null = native?.appUpdater ?? null;
export const appUpdates: AppUpdates | null = native?.appUpdates ?? null;
export const releaseBuildUpdater: ReleaseBuildUpdater | null = native?.releaseBuildUpdater ?? null;
export const readAbout: (() => Promise<About>) | null = native?.readAbout ?? null;
export const setupBridge: SetupBridge | null = native?.setupBridge ?? null;
