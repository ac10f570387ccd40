import { useEffect, useRef, useState, type FormEvent } from "react";
import { openUrl } from "../frame/links";
import { TerminalView } from "../terminal";
import { useProviderSignIn, type SignInOptions, type SignInPhase } from "./signIn";
import "./providers.css";

export interface SignInFlowProps extends SignInOptions {
  autoStart?: boolean;
  small?: boolean;
}

function phaseText(phase: SignInPhase, name: string): string {
  switch (phase.kind) {
    case "starting":
      return `Starting ${name}'s sign-in…`;
    case "waiting":
      return `Finish signing in to ${name} in your browser…`;
    case "checking":
      return "Confirming your sign-in…";
    case "done":
      return `Signed in to ${name} ✓`;
    case "failed":
      return `Couldn't sign in to ${name}`;
    case "choose":
      return phase.question;
    case "code":
      return phase.prompt;
    default:
      return "";
  }
}

const SPINNING = new Set<SignInPhase["kind"]>(["starting", "waiting", "checking"]);
const FOLLOWED = new Set<SignInPhase["kind"]>(["waiting", "choose", "code"]);

export function SignInFlow({ autoStart = false, small = false, details = true, ...options }: SignInFlowProps) {
  const flow = useProviderSignIn({ ...options, details });
  const { phase, name, link, pane, views } = flow;
  const [open, setOpen] = useState(false);
  const [copy, setCopy] = useState<"none" | "copied" | "failed">("none");

  const started = useRef(false);
  useEffect(() => {
    if (!autoStart || started.current) return;
    started.current = true;
    if (phase.kind === "idle") flow.start();
    // Only a mounted flow starts by itself, and only once (strict mode mounts twice).
  }, []);

  const begin = (restart: boolean) => {
    setOpen(false);
    setCopy("none");
    flow.start(restart);
  };

  if (phase.kind === "idle")
    return (
      <button type="button" className={small ? "btn btn-small" : "btn"} onClick={() => begin(false)}>
        Sign in to {name}
      </button>
    );

  const terminal = "terminal" in phase ? phase.terminal : null;
  const followed = FOLLOWED.has(phase.kind);
  const copyLink = async () => {
    if (!link || !views) return;
    try {
      await views.copy(link);
      setCopy("copied");
    } catch {
      setCopy("failed");
    }
  };

  return (
    <div className="signin" role="status" aria-label={`Sign in to ${name}`} data-phase={phase.kind}>
      <div className="signin-line">
        {SPINNING.has(phase.kind) && <span className="spinner" aria-hidden="true" />}
        <span className={phase.kind === "done" ? "signin-text tone-done" : "signin-text"}>{phaseText(phase, name)}</span>
        <span className="signin-actions">
          {followed && link && (
            <button type="button" className="btn btn-small" onClick={() => void openUrl(link).catch(() => {})}>
              Open browser ↗
            </button>
          )}
          {followed && link && views && (
            <button type="button" className="btn btn-small" onClick={() => void copyLink()}>
              {copy === "copied" ? "Link copied" : "Copy sign-in link"}
            </button>
          )}
          {details && terminal && pane && views && phase.kind !== "done" && (
            <button type="button" className="btn-quiet" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
              {open ? "Hide details" : "Show details"}
            </button>
          )}
          <button type="button" className="btn-quiet" onClick={flow.cancel}>
            {phase.kind === "done" || phase.kind === "failed" ? "Close" : "Cancel"}
          </button>
        </span>
      </div>
      {(phase.kind === "starting" || phase.kind === "waiting") && (
        <p className="note-small">
          Follow the steps in your browser, then come back here. This updates automatically when you're signed in. Your password
          stays with {name}.
        </p>
      )}
      {copy === "failed" && link && (
        <div className="signin-manual">
          <p className="note-small">Couldn't copy the sign-in link. Select it below and copy it into your browser.</p>
          <input
            className="input-underline mono signin-link"
            aria-label="Sign-in link"
            readOnly
            value={link}
            onFocus={(e) => e.currentTarget.select()}
          />
        </div>
      )}
      {phase.kind === "choose" && (
        <div className="signin-choices" role="group" aria-label="Sign-in method">
          {phase.choices.map((c) => (
            <button key={c.n} type="button" className="btn" onClick={() => void flow.answer(phase.terminal, c.n)}>
              {c.label}
            </button>
          ))}
        </div>
      )}
      {phase.kind === "code" && <CodeField onSubmit={(code) => flow.answer(phase.terminal, code)} />}
      {phase.kind === "failed" && (
        <div className="alert" role="alert">
          <span className="pre-line">{phase.message}</span>
          <button type="button" className="btn" onClick={() => begin(true)}>
            Try again
          </button>
        </div>
      )}
      {open && details && pane && views && phase.kind !== "done" && (
        <section className="signin-details" aria-label={`${name} sign-in`}>
          <h4 className="label-small">{name} sign-in</h4>
          <div className="signin-pane">
            <DetailsPane at={pane} views={views} fit={flow.fitReader} />
          </div>
        </section>
      )}
    </div>
  );
}

// The code the browser shows is a secret: it is typed into a hidden field, sent only to the engine and
// forgotten once sent or when the field goes away.
function CodeField({ onSubmit }: { onSubmit: (code: string) => Promise<boolean> }) {
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const text = code.trim();
    if (text === "" || busy) return;
    setBusy(true);
    const sent = await onSubmit(text);
    setBusy(false);
    if (sent) setCode("");
  };
  return (
    <form className="signin-code" onSubmit={(e) => void submit(e)}>
      <input
        className="input-underline mono"
        type="password"
        aria-label="Code from the browser"
        placeholder="Paste the code from the browser"
        autoComplete="off"
        spellCheck={false}
        autoFocus
        value={code}
        onChange={(e) => setCode(e.target.value)}
      />
      <button type="submit" className="btn-primary" disabled={code.trim() === "" || busy}>
        Continue
      </button>
    </form>
  );
}

function DetailsPane({
  at,
  views,
  fit,
}: {
  at: NonNullable<ReturnType<typeof useProviderSignIn>["pane"]>;
  views: NonNullable<ReturnType<typeof useProviderSignIn>["views"]>;
  fit: (size: { cols: number; rows: number } | null) => void;
}) {
  useEffect(() => () => fit(null), [fit]);
  return <TerminalView at={at} open={views.open} copy={views.copy} paste={views.paste} onSize={(cols, rows) => fit({ cols, rows })} />;
}
