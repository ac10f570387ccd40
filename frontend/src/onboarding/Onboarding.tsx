import { useCallback, useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import { displayError, type DaemonClient, type RepoRecord } from "../engine";
import type { PickFolder } from "../frame/links";
import {
  anyReady,
  catalogueEntry,
  isInstalled,
  isReady,
  joinNames,
  markOnboarded,
  needsSignIn,
  useInstalls,
  useProviderSignIn,
  type InstalledProvider,
} from "../providers";
import type { Route } from "../routes/route";
import type { OpenUrl } from "../routes/slots";
import { useJob, useSessions } from "../store";
import { OnboardingFrame } from "./OnboardingFrame";
import { ProgressSection } from "./ProgressSection";
import { ProjectPicker } from "./ProjectPicker";
import { countWord, presetAfter, PRESETS } from "./presets";
import { StartingScreen } from "./StartingScreen";
import "./onboarding.css";

export type Step = "loading" | "signin" | "connect" | "install" | "provider-signin" | "ready" | "permissions" | "project";

export interface OnboardingProps {
  client: DaemonClient;
  providers: unknown[];
  openUrl: OpenUrl;
  pickFolder?: PickFolder;
  onDone: (route: Route) => void;
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

const nameOf = (row: InstalledProvider) => catalogueEntry(row).name;
const makerOf = (row: InstalledProvider) => catalogueEntry(row).maker;

function Badge({ row, small = false }: { row: InstalledProvider; small?: boolean }) {
  return (
    <span className={`provider-badge badge-${row.provider}${small ? " small" : ""}`} aria-hidden="true">
      {nameOf(row).charAt(0)}
    </span>
  );
}

function Check({ on }: { on: boolean }) {
  return (
    <span className={on ? "ob-check on" : "ob-check"} aria-hidden="true">
      ✓
    </span>
  );
}

/** The guided first run: account, providers, their sign-ins, a permission preset, the first project. */
export function Onboarding({ client, providers, openUrl, pickFolder, onDone }: OnboardingProps) {
  const [step, setStep] = useState<Step>("loading");
  const [rows, setRows] = useState<InstalledProvider[]>(() => providers as InstalledProvider[]);
  const [picked, setPicked] = useState<string[]>([]);
  const [putOff, setPutOff] = useState<string[]>([]);
  const [refreshError, setRefreshError] = useState<string | null>(null);
  const [order, setOrder] = useState<string[]>([]);
  const { installs, start, forget } = useInstalls(client, () => void refresh());
  const { reload } = useSessions();

  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  // The account is read once, though strict mode mounts twice.
  const asked = useRef(false);
  useEffect(() => {
    if (asked.current) return;
    asked.current = true;
    client.account().then(
      (a) => live.current && setStep(a && a.signed_in === true ? "connect" : "signin"),
      () => live.current && setStep("connect"),
    );
  }, [client]);

  const generation = useRef(0);
  const refresh = useCallback(async (): Promise<InstalledProvider[] | null> => {
    const g = ++generation.current;
    try {
      const next = (await client.providersInstalled()) as InstalledProvider[];
      if (g === generation.current && live.current) {
        setRows(Array.isArray(next) ? next : []);
        setRefreshError(null);
      }
      return Array.isArray(next) ? next : [];
    } catch (e) {
      if (g === generation.current && live.current) setRefreshError(displayError(messageOf(e)));
      return null;
    }
  }, [client]);

  useEffect(() => {
    if (step === "connect") void refresh();
  }, [step, refresh]);

  useEffect(() => {
    if (anyReady(rows)) markOnboarded();
  }, [rows]);

  const pickedRows = rows.filter((r) => picked.includes(r.provider));
  const pickedKeys = pickedRows.map((r) => r.provider);

  // One install at a time, in row order; a failed one holds the rest until retried or skipped.
  const requested = useRef(new Set<string>());
  useEffect(() => {
    if (step !== "install") return;
    const waiting = pickedKeys.some((p) => {
      const e = installs[p];
      return e ? e.status !== "done" : requested.current.has(p);
    });
    if (waiting) return;
    const next = pickedKeys.find((p) => !installs[p] && !requested.current.has(p));
    if (!next) return;
    requested.current.add(next);
    start(next);
  });

  const skipInstall = (p: string) => {
    forget(p);
    requested.current.delete(p);
    const left = picked.filter((k) => k !== p);
    setPicked(left);
    if (left.length === 0 && !rows.some(isInstalled)) setStep("connect");
  };

  const queue = rows.filter((r) => needsSignIn(r) && !putOff.includes(r.provider));
  useEffect(() => {
    if (step !== "provider-signin") return;
    if (queue.length === 0) {
      setStep("ready");
      return;
    }
    if (!queue.every((r) => order.includes(r.provider))) setOrder(queue.map((r) => r.provider));
  });

  const refreshAlert = refreshError && (
    <div className="alert ob-alert" role="alert">
      <span>Couldn't read your providers again: {refreshError}</span>
      <button type="button" className="btn" onClick={() => void refresh()}>
        Retry
      </button>
    </div>
  );

  if (step === "loading") return <StartingScreen />;
  if (step === "signin") return <AccountStep client={client} openUrl={openUrl} onNext={() => setStep("connect")} />;

  if (step === "connect") {
    const installed = rows.filter(isInstalled);
    const label =
      pickedRows.length > 0
        ? `Connect ${joinNames(pickedRows.map(nameOf))}`
        : installed.length > 0
          ? `Continue with ${joinNames(installed.map(nameOf))}`
          : "Connect";
    const note =
      pickedRows.length > 0
        ? "Each runs its maker's official installer, unchanged. Installing accepts that maker's own terms with the maker; velmora isn't a party to them."
        : installed.length > 0
          ? "velmora uses what it found where it is, and doesn't touch it. You can add the others any time in Settings › Providers."
          : "Pick at least one to go on. You can add the others any time in Settings › Providers.";
    return (
      <OnboardingFrame
        step="connect"
        kicker="Step 2 of 3"
        title="Connect your providers"
        lede="Pick the coding agents you'll run, one or more. velmora runs each maker's own installer, as it is, and uses the CLI where the installer puts it; each keeps itself up to date. One you already have, velmora simply uses."
      >
        {refreshAlert}
        <ul className="ob-cards">
          {rows.map((row) => (
            <ProviderCard
              key={row.provider}
              row={row}
              picked={picked.includes(row.provider)}
              byUs={installs[row.provider]?.status === "done"}
              onPick={() => setPicked((p) => [...p, row.provider])}
              onUndo={() => setPicked((p) => p.filter((k) => k !== row.provider))}
            />
          ))}
        </ul>
        <div className="ob-foot">
          <button
            type="button"
            className="btn-primary"
            disabled={(pickedRows.length === 0 && installed.length === 0) || refreshError !== null}
            onClick={() => setStep("install")}
          >
            {label}
          </button>
          <p className="note-small">{note}</p>
        </div>
      </OnboardingFrame>
    );
  }

  if (step === "install") {
    const shown = rows.filter((r) => picked.includes(r.provider) || isInstalled(r));
    const names = joinNames(shown.map(nameOf));
    const allDone = pickedKeys.every((p) => installs[p]?.status === "done");
    return (
      <OnboardingFrame
        step="install"
        kicker="Step 2 of 3"
        title={allDone ? `${names} ${shown.length > 1 ? "are" : "is"} connected` : `Connecting ${names}`}
        lede={
          allDone
            ? "Each sits where its installer put it, or stays yours where it is. Next, each one's own sign-in."
            : "This runs on its own: each maker's installer, as it is."
        }
      >
        {refreshAlert}
        <div className="ob-installs">
          {shown.map((row) => {
            const entry = installs[row.provider];
            const maker = makerOf(row);
            if (entry?.status === "done")
              return (
                <StatusLine key={row.provider} row={row} on>
                  {`Installed by ${maker}'s installer${row.path ? ` at ${row.path}` : ""}.`}
                </StatusLine>
              );
            if (picked.includes(row.provider) && entry)
              return (
                <InstallCard
                  key={row.provider}
                  row={row}
                  entry={entry}
                  openUrl={openUrl}
                  onRetry={() => start(row.provider)}
                  onSkip={() => skipInstall(row.provider)}
                />
              );
            if (picked.includes(row.provider))
              return (
                <StatusLine key={row.provider} row={row} on={false}>
                  Waiting · installs next
                </StatusLine>
              );
            return (
              <StatusLine key={row.provider} row={row} on>
                {`Found at ${row.path}; it updates itself, velmora doesn't touch it.`}
              </StatusLine>
            );
          })}
        </div>
        {allDone && refreshError === null && (
          <div className="ob-foot">
            <button
              type="button"
              className="btn-primary"
              onClick={() =>
                void refresh().then((r) => {
                  if (r && live.current) setStep("provider-signin");
                })
              }
            >
              Continue
            </button>
          </div>
        )}
      </OnboardingFrame>
    );
  }

  if (step === "provider-signin") {
    const row = queue[0];
    if (!row) return <StartingScreen />;
    const place = order.indexOf(row.provider);
    const after = queue.slice(1);
    const ready = rows.filter(isReady);
    return (
      <ProviderSignInStep
        key={row.provider}
        row={row}
        counter={order.length > 1 && place >= 0 ? ` · ${place + 1} of ${order.length}` : ""}
        refreshAlert={refreshAlert || null}
        openUrl={openUrl}
        check={async () => {
          const next = await refresh();
          return next?.find((r) => r.provider === row.provider)?.signed_in === true;
        }}
        onPutOff={() => setPutOff((p) => [...p, row.provider])}
        after={after.map(nameOf)}
        ready={ready.map(nameOf)}
      />
    );
  }

  if (step === "ready") {
    const installed = rows.filter(isInstalled);
    const others = rows.length - installed.length;
    return (
      <OnboardingFrame step="ready" narrow kicker="Ready" title="You're ready">
        <div className="ob-installs">
          {installed.map((row) => {
            const byUs = installs[row.provider]?.status === "done";
            return (
              <StatusLine key={row.provider} row={row} on={isReady(row)}>
                {isReady(row) ? (
                  `signed in · ${byUs ? `installed by ${makerOf(row)}'s installer` : "your own copy"}, it keeps itself updated`
                ) : (
                  <>
                    {row.signed_in === null ? "sign-in not confirmed" : "not signed in yet"}
                    {" · "}
                    <button
                      type="button"
                      className="link-button"
                      onClick={() => {
                        setPutOff((p) => p.filter((k) => k !== row.provider));
                        setStep("provider-signin");
                      }}
                    >
                      Sign in
                    </button>
                  </>
                )}
              </StatusLine>
            );
          })}
        </div>
        <div className="ob-foot">
          <button type="button" className="btn-primary" onClick={() => setStep("permissions")}>
            Continue
          </button>
          <p className="note-small">
            From now on your providers live in Settings › Providers: where each one is and its sign-in
            {others > 0 ? `, and the other ${countWord(others)} whenever you want ${others > 1 ? "them" : "it"}` : ""}.
          </p>
        </div>
      </OnboardingFrame>
    );
  }

  if (step === "permissions") return <PermissionsStep client={client} onNext={() => setStep("project")} />;

  return (
    <OnboardingFrame
      step="project"
      kicker="Ready"
      title="Pick a project"
      lede="The folder velmora works in: one on this computer, or a repository to clone. Your first session starts there."
    >
      <ProjectPicker
        client={client}
        pickFolder={pickFolder}
        onPicked={(repo: RepoRecord) => {
          void reload()
            .catch(() => {})
            .then(() => onDone({ screen: "new", repo: repo.repo_root }));
        }}
      />
    </OnboardingFrame>
  );
}

function StatusLine({ row, on, children }: { row: InstalledProvider; on: boolean; children: React.ReactNode }) {
  return (
    <div className="ob-status" data-provider={row.provider}>
      <Check on={on} />
      <Badge row={row} small />
      <span className="ob-status-name">{nameOf(row)}</span>
      {row.version && <span className="mono ob-status-version">{row.version}</span>}
      <span className="ob-status-note">{children}</span>
    </div>
  );
}

function ProviderCard({
  row,
  picked,
  byUs,
  onPick,
  onUndo,
}: {
  row: InstalledProvider;
  picked: boolean;
  byUs: boolean;
  onPick: () => void;
  onUndo: () => void;
}) {
  const entry = catalogueEntry(row);
  const found = isInstalled(row);
  return (
    <li className={`card ob-card${picked ? " picked" : ""}${found ? " found" : ""}`} aria-label={entry.name}>
      <div className="ob-card-head">
        <Badge row={row} />
        <div>
          <div className="ob-card-name">{entry.name}</div>
          <div className="note-small">by {entry.maker}</div>
        </div>
      </div>
      <p className="ob-card-blurb">{entry.blurb}</p>
      {entry.license.label && <p className="ob-card-license note-small">{entry.license.label}</p>}
      <div className="ob-card-foot">
        {found ? (
          <span className="ob-card-state">
            <Check on />
            {byUs ? (
              `Installed by ${entry.maker}'s installer`
            ) : (
              <>
                Found at <span className="mono">{row.path}</span>
              </>
            )}
            {row.version ? ` · ${row.version}` : ""}
          </span>
        ) : picked ? (
          <span className="ob-card-state">
            <Check on />
            Runs {entry.maker}'s installer
            <button type="button" className="btn-quiet" aria-label={`Undo ${entry.name}`} onClick={onUndo}>
              Undo
            </button>
          </span>
        ) : (
          <button type="button" className="btn" aria-label={`Connect ${entry.name}`} onClick={onPick}>
            Connect
          </button>
        )}
      </div>
    </li>
  );
}

function InstallCard({
  row,
  entry,
  openUrl,
  onRetry,
  onSkip,
}: {
  row: InstalledProvider;
  entry: { status: "starting" | "running" | "done" | "failed"; lines: string[]; error?: string };
  openUrl: OpenUrl;
  onRetry: () => void;
  onSkip: () => void;
}) {
  const c = catalogueEntry(row);
  const open = (url: string) => void openUrl(url).catch(() => {});
  return (
    <ProgressSection
      label={`Installing ${c.name}`}
      testId={`install-${row.provider}`}
      title={
        <span className="ob-install-title">
          <Badge row={row} small />
          <strong>{c.name}</strong>
          <span className="note-small">{c.maker}'s installer</span>
        </span>
      }
      status={entry.status === "starting" || entry.status === "running" ? "running" : entry.status}
      lines={entry.lines}
      failure={{ headline: "Install failed.", message: displayError(entry.error ?? "") }}
      onRetry={onRetry}
      other={{ label: "Skip for now", onClick: onSkip }}
    >
      <dl className="ob-install-facts">
        <dt>From</dt>
        <LinkFact link={c.installer} open={open} rest={`${c.maker}'s official installer, run as-is`} />
        <dt>Into</dt>
        <dd>
          Where {c.maker}'s installer always puts it; {c.name} keeps itself up to date
        </dd>
        <dt>License</dt>
        <LinkFact link={c.license} open={open} rest={`installing accepts these with ${c.maker}; velmora isn't a party to them`} />
      </dl>
    </ProgressSection>
  );
}

/** A fact of an install that leads with a link, when the catalogue has one. */
function LinkFact({ link, open, rest }: { link: { label: string; url: string }; open: (url: string) => void; rest: string }) {
  return (
    <dd>
      {link.label && (
        <>
          <button type="button" className="link-button" onClick={() => open(link.url)}>
            {link.label}
          </button>{" "}
          · {rest}
        </>
      )}
    </dd>
  );
}

function AccountStep({ client, openUrl, onNext }: { client: DaemonClient; openUrl: OpenUrl; onNext: () => void }) {
  const { job, start, clear } = useJob();
  const opened = useRef(new Set<string>());
  const link = job?.progress.find((l) => l.startsWith("http://") || l.startsWith("https://")) ?? null;
  const running = job?.status === "starting" || job?.status === "running";
  const failed = job?.status === "failed";

  useEffect(() => {
    if (!running || !link || opened.current.has(link)) return;
    opened.current.add(link);
    void openUrl(link).catch(() => {});
  }, [running, link, openUrl]);

  useEffect(() => {
    if (job?.status === "done") onNext();
  }, [job?.status]);

  const login = (restart: boolean) => start("Sign in to velmora", () => client.accountLogin(false, restart));
  const skip = () => {
    clear();
    onNext();
  };
  const skipNow = (
    <button type="button" className="btn-quiet" onClick={skip}>
      Skip for now
    </button>
  );
  // a second try starts the sign-in afresh; it leads the row only once the first has failed
  const tryAgain = (className: string) => (
    <button type="button" className={className} onClick={() => login(true)}>
      Try again
    </button>
  );

  return (
    <OnboardingFrame
      step="signin"
      narrow
      kicker="Step 1 of 3"
      title="Sign in to velmora"
      lede="Your account keeps your sessions, repos and usage together on every computer you use."
    >
      {running ? (
        <div className="ob-waiting">
          <p className="status-line" role="status">
            <span className="spinner" aria-hidden="true" /> Waiting for the browser…
          </p>
          <div className="row gap-1">
            {link && (
              <button type="button" className="btn" onClick={() => void openUrl(link).catch(() => {})}>
                Open the tab again
              </button>
            )}
            {tryAgain("btn-quiet")}
            {skipNow}
          </div>
        </div>
      ) : failed ? (
        <>
          <div className="alert" role="alert">
            The sign-in didn't finish: {displayError(job?.error ?? "")}
          </div>
          <div className="row gap-1">
            {tryAgain("btn")}
            {skipNow}
          </div>
        </>
      ) : (
        <div className="row gap-1">
          <button type="button" className="btn-primary" onClick={() => login(false)}>
            Sign in with your browser
          </button>
          {skipNow}
        </div>
      )}
      <p className="note-small ob-footer">
        {running
          ? "A tab opened in your browser. Finish there; this screen moves on by itself."
          : "A tab opens in your browser. Come back here when it's done; nothing to type here."}
        {running || failed ? " You can also sign in later, from Account." : ""}
      </p>
    </OnboardingFrame>
  );
}

function ProviderSignInStep({
  row,
  counter,
  refreshAlert,
  openUrl,
  check,
  onPutOff,
  after,
  ready,
}: {
  row: InstalledProvider;
  counter: string;
  refreshAlert: React.ReactNode;
  openUrl: OpenUrl;
  check: () => Promise<boolean>;
  onPutOff: () => void;
  after: string[];
  ready: string[];
}) {
  const c = catalogueEntry(row);
  const flow = useProviderSignIn({ provider: row.provider, check, details: false });
  const { phase, link } = flow;
  const [code, setCode] = useState("");
  const [sending, setSending] = useState(false);
  const waiting = ["starting", "waiting", "checking", "done"].includes(phase.kind);
  const active = phase.kind !== "idle" && phase.kind !== "done";

  const send = async (e: FormEvent) => {
    e.preventDefault();
    const text = code.trim();
    if (phase.kind !== "code" || text === "" || sending) return;
    setSending(true);
    const sent = await flow.answer(phase.terminal, text);
    setSending(false);
    if (sent) setCode("");
  };

  return (
    <OnboardingFrame
      step="provider-signin"
      narrow
      kicker={`Step 3 of 3${counter}`}
      title={`Sign in to ${c.signin}`}
      lede={`${c.name}${row.version ? ` ${row.version}` : ""} is ready. It signs you in itself, with ${c.maker}, in your browser, using ${c.account}.`}
    >
      <div className="ob-signin" data-phase={phase.kind}>
        {waiting && (
          <div className="row gap-1">
            <p className="status-line" role="status">
              <span className="spinner" aria-hidden="true" /> Waiting for the browser…
            </p>
            {link && (
              <button type="button" className="btn" onClick={() => void openUrl(link).catch(() => {})}>
                Open the tab again
              </button>
            )}
          </div>
        )}
        {phase.kind === "choose" && (
          <>
            <p>{phase.question}</p>
            <div className="row gap-1" role="group" aria-label="Sign-in method">
              {phase.choices.map((choice) => (
                <button key={choice.n} type="button" className="btn" onClick={() => void flow.answer(phase.terminal, choice.n)}>
                  {choice.label}
                </button>
              ))}
            </div>
          </>
        )}
        {phase.kind === "code" && (
          // The code is a secret: a hidden field, sent only to the engine, then forgotten.
          <form className="row gap-1" onSubmit={(e) => void send(e)}>
            <input
              className="input-underline mono ob-code"
              type="password"
              aria-label="Code from the browser"
              placeholder={phase.prompt}
              autoComplete="off"
              spellCheck={false}
              autoFocus
              value={code}
              onChange={(e) => setCode(e.target.value)}
            />
            <button type="submit" className="btn-primary" disabled={code.trim() === "" || sending}>
              Continue
            </button>
          </form>
        )}
        {phase.kind === "idle" && (
          <div className="row gap-1">
            <button type="button" className="btn-primary" onClick={() => flow.start()}>
              Sign in with your browser
            </button>
            <button type="button" className="btn-quiet" onClick={onPutOff}>
              Do this later
            </button>
          </div>
        )}
        {active && (
          <div className="row gap-1">
            <button
              type="button"
              className="btn-quiet"
              onClick={() => {
                setCode("");
                flow.start(true);
              }}
            >
              Try again
            </button>
            <button type="button" className="btn-quiet" onClick={onPutOff}>
              Skip for now
            </button>
          </div>
        )}
        {refreshAlert ??
          (phase.kind === "failed" && (
            <div className="alert" role="alert">
              <span className="pre-line">{displayError(phase.message)}</span>
            </div>
          ))}
      </div>
      <p className="note-small ob-footer">
        velmora never sees the credentials; {c.name} keeps them where it always does.
        {active ? " You can also sign in later, from Settings › Providers." : ""}
        {after.length > 0 ? ` ${joinNames(after)} ${after.length > 1 ? "come next." : "comes next."}` : ""}
        {ready.length > 0 ? ` ${joinNames(ready)} ${ready.length > 1 ? "are signed in already." : "is signed in already."}` : ""}
      </p>
    </OnboardingFrame>
  );
}

function PermissionsStep({ client, onNext }: { client: DaemonClient; onNext: () => void }) {
  const [chosen, setChosen] = useState(0);
  const [applying, setApplying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const cards = useRef<(HTMLButtonElement | null)[]>([]);
  const preset = PRESETS[chosen];

  const onKey = (e: KeyboardEvent<HTMLButtonElement>, index: number) => {
    const next = presetAfter(index, e.key);
    if (next === null) return;
    e.preventDefault();
    setChosen(next);
    cards.current[next]?.focus();
  };

  const apply = async () => {
    setApplying(true);
    setError(null);
    try {
      await client.setPermissionPreset(preset.key);
      onNext();
    } catch (e) {
      setApplying(false);
      setError(`Couldn't apply ${preset.name}: ${displayError(messageOf(e))}`);
    }
  };

  return (
    <OnboardingFrame
      step="permissions"
      kicker="Permissions"
      title="How much should your agents do on their own?"
      lede="Agents stop and wait whenever they need your permission. Pick how often that happens. You can change this, and edit or remove any rule it adds, in Settings → Permissions."
    >
      <div className="ob-presets" role="radiogroup" aria-label="Permission preset">
        {PRESETS.map((p, i) => (
          <button
            key={p.key}
            ref={(el) => {
              cards.current[i] = el;
            }}
            type="button"
            role="radio"
            aria-checked={i === chosen}
            aria-label={p.name}
            tabIndex={i === chosen ? 0 : -1}
            disabled={applying}
            className={i === chosen ? "card ob-preset chosen" : "card ob-preset"}
            onClick={() => setChosen(i)}
            onKeyDown={(e) => onKey(e, i)}
          >
            <span className="ob-preset-head">
              <span className="ob-radio" aria-hidden="true" />
              <span className="ob-preset-name">{p.name}</span>
              {p.key === "autonomous" && <span className="ob-recommended mono">RECOMMENDED</span>}
            </span>
            <span className="ob-preset-who">{p.who}</span>
            <span className="ob-preset-line">
              <span className="label-small">Runs on its own</span>
              {p.runs}
            </span>
            <span className="ob-preset-line">
              <span className="label-small">Asks you</span>
              {p.asks}
            </span>
            <span className="ob-preset-line">
              <span className="label-small">Blocked</span>
              {p.blocked}
            </span>
            <span className="ob-preset-bars">
              <span className="label-small">Interruptions</span>
              {[0, 1, 2, 3].map((b) => (
                <span key={b} className={b < p.bars ? "ob-bar on" : "ob-bar"} aria-hidden="true" />
              ))}
              <span className="ob-often">{p.often}</span>
            </span>
          </button>
        ))}
      </div>
      <p className="ob-preset-note">◇ {preset.note}</p>
      {error && (
        <div className="alert" role="alert">
          {error}
        </div>
      )}
      <div className="ob-foot">
        <p className="note-small">Nothing is locked in. Every rule a preset adds can be edited or removed later.</p>
        <span className="newsession-spacer" />
        <button type="button" className="btn-quiet" disabled={applying} onClick={onNext}>
          Skip for now
        </button>
        <button type="button" className="btn-primary" disabled={applying} onClick={() => void apply()}>
          Continue with {preset.name}
        </button>
      </div>
    </OnboardingFrame>
  );
}
