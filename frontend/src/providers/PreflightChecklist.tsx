import { useRef, useState } from "react";
import { asPreflight, useDaemon, type Preflight, type PreflightAction, type PreflightItem } from "../engine";
import { providerLabel } from "../model";
import { SecretForm } from "./SecretInput";
import { SignInFlow } from "./SignInFlow";
import "./providers.css";

export interface PreflightChecklistProps {
  preflight: Preflight;
  onRefresh: (next: Preflight) => void;
  onLaunch: () => void;
  launchLabel?: string;
  repo?: string | null;
}

const KIND_LABELS: Record<string, string> = { signin: "Sign in", key: "API key", trust: "Trust", consent: "Consent" };

function kindLabel(kind: string | undefined): string {
  return kind !== undefined && Object.prototype.hasOwnProperty.call(KIND_LABELS, kind) ? KIND_LABELS[kind] : "";
}

function messageOf(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** What a provider asks for before its agent can start, each item settled in place; the launch button waits for all of them. */
export function PreflightChecklist({ preflight, onRefresh, onLaunch, launchLabel = "Start", repo }: PreflightChecklistProps) {
  const provider = providerLabel(preflight.provider);
  const open = preflight.items.filter((i) => !i.done);
  const lede =
    open.length === 0
      ? "Everything it asked for is settled."
      : `${provider} asks for ${open.length === 1 ? "one thing" : `${open.length} things`} first. Nothing here opens a terminal.`;
  return (
    <section className="preflight card" aria-label={`Before ${provider} can start`}>
      <h3 className="preflight-title">{open.length === 0 ? `${provider} is ready` : `Before ${provider} can start`}</h3>
      <p className="note-small">{lede}</p>
      <ul className="preflight-items">
        {preflight.items.map((item, i) => (
          <li key={item.id ?? i} className={item.done ? "preflight-item done" : "preflight-item"}>
            <span className="preflight-mark" aria-hidden="true">
              {item.done ? "✓" : ""}
            </span>
            <div className="preflight-body">
              <div className="preflight-head">
                <span className="preflight-kind">{kindLabel(item.kind)}</span>
                <span className="preflight-label">{item.label ?? item.title ?? ""}</span>
              </div>
              {!item.done && (
                <>
                  {typeof item.detail === "string" && item.detail !== "" && <p className="note-small">{item.detail}</p>}
                  <ItemControl item={item} provider={preflight.provider} repo={repo ?? null} onRefresh={onRefresh} />
                </>
              )}
            </div>
          </li>
        ))}
      </ul>
      <div className="preflight-foot">
        <button type="button" className="btn-primary" disabled={open.length > 0} onClick={onLaunch}>
          {launchLabel}
        </button>
        {open.length > 0 && repo && (
          <span className="note-small">
            in <span className="mono">{repo}</span>
          </span>
        )}
      </div>
    </section>
  );
}

/** One open item of a provider's checklist, and where the refreshed checklist goes once it is settled. */
interface ItemProps {
  item: PreflightItem;
  provider: string;
  repo: string | null;
  onRefresh: (next: Preflight) => void;
}

function ItemControl(props: ItemProps) {
  switch (props.item.kind) {
    case "signin":
      return props.item.action?.name === "check" ? <SettleButton label="Check again" {...props} /> : <SignInItem {...props} />;
    case "key":
      return <ApiKeyField {...props} />;
    case "trust":
      return <SettleButton label="Trust this folder" {...props} />;
    case "consent":
      return <SettleButton label="Agree" {...props} />;
    default:
      return null;
  }
}

// The refreshed checklist no longer lists a sign-in that succeeded, which would take the flow and its
// "Signed in" with it at once: it is handed over when the flow has shown that and gone back to rest.
function SignInItem({ item, provider, repo, onRefresh }: ItemProps) {
  const client = useDaemon();
  const body = item.action?.body ?? null;
  const refresh = () => client.preflight(provider, repo, body);
  const pending = useRef<Promise<Preflight | null> | null>(null);
  const active = useRef(false);
  const handOver = () => {
    const next = pending.current;
    pending.current = null;
    void next?.then((p) => p && onRefresh(p));
  };
  return (
    <SignInFlow
      provider={provider}
      loginContext={body}
      check={async () => !(await refresh()).items.some((i) => !i.done && i.id === item.id)}
      onActive={(a) => {
        active.current = a;
        if (!a) handOver();
      }}
      onDone={(signedIn) => {
        pending.current = refresh().catch(() => null);
        if (!signedIn || !active.current) handOver();
      }}
    />
  );
}

export function SettleButton({ label, item, provider, repo, onRefresh }: ItemProps & { label: string }) {
  const client = useDaemon();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const settle = async () => {
    setBusy(true);
    setError(null);
    try {
      const answer = asPreflight(await client.settlePreflight(provider, item.id ?? "", item.action as PreflightAction | null, repo), provider);
      // an answer that is no checklist says nothing of what is left: ask for the list itself
      onRefresh(answer && Array.isArray(answer.items) ? answer : await client.preflight(provider, repo));
    } catch (e) {
      setError(messageOf(e));
    }
    setBusy(false);
  };
  return (
    <span className="settle">
      <button type="button" className="btn" disabled={busy} onClick={() => void settle()}>
        {label}
      </button>
      {error !== null && (
        <span className="settle-error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}

// A key is a secret: it goes only to the engine, in a field the browser neither shows nor remembers,
// is cleared once stored, and is dropped with the form.
export function ApiKeyField({ item, provider, repo, onRefresh }: ItemProps) {
  const client = useDaemon();
  const name = typeof item.key_name === "string" && item.key_name !== "" ? item.key_name : "API_KEY";
  return (
    <SecretForm
      name={name}
      className="apikey"
      rowClassName="apikey-row"
      placeholder={`${name} for ${providerLabel(provider)}`}
      store={(value) => client.putKey(name, value)}
      failureText={messageOf}
      onStored={() => void client.preflight(provider, repo).then(onRefresh, () => {})}
    />
  );
}
