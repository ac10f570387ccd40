import { useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { displayError } from "../engine";
import { PageHeader } from "../frame/PageHeader";
import { useUsage } from "../providers";
import type { AccountScreenProps } from "../routes/slots";
import { coalesce, StoreContext, useAppState, useSessions } from "../store";
import { AccountSection } from "./AccountSection";
import { messageOf, readAccount, type Account } from "./model";
import { SignInSection } from "./SignInSection";
import { SpendReport } from "./SpendReport";
import { UsageMeters } from "./UsageMeters";
import "./account.css";

function barTexts(bar: unknown): string[] {
  return Array.isArray(bar) ? bar.filter((t): t is string => typeof t === "string" && t.trim() !== "") : [];
}

export function AccountScreen(props: AccountScreenProps) {
  if (!useContext(StoreContext)) throw new Error("AccountScreen needs a <StoreContext.Provider>");
  return <AccountBody {...props} />;
}

function AccountBody({ client, openUrl, section, ask }: AccountScreenProps) {
  const connection = useAppState((s) => s.connection);
  const bar = barTexts(useAppState((s) => s.org.bar));
  const { repos, error: reposError } = useSessions();
  const { reload: reloadUsage } = useUsage();

  const [account, setAccount] = useState<Account | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [revision, setRevision] = useState(0);
  const [busy, setBusy] = useState(false);
  const [messages, setMessages] = useState<string[]>([]);
  const [actionError, setActionError] = useState<string | null>(null);
  const usageRef = useRef<HTMLDivElement>(null);

  // The account is asked for with the first repository, so the first load waits until the list is known
  // (or could not be had); later loads take the list as it is then.
  const firstRepo = useRef<string | null>(null);
  firstRepo.current = repos?.[0]?.repo_root ?? null;
  const reposKnown = repos !== null || reposError !== null;

  const loads = useMemo(
    () =>
      coalesce(async () => {
        try {
          const answer = await client.account(firstRepo.current);
          setAccount(readAccount(answer));
          setLoadError(null);
          setRevision((r) => r + 1);
        } catch (e) {
          setLoadError(messageOf(e));
        }
      }),
    [client],
  );
  const load = useCallback(() => void loads.run(), [loads]);

  useEffect(() => {
    void reloadUsage();
  }, [reloadUsage]);

  useEffect(() => {
    if (reposKnown && (connection === "open" || connection === "idle")) load();
  }, [connection, load, reposKnown]);

  const known = account !== null;
  useEffect(() => {
    if (section === "usage" && known) usageRef.current?.scrollIntoView?.({ behavior: "smooth", block: "start" });
  }, [section, ask, known]);

  const act = (run: () => Promise<{ messages?: unknown }>) => {
    if (busy) return;
    setBusy(true);
    setActionError(null);
    setMessages([]);
    run().then(
      (answer) => {
        setBusy(false);
        const list = Array.isArray(answer?.messages) ? answer.messages.filter((m): m is string => typeof m === "string") : [];
        setMessages(list);
        load();
      },
      (e: unknown) => {
        setBusy(false);
        setActionError(messageOf(e));
      },
    );
  };
  const actions = {
    busy,
    signOut: () => act(() => client.accountLogout()),
    switchOrg: (id: string) => act(() => client.switchOrg(id)),
  };

  return (
    <div className="acct-screen">
      <PageHeader title="Account" />
      {bar.length > 0 && <p className="note-brand acct-orgbar">{bar.join(" · ")}</p>}
      {loadError !== null && (
        <div className="alert" role="alert">
          <span>Could not load the account: {displayError(loadError)}</span>
          <button type="button" className="btn" onClick={load}>
            Retry
          </button>
        </div>
      )}
      {account === null && loadError === null && (
        <p className="acct-dim" role="status">
          Loading…
        </p>
      )}
      {account !== null && (
        <>
          <div className="acct-columns">
            <div className="acct-left">
              {messages.length > 0 && (
                <ul className="note-brand acct-messages" role="status">
                  {messages.map((m, i) => (
                    <li key={i}>{displayError(m)}</li>
                  ))}
                </ul>
              )}
              {actionError !== null && (
                <p className="alert" role="alert">
                  {displayError(actionError)}
                </p>
              )}
              {account.signed_in ? (
                <AccountSection account={account} actions={actions} />
              ) : (
                <SignInSection client={client} openUrl={openUrl} onSignedIn={load} />
              )}
            </div>
            <SpendReport client={client} signedIn={account.signed_in} revision={revision} />
          </div>
          <div ref={usageRef} className="acct-usage-anchor">
            <UsageMeters />
          </div>
        </>
      )}
    </div>
  );
}
