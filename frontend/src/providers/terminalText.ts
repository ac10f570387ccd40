// Reading what a terminal program printed: its output as plain text, the last web address in it, and
// the sign-in questions a provider's tool asks on its screen.

const OSC = /\x1b\][\s\S]*?(?:\x07|\x1b\\)/g;
const CSI = /\x1b\[[0-9;?]*[ -/]*[@-~]/g;
const TWO_CHAR = /\x1b[@-Z\\\]-_]/g;

const decoder = new TextDecoder("utf-8");

// An operating-system command starts like a two-character escape ("ESC ]"), so it goes first: the
// other way round its payload (a window title, a hyperlink) would be left in the text.
export function stripTerminalText(bytes: Uint8Array | string): string {
  const text = typeof bytes === "string" ? bytes : decoder.decode(bytes);
  return text.replace(OSC, "").replace(CSI, "").replace(TWO_CHAR, "").replace(/\r/g, "");
}

const URL_RUN = /https?:\/\/[^\s"'<>]+/g;

export function lastUrl(text: string): string | null {
  const all = text.match(URL_RUN);
  return all ? all[all.length - 1] : null;
}

export interface SignInChoice {
  n: string;
  label: string;
}

export type SignInPrompt =
  | { kind: "choose"; question: string; choices: SignInChoice[] }
  | { kind: "code"; prompt: string };

const MENU_ENTRY = /^[❯>]?\s*(\d)[.)]\s+(.+?)\s*$/;
const QUESTION = /(select|choose|pick|how (do|would) you|which).*(method|way|account|sign|log)/i;
const CODE_PROMPT = /paste.*code|enter.*code|authorization code|code:\s*$|code here/i;
const REMARK = /\s*\([^()]*\)$/;

export function detectSignInPrompt(text: string): SignInPrompt | null {
  const lines = text.split(/\r?\n/).map((l) => l.trim()).slice(-12);
  const choices: SignInChoice[] = [];
  let question: string | null = null;
  let code: string | null = null;
  for (const line of lines) {
    const entry = MENU_ENTRY.exec(line);
    if (entry) choices.push({ n: entry[1], label: entry[2].replace(REMARK, "") });
    if (QUESTION.test(line)) question = line;
    if (CODE_PROMPT.test(line)) code = line;
  }
  if (choices.length >= 2 && question !== null) return { kind: "choose", question, choices };
  if (code !== null) return { kind: "code", prompt: code };
  return null;
}
