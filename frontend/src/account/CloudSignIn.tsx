// The cloud sign-in the inbox offers when the engine reports that the velmora sign-in has expired.
import { useCallback } from "react";
import { ErrorText } from "../engine/ErrorText";
import { useDaemon } from "../engine/context";
import { openUrl } from "../frame/links";
import { useJob, type Job } from "../store/job";
import { firstAddress, useOpenFirstAddress } from "./signInJob";
import "./account.css";

export function useCloudSignIn(): { job: Job | null; busy: boolean; start: () => void } {
  const client = useDaemon();
  const { job, busy, start } = useJob();
  // nothing to tell the user from the inbox's small card: the status line already says to finish in the browser
  useOpenFirstAddress(job, openUrl);
  const begin = useCallback(() => start("Browser sign-in", () => client.accountLogin(false)), [start, client]);
  return { job, busy, start: begin };
}

export function CloudSignInStatus({ job, compact }: { job: Job | null; compact?: boolean }) {
  if (!job) return null;
  let body;
  let tone = "";
  switch (job.status) {
    case "starting":
      body = "Starting the sign-in…";
      break;
    case "running":
      body = firstAddress(job.progress) ? "Finish signing in in your browser; this follows along." : "Waiting for the daemon…";
      break;
    case "done":
      body = "Signed in again.";
      tone = " is-pass";
      break;
    case "failed":
      body = (
        <>
          Sign-in failed: <ErrorText text={job.error ?? ""} />
        </>
      );
      tone = " is-warn";
      break;
  }
  return (
    <p className={`cloud-signin-status${compact ? " compact" : ""}${tone}`} role="status">
      {body}
    </p>
  );
}
