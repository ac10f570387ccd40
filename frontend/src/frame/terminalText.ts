// Turns a terminal program's output into plain text for a log view: escape sequences and carriage
// returns carry nothing a reader of the lines needs.

const CSI = /\x1b\[[0-9;?]*[ -/]*[@-~]/g;
const OSC = /\x1b\][\s\S]*?(?:\x07|\x1b\\)/g;
const TWO_CHAR = /\x1b[@-Z\\\]-_]/g;

const decoder = new TextDecoder("utf-8");

export function stripTerminalText(bytes: Uint8Array | string): string {
  const text = typeof bytes === "string" ? bytes : decoder.decode(bytes);
  return text.replace(CSI, "").replace(OSC, "").replace(TWO_CHAR, "").replace(/\r/g, "");
}
