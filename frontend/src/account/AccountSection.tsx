import { useState, type FormEvent } from "react";
import { currentOrgId, orgOptionLabel, type Account } from "./model";

export interface AccountActions {
  busy: boolean;
  signOut: () => void;
  switchOrg: (id: string) => void;
}

export function AccountSection({ account, actions }: { account: Account; actions: AccountActions }) {
  const current = currentOrgId(account);
  const [chosen, setChosen] = useState<string | null>(null);
  const listed = account.orgs !== null && account.orgs.length > 0;
  const choice = (chosen ?? (listed ? current : "")).trim();
  const blocked = actions.busy || choice === "" || choice === current;

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!blocked) actions.switchOrg(choice);
  };

  return (
    <section className="acct-card" aria-labelledby="acct-name">
      <div className="acct-head">
        <h2 id="acct-name" className="acct-h2 acct-name">
          {account.name || "Signed in"}
        </h2>
        <button type="button" className="btn" disabled={actions.busy} onClick={actions.signOut}>
          Sign out
        </button>
      </div>
      {account.org_id && (
        <dl className="acct-kv">
          <dt>org</dt>
          <dd>
            <span className="mono">{account.org_id}</span>
            {account.role && ` (${account.role})`}
          </dd>
        </dl>
      )}
      <form className="acct-switch" aria-label="Switch org" onSubmit={submit}>
        <label className="label-small" htmlFor="acct-org">
          Work under another org
        </label>
        <div className="acct-switch-row">
          {listed ? (
            <select id="acct-org" className="input-underline acct-org" aria-label="Org" value={choice} onChange={(e) => setChosen(e.target.value)}>
              {account.orgs!.map((o) => (
                <option key={o.id} value={o.id}>
                  {orgOptionLabel(o)}
                </option>
              ))}
            </select>
          ) : (
            <input
              id="acct-org"
              className="input-underline mono acct-org"
              aria-label="Org id"
              placeholder="org id"
              spellCheck={false}
              autoComplete="off"
              value={chosen ?? ""}
              onChange={(e) => setChosen(e.target.value)}
            />
          )}
          <button type="submit" className="btn" disabled={blocked}>
            Switch org
          </button>
        </div>
        {!listed && <p className="acct-dim">The engine couldn't list your orgs: give the id.</p>}
      </form>
    </section>
  );
}
