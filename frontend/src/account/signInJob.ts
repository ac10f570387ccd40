// What the cloud sign-in jobs share: finding the address among the job's lines and opening it once.
import { useEffect, useRef } from "react";
import type { Job } from "../store/job";

export function isAddressLine(line: string): boolean {
  const s = line.trim();
  if (!/^https?:\/\/\S+$/i.test(s)) return false;
  try {
    new URL(s);
    return true;
  } catch {
    return false;
  }
}

/** The first address among the lines, which is the one the user must open; later ones are just lines. */
export function firstAddress(lines: readonly string[]): { address: string; at: number } | null {
  const at = lines.findIndex(isAddressLine);
  return at < 0 ? null : { address: lines[at].trim(), at };
}

/** Opens the running job's first address once per job, however often its lines change afterwards. */
export function useOpenFirstAddress(job: Job | null, open: (url: string) => Promise<void>, onFail?: (error: unknown) => void) {
  const opened = useRef<string | undefined>(undefined);
  const failed = useRef(onFail);
  failed.current = onFail;
  useEffect(() => {
    if (!job || job.status !== "running" || job.id === undefined || opened.current === job.id) return;
    const first = firstAddress(job.progress);
    if (!first) return;
    opened.current = job.id;
    open(first.address).catch((e: unknown) => failed.current?.(e));
  }, [job, open]);
  return {
    /** A new sign-in opens its address even if the engine gave it an id seen before. */
    forget: () => {
      opened.current = undefined;
    },
  };
}
