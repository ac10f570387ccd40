import { useCallback, useEffect, useRef, useState } from "react";
import { useTerminalBridge, type TerminalAt, type TerminalBridge } from "../bridge";
import { useDaemon } from "../engine";
import { keepExtended, readPane } from "../terminal";
import { agentProviderName } from "./catalogue";
import { detectSignInPrompt, lastUrl, type SignInChoice } from "./terminalText";

// A provider's own tool signs the user in, in a tmux pane the engine starts. The page never shows
// that pane unless asked: it reads the pane's screen, offers what the tool asks for as buttons and
// fields, types the answers back, and confirms the sign-in with the caller's check.

export type SignInPhase =
  | { kind: "idle" }
  | { kind: "starting" }
  | { kind: "waiting"; terminal: string }
  | { kind: "choose"; terminal: string; question: string; choices: SignInChoice[] }
  | { kind: "code"; terminal: string; prompt: string }
  | { kind: "checking"; terminal: string }
  | { kind: "done"; terminal: string }
  | { kind: "failed"; terminal: string | null; message: string };

export interface SignInOptions {
  provider: string;
  loginContext?: Record<string, unknown> | null;
  check: () => Promise<boolean>;
  onDone?: (signedIn: boolean) => void;
  onActive?: (active: boolean) => void;
  details?: boolean;
}

export interface Size {
  cols: number;
  rows: number;
}

interface PaneRecord {
  terminal: string;
  at: TerminalAt;
}

export const DONE_MS = 2500;
export const CHECK_MS = 3000;
const READER_SIZE: Size = { cols: 200, rows: 50 };

const FOLLOWED = new Set<SignInPhase["kind"]>(["waiting", "choose", "code"]);
const MASK = "••••••••";

interface SentCode {
  code: string;
  prompt: string;
}

// Sign-in tools echo what is typed at their prompt, so a code typed into a password field comes back
// on the pane's screen. Nothing read from the pane after a code was sent may show it: an answered
// prompt is shown as it was before the answer (a partial echo included), and the code anywhere else
// is masked, with a mask that does not tell its length.
export function concealCodes(text: string, sent: readonly SentCode[]): string {
  let out = text;
  for (const { code, prompt } of sent) {
    if (out.length > prompt.length && out.startsWith(prompt)) out = prompt;
    if (code !== "") out = out.split(code).join(MASK);
  }
  return out;
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function useProviderSignIn({ provider, loginContext, check, onDone, onActive, details = true }: SignInOptions) {
  const client = useDaemon();
  const bridge = useTerminalBridge();
  const views: TerminalBridge | null = bridge && bridge.status.kind === "ready" ? bridge : null;
  const name = agentProviderName(provider);

  const [phase, setPhase] = useState<SignInPhase>({ kind: "idle" });
  const [link, setLink] = useState<string | null>(null);
  const [pane, setPane] = useState<PaneRecord | null>(null);
  const hide = (text: string) => concealCodes(text, sent.current);

  // Every start and cancel takes a new generation; anything belonging to an older one is ignored.
  const generation = useRef(0);
  // Off between unmount and a remount (strict mode remounts at once), so late answers land nowhere.
  const live = useRef(true);
  const finished = useRef(false);
  const running = useRef<Promise<boolean> | null>(null);
  const fit = useRef<Size | null>(null);
  // Counts the pane's screens, so an answer can tell whether the tool has already moved on.
  const screens = useRef(0);
  // Codes typed in this sign-in, kept only to hide their echo; dropped when the sign-in starts again.
  const sent = useRef<SentCode[]>([]);
  const phaseNow = useRef<SignInPhase>({ kind: "idle" });
  const reader = useRef<{ resize(cols: number, rows: number): void; close(): void } | null>(null);
  const latest = useRef({ check, onDone, onActive, details, name, loginContext });
  latest.current = { check, onDone, onActive, details, name, loginContext };

  const current = (g: number) => live.current && generation.current === g;

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // One check at a time: a caller that finds one running shares its answer. A failing check is a no.
  const runCheck = useCallback((notThis?: Promise<boolean> | null): Promise<boolean> => {
    if (running.current && running.current !== notThis) return running.current;
    let asked: Promise<boolean>;
    try {
      asked = Promise.resolve(latest.current.check()).then((a) => a === true, () => false);
    } catch {
      asked = Promise.resolve(false);
    }
    const shared = asked.finally(() => {
      if (running.current === shared) running.current = null;
    });
    running.current = shared;
    return shared;
  }, []);

  const finish = useCallback((g: number, signedIn: boolean, terminal: string) => {
    if (!current(g) || finished.current) return;
    finished.current = true;
    const { details, name, onDone } = latest.current;
    if (signedIn) {
      setPane(null);
      setPhase({ kind: "done", terminal });
    } else {
      const why = details
        ? " What it said is in the details."
        : " The browser's sign-in didn't finish, or it signed in to another account.";
      setPhase({ kind: "failed", terminal, message: `${name} still isn't signed in.${why}` });
    }
    onDone?.(signedIn);
  }, []);

  const announcedCheck = useCallback(
    async (g: number, terminal: string) => {
      if (!current(g) || finished.current) return;
      setPhase({ kind: "checking", terminal });
      const shared = running.current;
      let answer = await (shared ?? runCheck());
      if (shared && !answer && current(g) && !finished.current) answer = await runCheck(shared);
      finish(g, answer, terminal);
    },
    [runCheck, finish],
  );

  const start = useCallback(
    (restart = false) => {
      const g = ++generation.current;
      setPhase({ kind: "starting" });
      setLink(null);
      setPane(null);
      finished.current = false;
      running.current = null;
      sent.current = [];
      client.providerLogin(provider, null, restart, latest.current.loginContext ?? {}).then(
        (answer) => {
          if (!current(g)) return;
          setPhase({ kind: "waiting", terminal: answer.terminal });
          setPane({ terminal: answer.terminal, at: { server: answer.server ?? null, target: answer.target } });
        },
        (e: unknown) => {
          if (current(g)) setPhase({ kind: "failed", terminal: null, message: messageOf(e) });
        },
      );
    },
    [client, provider],
  );

  const cancel = useCallback(() => {
    generation.current++;
    setPane(null);
    finished.current = true;
    sent.current = [];
    setPhase({ kind: "idle" });
  }, []);

  const answer = useCallback(
    async (terminal: string, text: string): Promise<boolean> => {
      const g = generation.current;
      const seen = screens.current;
      // Whatever is typed at a code prompt is a secret; remembered before it is sent, since the echo
      // may be drawn before the engine answers.
      const asked = phaseNow.current;
      if (asked.kind === "code" && asked.terminal === terminal) sent.current.push({ code: text, prompt: asked.prompt });
      try {
        await client.terminalInput(terminal, text);
        // A tool that answered before the engine did has drawn its next question already: keep it.
        const moved = screens.current !== seen;
        if (current(g)) setPhase((p) => (moved && FOLLOWED.has(p.kind) ? p : { kind: "waiting", terminal }));
        return true;
      } catch (e) {
        if (current(g)) setPhase({ kind: "failed", terminal, message: hide(messageOf(e)) });
        return false;
      }
    },
    [client],
  );

  // The hidden reader of the pane, while there is a pane and the terminal views work.
  useEffect(() => {
    if (!pane || !views) return;
    const g = generation.current;
    const handle = readPane(
      views.open,
      pane.at,
      (text) => {
        if (!current(g)) return;
        screens.current++;
        const url = lastUrl(text);
        if (url) setLink((prev) => keepExtended(prev ?? "", url));
        const prompt = detectSignInPrompt(text);
        const question = prompt?.kind === "choose" ? hide(prompt.question) : "";
        const choices = prompt?.kind === "choose" ? prompt.choices.map((c) => ({ n: c.n, label: hide(c.label) })) : [];
        const codePrompt = prompt?.kind === "code" ? hide(prompt.prompt) : "";
        setPhase((p) => {
          if (!FOLLOWED.has(p.kind) || !("terminal" in p) || p.terminal === null) return p;
          if (prompt?.kind === "choose") return { kind: "choose", terminal: p.terminal, question, choices };
          if (prompt?.kind === "code") return { kind: "code", terminal: p.terminal, prompt: codePrompt };
          return p.kind === "waiting" ? p : { kind: "waiting", terminal: p.terminal };
        });
      },
      (message) => {
        if (!current(g)) return;
        if (message === undefined) void announcedCheck(g, pane.terminal);
        else if (!finished.current) setPhase({ kind: "failed", terminal: pane.terminal, message: hide(message) });
      },
    );
    reader.current = handle;
    if (fit.current) handle.resize(fit.current.cols, fit.current.rows);
    return () => {
      reader.current = null;
      handle.close();
    };
  }, [pane, views, announcedCheck]);

  // Terminal views that cannot work here end a sign-in that waits on them.
  const unusable = bridge?.status.kind === "unusable" ? bridge.status.message : null;
  useEffect(() => {
    if (unusable === null || !pane || finished.current) return;
    const why = `The app can't follow ${latest.current.name}'s sign-in: ${unusable}`;
    setPhase((p) => (p.kind === "waiting" ? { kind: "failed", terminal: p.terminal, message: why } : p));
  }, [unusable, pane]);

  // The silent check: every few seconds while the pane lives, the next only after the last answered.
  useEffect(() => {
    if (!pane) return;
    const g = generation.current;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let stopped = false;
    const schedule = () => {
      timer = setTimeout(async () => {
        if (stopped || !current(g) || finished.current) return;
        const yes = await runCheck();
        if (stopped || !current(g) || finished.current) return;
        if (yes) finish(g, true, pane.terminal);
        else schedule();
      }, CHECK_MS);
    };
    schedule();
    return () => {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
    };
  }, [pane, runCheck, finish]);

  useEffect(() => {
    if (phase.kind !== "done") return;
    const timer = setTimeout(() => setPhase((p) => (p.kind === "done" ? { kind: "idle" } : p)), DONE_MS);
    return () => clearTimeout(timer);
  }, [phase.kind]);

  phaseNow.current = phase;

  const lastKind = useRef<SignInPhase["kind"]>("idle");
  useEffect(() => {
    if (lastKind.current === phase.kind) return;
    lastKind.current = phase.kind;
    latest.current.onActive?.(phase.kind !== "idle");
  }, [phase.kind]);

  const fitReader = useCallback((size: Size | null) => {
    fit.current = size;
    const to = size ?? READER_SIZE;
    reader.current?.resize(to.cols, to.rows);
  }, []);

  return { client, name, phase, link, pane: pane?.at ?? null, views, start, answer, cancel, fitReader };
}
