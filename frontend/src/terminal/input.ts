// What the page itself decides about input before xterm.js sees it: pastes, the copy and paste keys,
// and which links may open.

const ESC = "\x1b";

/** Copy tmux's own selection and keep it. */
export const COPY_KEEP = `${ESC}[24;8~`;
/** Copy tmux's selection and leave copy mode, or else hand the pane a Ctrl+C. */
export const COPY_OR_INTERRUPT = `${ESC}[23;8~`;

export function isMacPlatform(platform: string = typeof navigator === "undefined" ? "" : navigator.platform): boolean {
  return /Mac|iPhone|iPad/.test(platform);
}

/**
 * The bytes a paste sends, or null when nothing may be sent. Escape characters are taken out so a
 * pasted text can never end the bracketed paste early or run a control sequence in the pane.
 */
export function pasteBytes(text: string, bracketed: boolean): string | null {
  const clean = text.replace(/[\x1b\x9b]/g, "").replace(/\r?\n/g, "\r");
  if (clean === "") return null;
  return bracketed ? `${ESC}[200~${clean}${ESC}[201~` : clean;
}

export interface KeyFacts {
  type: string;
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export interface KeyContext {
  mac: boolean;
  canCopy: boolean;
  canPaste: boolean;
  hasSelection: boolean;
}

export type KeyAction =
  | { kind: "pass" }
  | { kind: "copy"; clear: boolean }
  | { kind: "send"; data: string }
  | { kind: "paste" }
  | { kind: "await-paste" };

const PASS: KeyAction = { kind: "pass" };

export function keyAction(e: KeyFacts, ctx: KeyContext): KeyAction {
  if (e.type !== "keydown") return PASS;
  const key = e.key.toLowerCase();
  const only = (ctrl: boolean, meta: boolean) => e.ctrlKey === ctrl && e.metaKey === meta && !e.altKey && !e.shiftKey;
  if (!ctx.mac && key === "c" && only(true, false)) {
    if (ctx.canCopy && ctx.hasSelection) return { kind: "copy", clear: true };
    // never a bare 0x03: the view's key table decides between copying and interrupting
    return { kind: "send", data: COPY_OR_INTERRUPT };
  }
  if (key === "c" && only(false, true) && ctx.canCopy) {
    return ctx.hasSelection ? { kind: "copy", clear: false } : { kind: "send", data: COPY_KEEP };
  }
  if (key === "v" && only(false, true) && ctx.canPaste) return ctx.mac ? { kind: "await-paste" } : { kind: "paste" };
  return PASS;
}

/** A link opens only on purpose (Ctrl, or Command on macOS) and only when it is a web address. */
export function linkOpens(e: { ctrlKey: boolean; metaKey: boolean }, uri: string, mac: boolean): boolean {
  if (!(mac ? e.metaKey : e.ctrlKey)) return false;
  return /^https?:\/\//i.test(uri);
}
