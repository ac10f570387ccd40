import { useState } from "react";
import type { DaemonClient } from "../engine";
import { displayError } from "../engine";
import { ErrorText } from "../engine/ErrorText";
import type { OpenUrl } from "../routes/slots";
import { useJob, type Job } from "../store/job";
import { messageOf } from "./model";
import { firstAddress, useOpenFirstAddress } from "./signInJob";

/** The opener's failure inside the sentence's parentheses, without the full stop a whole sentence gets. */
function openFailure(e: unknown): string {
  return displayError(messageOf(e)).replace(/\.$/, "");
}

// The device code and the lines that say what to do with it are what the user must not miss.
function emphasised(line: string): boolean {
  return line.startsWith("Open ") || /code/i.test(line);
}

function JobBox({ job, onOpenAgain, onDismiss }: { job: Job; onOpenAgain: (address: string) => void; onDismiss: () => void }) {
  const first = firstAddress(job.progress);
  const others = job.progress.filter((_, i) => i !== first?.at);
  return (
    <div className="acct-jobbox" role="status" aria-label={job.label}>
      {job.status === "starting" && <p className="acct-dim">Starting…</p>}
      {job.status === "running" && !first && others.length === 0 && <p className="acct-dim">Waiting for the daemon…</p>}
      {job.status === "running" && first && (
        <>
          <p>Finish signing in in your browser; this page follows along.</p>
          <div className="acct-address">
            <span className="mono">{first.address}</span>
            <button type="button" className="btn" onClick={() => onOpenAgain(first.address)}>
              Open again
            </button>
          </div>
        </>
      )}
      {job.status !== "starting" && others.length > 0 && (
        <ul className="acct-lines">
          {others.map((line, i) => (
            <li key={i} className={emphasised(line) ? "acct-line-strong" : undefined}>
              {line}
            </li>
          ))}
        </ul>
      )}
      {job.status === "done" && <p className="is-pass">Signed in.</p>}
      {job.status === "failed" && (
        <div className="alert" role="alert">
          <span>
            Sign-in failed: <ErrorText text={job.error ?? ""} />
          </span>
          <button type="button" className="btn" onClick={onDismiss}>
            Dismiss
          </button>
        </div>
      )}
    </div>
  );
}

export function SignInSection({ client, openUrl, onSignedIn }: { client: DaemonClient; openUrl: OpenUrl; onSignedIn: () => void }) {
  const { job, busy, start, clear } = useJob();
  const [openError, setOpenError] = useState<string | null>(null);
  const opener = useOpenFirstAddress(job, openUrl, (e) => setOpenError(openFailure(e)));

  const begin = (device: boolean) => {
    opener.forget();
    setOpenError(null);
    start(device ? "Device code sign-in" : "Browser sign-in", () => client.accountLogin(device), onSignedIn);
  };
  const openAgain = (address: string) => {
    setOpenError(null);
    openUrl(address).catch((e: unknown) => setOpenError(openFailure(e)));
  };

  return (
    <section className="acct-card" aria-labelledby="acct-signin-title">
      <h2 id="acct-signin-title" className="acct-h2">
        Not signed in
      </h2>
      {!busy && (
        <div className="row gap-1 acct-actions">
          <button type="button" className="btn-primary" onClick={() => begin(false)}>
            Sign in with your browser
          </button>
          <button type="button" className="btn-quiet" onClick={() => begin(true)}>
            Use a device code instead
          </button>
        </div>
      )}
      {job && (
        <JobBox
          job={job}
          onOpenAgain={openAgain}
          onDismiss={() => {
            setOpenError(null);
            clear();
          }}
        />
      )}
      {openError !== null && (
        <p className="alert" role="alert">
          The browser didn't open ({openError}): open the address above yourself.
        </p>
      )}
    </section>
  );
}
