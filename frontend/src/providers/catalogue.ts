// What every screen knows about the coding-agent providers: their names, the catalogue of makers and
// links, the rows the engine reports for installed tools, and the problems worth showing from them.

export type ProviderKey = "claude" | "codex" | "opencode" | "antigravity";

export const catalogueKeys: readonly ProviderKey[] = ["claude", "codex", "opencode", "antigravity"];

interface Names {
  provider?: string;
  tool?: string;
  agent?: string;
}

const NAMES: Record<string, Names> = {
  claude: { provider: "Claude", tool: "Claude Code", agent: "Claude" },
  codex: { provider: "Codex", tool: "Codex", agent: "Codex" },
  antigravity: { provider: "Antigravity", tool: "Antigravity", agent: "Gemini (Antigravity)" },
  opencode: { provider: "OpenCode", tool: "OpenCode", agent: "OpenCode" },
  native: { provider: "Local model", tool: "local model server", agent: "Local (native)" },
  shell: { agent: "Shell" },
  subagent: { agent: "Subagent" },
};

function names(key: string): Names {
  return Object.prototype.hasOwnProperty.call(NAMES, key) ? NAMES[key] : {};
}

export function providerName(key: string): string {
  return names(key).provider ?? key.charAt(0).toUpperCase() + key.slice(1);
}

export function providerToolName(key: string): string {
  return names(key).tool ?? providerName(key);
}

export function agentProviderName(key: string): string {
  return names(key).agent ?? key;
}

export interface Link {
  label: string;
  url: string;
}

export interface CatalogueEntry {
  name: string;
  maker: string;
  blurb: string;
  installer: Link;
  license: Link;
  signin: string;
  account: string;
}

// A link's label is its address without the scheme, so the two can never disagree.
function link(url: string): Link {
  return { label: url.replace(/^https?:\/\//, ""), url };
}

export const providerCatalogue: Record<ProviderKey, CatalogueEntry> = {
  claude: {
    name: "Claude Code",
    maker: "Anthropic",
    blurb: "Anthropic's agent in the terminal, for the Claude models.",
    installer: link("https://claude.ai/install.sh"),
    license: { label: "Anthropic Commercial Terms of Service", url: "https://www.anthropic.com/legal/commercial-terms" },
    signin: "Claude",
    account: "your Claude subscription or Console account",
  },
  codex: {
    name: "Codex",
    maker: "OpenAI",
    blurb: "OpenAI's agent in the terminal, for the GPT models.",
    installer: link("https://github.com/openai/codex#quickstart"),
    license: { label: "Apache License 2.0", url: "https://github.com/openai/codex/blob/main/LICENSE" },
    signin: "OpenAI",
    account: "your ChatGPT account",
  },
  opencode: {
    name: "OpenCode",
    maker: "Anomaly",
    blurb: "The open-source agent that runs on the models you bring.",
    installer: link("https://opencode.ai/install"),
    license: { label: "MIT License", url: "https://github.com/sst/opencode/blob/dev/LICENSE" },
    signin: "OpenCode",
    account: "a model provider of your choice",
  },
  antigravity: {
    name: "Antigravity",
    maker: "Google",
    blurb: "Google's agent for the Gemini models.",
    installer: link("https://antigravity.google"),
    license: { label: "Google Antigravity Terms of Service", url: "https://antigravity.google/terms" },
    signin: "Google",
    account: "your Google account",
  },
};

export interface InstalledProvider {
  provider: string;
  name: string;
  state: string;
  path: string | null;
  version: string | null;
  signed_in: boolean | null;
}

function inCatalogue(key: string): key is ProviderKey {
  return Object.prototype.hasOwnProperty.call(providerCatalogue, key);
}

export function catalogueEntry(row: Pick<InstalledProvider, "provider" | "name">): CatalogueEntry {
  if (inCatalogue(row.provider)) return providerCatalogue[row.provider];
  const none = { label: "", url: "" };
  return { name: row.name, maker: row.name, blurb: "", installer: none, license: none, signin: row.name, account: "its own account" };
}

export function settingsNote(row: Pick<InstalledProvider, "provider" | "name">): string {
  const name = catalogueEntry(row).name;
  return row.provider === "antigravity"
    ? `${name} shares its settings with yours, in ~/.gemini.`
    : `velmora keeps its own copy of ${name}'s settings.`;
}

export function isInstalled(row: InstalledProvider): boolean {
  return row.state === "installed" && typeof row.path === "string" && row.path !== "";
}

export function isOff(row: InstalledProvider): boolean {
  return row.state === "off";
}

export function isReady(row: InstalledProvider): boolean {
  return isInstalled(row) && row.signed_in === true;
}

export function needsSignIn(row: InstalledProvider): boolean {
  return isInstalled(row) && row.signed_in !== true;
}

export function anyReady(rows: readonly InstalledProvider[]): boolean {
  return rows.some(isReady);
}

export function joinNames(items: readonly string[]): string {
  if (items.length <= 1) return items[0] ?? "";
  return `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`;
}

export interface InstallEntry {
  status: "starting" | "running" | "done" | "failed";
  lines: string[];
  job?: string;
  error?: string;
}

export interface ProviderProblem {
  provider: string;
  kind: "signed_out" | "install_failed";
  text: string;
}

export function providerProblems(
  rows: readonly InstalledProvider[] | null,
  installs: Readonly<Record<string, InstallEntry>>,
): ProviderProblem[] {
  const list = rows ?? [];
  const nameOf = (key: string) => {
    if (inCatalogue(key)) return providerCatalogue[key].name;
    return list.find((r) => r.provider === key)?.name || key;
  };
  const problems: ProviderProblem[] = [];
  for (const row of list) {
    if (isInstalled(row) && row.signed_in === false)
      problems.push({ provider: row.provider, kind: "signed_out", text: `${nameOf(row.provider)} signed out` });
  }
  for (const [key, entry] of Object.entries(installs)) {
    if (entry.status === "failed") problems.push({ provider: key, kind: "install_failed", text: `${nameOf(key)} install failed` });
  }
  return problems;
}
