import { useState } from "react";
import type { RepoRecord } from "../engine";
import { useSessions } from "../store";

/** The chosen repository, kept only while it is still listed; else the first listed one. */
export function pickRepo(chosen: string | null, repos: readonly RepoRecord[] | null): string | null {
  if (!repos || repos.length === 0) return null;
  return chosen !== null && repos.some((r) => r.repo_root === chosen) ? chosen : repos[0].repo_root;
}

export function useRepoPicker() {
  const { repos } = useSessions();
  const [chosen, setRepo] = useState<string | null>(null);
  return { repo: pickRepo(chosen, repos), setRepo, repos };
}

export function RepoPicker({
  repo,
  setRepo,
  repos,
  disabled,
}: {
  repo: string | null;
  setRepo: (root: string) => void;
  repos: readonly RepoRecord[] | null;
  disabled?: boolean;
}) {
  if (!repos || repos.length < 2) return null;
  return (
    <select className="input-underline" aria-label="Repo" value={repo ?? ""} disabled={disabled} onChange={(e) => setRepo(e.target.value)}>
      {repo === null && <option value="" />}
      {repos.map((r) => (
        <option key={r.repo_root} value={r.repo_root}>
          {r.name}
        </option>
      ))}
    </select>
  );
}
