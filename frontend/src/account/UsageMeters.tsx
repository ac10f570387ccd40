import { displayError } from "../engine";
import {
  agoText,
  autopilotNotice,
  capWindows,
  clockTime,
  isSoon,
  nowSeconds,
  providerName,
  providerToolName,
  resetLabel,
  resetsIn,
  rollingWindows,
  unreportedText,
  usageLevel,
  usageState,
  useUsage,
  windowLabel,
  type ProviderUsage,
  type UsageWindow,
} from "../providers";

const SWATCH: Record<string, string> = { claude: "warn", codex: "ink", antigravity: "brand", native: "pass" };

export function meterFill(used: number): number {
  return Math.min(100, Math.max(0, used));
}

function WindowMeter({ w, now }: { w: UsageWindow; now: number }) {
  const label = windowLabel(w);
  const used = Math.round(w.used);
  const level = usageLevel(w.used);
  const soon = isSoon(w.resets_at, now);
  return (
    <div className="acct-meter">
      <div className="acct-meter-head">
        <span>{label}</span>
        <span className={`acct-level-${level}`}>{used}% used</span>
      </div>
      <div className="acct-bar" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={used}>
        <div className={`acct-bar-fill acct-fill-${level}`} style={{ width: `${meterFill(w.used)}%` }} />
      </div>
      <p className={soon ? "acct-reset soon" : "acct-reset"}>{resetLabel(w, now)}</p>
    </div>
  );
}

function ProviderBody({ p, now }: { p: ProviderUsage; now: number }) {
  if (!p.known) return <p className="acct-dim">{unreportedText(p.provider)}</p>;
  if (p.limited) {
    let line = "Limit reached";
    if (p.limited_until !== null) {
      line += ` · available again ${resetsIn(p.limited_until, now)}`;
      if (isSoon(p.limited_until, now)) line += ` (${clockTime(p.limited_until)})`;
    }
    return (
      <>
        <p className="acct-limit">{line}</p>
        <p className="acct-dim">
          Workers on {providerName(p.provider)} wait for it; autopilot routes new work to the other providers until then.
        </p>
      </>
    );
  }
  const notice = autopilotNotice(p);
  return (
    <>
      {rollingWindows(p).map((w) => (
        <WindowMeter key={w.name} w={w} now={now} />
      ))}
      {capWindows(p).map((w) => (
        <p key={w.name} className="acct-cap">
          {w.name} cap · {Math.round(w.used)}% used
          {w.resets_at !== null && ` · resets ${resetsIn(w.resets_at, now)}`}
        </p>
      ))}
      {notice && <p className="acct-notice">{notice}</p>}
    </>
  );
}

function ProviderCard({ p, now }: { p: ProviderUsage; now: number }) {
  const name = providerName(p.provider);
  return (
    <article className={`acct-provider edge-${usageState(p, now)}`} aria-label={name}>
      <header className="acct-provider-head">
        <span className={`acct-swatch swatch-${SWATCH[p.provider] ?? "neutral"}`} aria-hidden="true" />
        <strong>{name}</strong>
        <small className="acct-dim">{providerToolName(p.provider)}</small>
        {p.known && p.updated_at !== null && <small className="acct-updated">updated {agoText(p.updated_at, now)}</small>}
      </header>
      <ProviderBody p={p} now={now} />
    </article>
  );
}

export function UsageMeters() {
  const { usage, error } = useUsage();
  const now = nowSeconds();
  return (
    <section className="acct-card acct-usage" aria-labelledby="acct-usage-title">
      <h2 id="acct-usage-title" className="acct-h2">
        Usage
      </h2>
      <p className="acct-dim">
        How much of each provider's subscription allowance is used and when it resets, as the provider's own CLI reports it: Claude
        Code's status line and <code>/usage</code>, Codex's session log, Antigravity's limit errors. velmora never touches a sign-in
        or calls a provider for this.
      </p>
      {usage ? (
        <div className="acct-providers">
          {(Array.isArray(usage.providers) ? usage.providers : []).map((p) => (
            <ProviderCard key={p.provider} p={Array.isArray(p.windows) ? p : { ...p, windows: [] }} now={now} />
          ))}
        </div>
      ) : error !== null ? (
        <p className="alert" role="alert">
          Could not load the usage: {displayError(error)}
        </p>
      ) : (
        <p className="acct-dim" role="status">
          Loading…
        </p>
      )}
    </section>
  );
}
