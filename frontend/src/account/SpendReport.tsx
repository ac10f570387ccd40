import { useEffect, useRef, useState } from "react";
import { displayError, type DaemonClient } from "../engine";
import { RepoPicker, useRepoPicker } from "../frame/RepoPicker";
import { formatDollars, formatTokens } from "./format";
import { messageOf, readCost, type CostReport } from "./model";

const WINDOWS = [7, 30, 90] as const;

function Totals({ report }: { report: CostReport }) {
  let line = `${formatTokens(report.tokens)} tokens in ${report.days} days`;
  if (report.free > 0) line += `, ${formatTokens(report.free)} on free models`;
  if (report.unknown > 0) line += `, ${formatTokens(report.unknown)} at an unknown price`;
  return (
    <div className="acct-total">
      <p className="acct-dollars">{formatDollars(report.dollars)}</p>
      <p className="acct-dim">{line}</p>
    </div>
  );
}

function ModelTable({ report }: { report: CostReport }) {
  if (report.models.length === 0) return <p className="empty-note">Nothing recorded in this window.</p>;
  return (
    <div className="acct-table-wrap">
      <table className="acct-table">
        <thead>
          <tr>
            <th scope="col">model</th>
            <th scope="col">tokens</th>
            <th scope="col">cost</th>
          </tr>
        </thead>
        <tbody>
          {report.models.map((m) => (
            <tr key={m.model}>
              <td className="mono acct-model">{m.model}</td>
              <td>{formatTokens(m.tokens)}</td>
              <td>{formatDollars(m.dollars)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function SpendReport({ client, signedIn, revision }: { client: DaemonClient; signedIn: boolean; revision: number }) {
  const { repo, setRepo, repos } = useRepoPicker();
  const [days, setDays] = useState<number>(30);
  const [report, setReport] = useState<CostReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  const latest = useRef(0);

  useEffect(() => {
    const n = ++latest.current;
    setReport(null);
    setError(null);
    client.cost(repo, days).then(
      (answer) => {
        if (n === latest.current) setReport(readCost(answer, days));
      },
      (e: unknown) => {
        if (n === latest.current) setError(messageOf(e));
      },
    );
  }, [client, repo, days, signedIn, revision]);

  return (
    <section className="acct-card acct-spend" aria-labelledby="acct-spend-title">
      <div className="acct-head">
        <h2 id="acct-spend-title" className="acct-h2">
          Spend
        </h2>
        <RepoPicker repo={repo} setRepo={setRepo} repos={repos} />
      </div>
      <p className="acct-dim">At list prices; a subscription or discount makes the real bill lower.</p>
      <div className="acct-days" role="group" aria-label="Days">
        {WINDOWS.map((w) => (
          <button key={w} type="button" className="acct-day" aria-pressed={days === w} onClick={() => setDays(w)}>
            {w} days
          </button>
        ))}
      </div>
      {error !== null ? (
        <p className="alert" role="alert">
          Could not load the cost report: {displayError(error)}
        </p>
      ) : report === null ? (
        <p className="acct-dim" role="status">
          Loading…
        </p>
      ) : (
        <div className="acct-report" aria-label={`Spend in ${report.days} days`}>
          <Totals report={report} />
          <ModelTable report={report} />
        </div>
      )}
    </section>
  );
}
