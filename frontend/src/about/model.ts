// What the About, update and staff rows say, kept apart from the components so the wording can be
// checked without a window.

import type { ReleaseProgress } from "../bridge/services";
import { ageText } from "../model/ages";

const FILE_TITLES: Record<string, string> = {
  LICENSE: "Velmora License",
  "SCHEDULE-A": "Schedule A",
  "THIRD_PARTY_NOTICES.txt": "Third-party notices",
};

export function fileTitle(name: string): string {
  return FILE_TITLES[name] ?? name;
}

// The run number and the commit's short hash that the release branch's builds carry as build metadata.
const RELEASE_BUILD = /\+release\.\d+\.[0-9a-f]{12}$/;

export function isReleaseBuild(version: string | null | undefined): boolean {
  return typeof version === "string" && RELEASE_BUILD.test(version);
}

/** Bytes as megabytes of 1,000,000, with one decimal. */
export function megabytes(bytes: number): string {
  return (bytes / 1_000_000).toFixed(1);
}

/** "Last checked 5m ago", "Last checked just now", or "Not checked yet". */
export function lastCheckedText(lastChecked: number | null | undefined, nowSeconds: number): string {
  if (lastChecked === null || lastChecked === undefined) return "Not checked yet";
  const age = ageText(Math.max(0, nowSeconds - lastChecked));
  return age === "just now" ? "Last checked just now" : `Last checked ${age} ago`;
}

export type ReleaseStep =
  | { kind: "idle" }
  | { kind: "working"; version: string | null; progress: ReleaseProgress | null }
  | { kind: "installed"; version: string }
  | { kind: "latest" }
  | { kind: "restarting"; version: string };

/** The step after one progress message: a "found" names the version, later messages keep it. */
export function progressStep(step: ReleaseStep, progress: ReleaseProgress): ReleaseStep {
  const known = step.kind === "working" ? step.version : null;
  return { kind: "working", version: progress.kind === "found" ? progress.version : known, progress };
}

function named(version: string | null): string {
  return version ? `velmora ${version}` : "velmora";
}

/** The row's line while an install runs. */
export function workingText(version: string | null, progress: ReleaseProgress | null): string {
  if (progress === null) return "Checking the release branch's latest build…";
  switch (progress.kind) {
    case "found":
      return `Found velmora ${progress.version}.`;
    case "downloading":
      return progress.total === null || progress.total === undefined
        ? `Downloading ${named(version)}: ${megabytes(progress.downloaded)} MB`
        : `Downloading ${named(version)}: ${megabytes(progress.downloaded)} of ${megabytes(progress.total)} MB`;
    case "installing":
      return `Installing ${named(version)}…`;
  }
}

export const installedText = (version: string) => `velmora ${version} is installed. Restart to use it.`;

export function messageOf(e: unknown): string {
  if (typeof e === "string") return e;
  return e instanceof Error ? e.message : String(e);
}
