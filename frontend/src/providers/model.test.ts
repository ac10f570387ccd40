import {
  agentProviderName,
  anyReady,
  catalogueEntry,
  isInstalled,
  isOff,
  isReady,
  joinNames,
  needsSignIn,
  providerName,
  providerProblems,
  providerToolName,
  settingsNote,
  type InstalledProvider,
} from "./catalogue";
import { isOnboarded, markOnboarded } from "./onboarded";
import { detectSignInPrompt, lastUrl, stripTerminalText } from "./terminalText";
import {
  agoText,
  autopilotNotice,
  nearReading,
  resetLabel,
  usageState,
  windowLabel,
  type ProviderUsage,
  type UsageWindow,
} from "./usage";

// Clock texts are local times: a zone with a half-hour offset shows any slip into UTC in the minutes.
(globalThis as unknown as { process: { env: Record<string, string> } }).process.env.TZ = "Asia/Kolkata";

const row = (over: Partial<InstalledProvider>): InstalledProvider => ({
  provider: "codex",
  name: "Codex CLI",
  state: "installed",
  path: "/usr/bin/codex",
  version: "1.0",
  signed_in: true,
  ...over,
});

describe("provider names", () => {
  it.each([
    ["claude", "Claude", "Claude Code", "Claude"],
    ["antigravity", "Antigravity", "Antigravity", "Gemini (Antigravity)"],
    ["native", "Local model", "local model server", "Local (native)"],
    ["shell", "Shell", "Shell", "Shell"],
    ["subagent", "Subagent", "Subagent", "Subagent"],
    ["mistral", "Mistral", "Mistral", "mistral"],
    ["toString", "ToString", "ToString", "toString"],
  ])("%s", (key, provider, tool, agent) => {
    expect([providerName(key), providerToolName(key), agentProviderName(key)]).toEqual([provider, tool, agent]);
  });

  it("describes a provider outside the catalogue by its row, with no links", () => {
    const entry = catalogueEntry({ provider: "aider", name: "Aider" });
    expect(entry).toMatchObject({ name: "Aider", maker: "Aider", blurb: "", signin: "Aider", account: "its own account" });
    expect(entry.installer.label + entry.license.label).toBe("");
    expect(settingsNote({ provider: "aider", name: "Aider" })).toBe("velmora keeps its own copy of Aider's settings.");
    expect(settingsNote({ provider: "antigravity", name: "x" })).toBe("Antigravity shares its settings with yours, in ~/.gemini.");
  });

  it("labels a catalogue link with its own address", () => {
    const { installer } = catalogueEntry({ provider: "claude", name: "" });
    expect(installer.url).toBe(`https://${installer.label}`);
  });

  it.each([
    [[], ""],
    [["Codex"], "Codex"],
    [["Codex", "OpenCode"], "Codex and OpenCode"],
    [["Claude Code", "Codex", "OpenCode"], "Claude Code, Codex and OpenCode"],
  ])("joins %j", (items, text) => {
    expect(joinNames(items)).toBe(text);
  });
});

describe("installed rows", () => {
  it.each([
    ["signed in", {}, { installed: true, off: false, ready: true, signIn: false }],
    ["sign-in unconfirmed", { signed_in: null }, { installed: true, off: false, ready: false, signIn: true }],
    ["signed out", { signed_in: false }, { installed: true, off: false, ready: false, signIn: true }],
    ["installed without a path", { path: "" }, { installed: false, off: false, ready: false, signIn: false }],
    ["turned off", { state: "off" }, { installed: false, off: true, ready: false, signIn: false }],
    ["missing", { state: "missing", path: null }, { installed: false, off: false, ready: false, signIn: false }],
  ])("%s", (_, over, expected) => {
    const r = row(over);
    expect({ installed: isInstalled(r), off: isOff(r), ready: isReady(r), signIn: needsSignIn(r) }).toEqual(expected);
  });

  it("is ready when any row is", () => {
    expect(anyReady([row({ signed_in: null }), row({ provider: "claude" })])).toBe(true);
    expect(anyReady([row({ signed_in: null })])).toBe(false);
  });

  it("lists sign-outs in row order, then failed installs, by their best name", () => {
    const rows = [
      row({ provider: "aider", name: "Aider", signed_in: false }),
      row({ provider: "codex", signed_in: null }),
      row({ provider: "claude", signed_in: false }),
      row({ provider: "opencode", state: "off", signed_in: false }),
    ];
    const installs = {
      antigravity: { status: "failed" as const, lines: [], error: "no network" },
      opencode: { status: "done" as const, lines: [] },
      zed: { status: "failed" as const, lines: [] },
    };
    expect(providerProblems(rows, installs)).toEqual([
      { provider: "aider", kind: "signed_out", text: "Aider signed out" },
      { provider: "claude", kind: "signed_out", text: "Claude Code signed out" },
      { provider: "antigravity", kind: "install_failed", text: "Antigravity install failed" },
      { provider: "zed", kind: "install_failed", text: "zed install failed" },
    ]);
    expect(providerProblems(null, {})).toEqual([]);
  });
});

describe("onboarded flag", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    localStorage.clear();
  });

  it("reads only the stored 1 as set", () => {
    expect(isOnboarded()).toBe(false);
    localStorage.setItem("velmora.onboarded", "true");
    expect(isOnboarded()).toBe(false);
    markOnboarded();
    expect(localStorage.getItem("velmora.onboarded")).toBe("1");
    expect(isOnboarded()).toBe(true);
  });

  it("reads a storage failure as not set and skips the write", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(isOnboarded()).toBe(false);
    expect(() => markOnboarded()).not.toThrow();
  });
});

describe("usage", () => {
  // Thursday 17 December 2026, 15:05 in the test's zone.
  const now = Date.UTC(2026, 11, 17, 9, 35) / 1000;
  const win = (over: Partial<UsageWindow>): UsageWindow => ({
    name: "5-hour",
    short: "5h",
    used: 10,
    minutes: 300,
    resets_at: now + 4 * 3600,
    ...over,
  });
  const provider = (windows: UsageWindow[], over: Partial<ProviderUsage> = {}): ProviderUsage => ({
    provider: "claude",
    known: true,
    limited: false,
    limited_until: null,
    updated_at: null,
    windows,
    ...over,
  });

  it.each([
    ["85% and 40%", [win({ used: 40 }), win({ name: "weekly", short: "7d", used: 85 })], {}, "warn"],
    ["exactly 90%", [win({ used: 90 })], {}, "stop"],
    ["40% resetting within the hour", [win({ used: 40, resets_at: now + 1800 })], {}, "soon"],
    ["40% with a reset already past", [win({ used: 40, resets_at: now - 60 })], {}, "soon"],
    ["40% resetting later", [win({ used: 40 })], {}, "ok"],
    ["caps only, however full", [win({ name: "Opus", short: "Opus", used: 99 })], {}, "none"],
    ["nothing reported", [win({ used: 95 })], { known: false }, "none"],
    ["refused for its limit", [win({ used: 20 })], { limited: true }, "limit"],
  ])("%s reads %s", (_, windows, over, state) => {
    expect(usageState(provider(windows, over), now)).toBe(state);
  });

  it.each([
    ["20 seconds away", now + 20, "Resets in 1 min (3:05pm)"],
    ["45 minutes away", now + 45 * 60, "Resets in 45 min (3:50pm)"],
    ["2 hours away the same day", now + 2 * 3600, "Resets 5:05pm"],
    ["just after midnight", Date.UTC(2026, 11, 17, 18, 30) / 1000 + 60, "Resets Fri 12:01am"],
    ["next Monday morning", Date.UTC(2026, 11, 21, 3, 0) / 1000, "Resets Mon 8:30am"],
    ["unknown", null, "Reset time unknown"],
  ])("a reset %s", (_, resets_at, text) => {
    expect(resetLabel(win({ resets_at }), now)).toBe(text);
  });

  it.each([
    [win({}), "5-hour window"],
    [win({ name: "weekly", short: "weekly", minutes: 10080 }), "weekly cap, this week"],
    [win({ name: "Opus", short: "Opus", minutes: 1440 }), "Opus cap"],
  ])("labels %j", (w, text) => {
    expect(windowLabel(w)).toBe(text);
  });

  it.each([
    [now - 20, "just now"],
    [now - 45 * 60 + 10, "45 min ago"],
    [now - 90 * 60, "2h ago"],
    [now - 150 * 60, "3h ago"],
  ])("ago of %d", (t, text) => {
    expect(agoText(t, now)).toBe(text);
  });

  it("reads the first near reading with the others counted", () => {
    const tomorrow = Date.UTC(2026, 11, 18, 3, 0) / 1000;
    expect(
      nearReading(
        [
          { provider: "codex", reason: "limited", used: 100, resets_at: tomorrow },
          { provider: "claude", reason: "high", used: 84, resets_at: null },
        ],
        now,
      ),
    ).toEqual({ provider: "codex", text: "Codex limit · Fri 8:30am", more: 1 });
    expect(nearReading([{ provider: "claude", reason: "high", used: 83.6, resets_at: now + 600 }], now)?.text).toBe(
      "Claude 84% · in 10 min",
    );
    expect(nearReading([{ provider: "native", reason: "high", used: null, resets_at: null }], now)?.text).toBe("Local model");
    expect(nearReading([], now)).toBeNull();
  });

  it.each([
    ["claude", 80, "Past 80%. Autopilot stops starting new Claude work at 90% and pauses running Claude workers until the window resets."],
    ["claude", 90, "Past 90%: autopilot has stopped starting new Claude work and paused the Claude workers that were running; they resume when the window resets."],
    ["codex", 80.0, "Past 80%. Autopilot stops starting new Codex work at 90%."],
    ["codex", 93, "Past 90%: autopilot has stopped starting new Codex work."],
    ["codex", 79.9, null],
  ])("autopilot notice for %s at %d%%", (key, used, text) => {
    expect(autopilotNotice(provider([win({ used })], { provider: key }))).toBe(text);
  });
});

describe("terminal text", () => {
  it.each([
    ["colours and cursor moves", "\x1b[1;32mok\x1b[0m \x1b[2K\x1b[?25ldone\r\n", "ok done\n"],
    ["a title ended by a bell", "\x1b]0;velmora setup\x07next", "next"],
    ["a hyperlink ended by ESC \\", "\x1b]8;;https://x.test\x1b\\link\x1b]8;;\x1b\\ here", "link here"],
    ["two-character escapes", "a\x1bMb\x1bEc\x1b\\d", "abcd"],
    ["carriage returns of a progress line", "10%\r50%\r100%\n", "10%50%100%\n"],
  ])("drops %s", (_, raw, text) => {
    expect(stripTerminalText(new TextEncoder().encode(raw))).toBe(text);
  });

  it("decodes UTF-8 split nowhere and keeps it", () => {
    expect(stripTerminalText(new TextEncoder().encode("\x1b[33m❯ café\x1b[0m"))).toBe("❯ café");
  });

  it.each([
    ["none", "no address here", null],
    ["the last of two", "see http://a.test/x then https://b.test/y?q=1&r=2 now", "https://b.test/y?q=1&r=2"],
    ["up to a quote or bracket", `open "https://auth.test/cb?c=1" or <https://auth.test/z>`, "https://auth.test/z"],
  ])("last address: %s", (_, text, url) => {
    expect(lastUrl(text)).toBe(url);
  });
});

describe("sign-in prompts", () => {
  const menu = [
    "Welcome to Codex",
    "",
    "How would you like to sign in?",
    "❯ 1. Sign in with ChatGPT (recommended for Plus and Pro)",
    "  2) Provide your own API key",
    "",
    "Press Enter to confirm",
  ].join("\n");

  it("offers a menu's entries without their remarks", () => {
    expect(detectSignInPrompt(menu)).toEqual({
      kind: "choose",
      question: "How would you like to sign in?",
      choices: [
        { n: "1", label: "Sign in with ChatGPT" },
        { n: "2", label: "Provide your own API key" },
      ],
    });
  });

  it.each([
    ["one numbered line is no menu", "Which account do you use?\n1. Personal account"],
    ["a menu without a question is no menu", "Steps:\n1. Open the page\n2. Come back"],
    ["a menu that scrolled out of the last 12 lines", `${menu}\n${"output\n".repeat(12)}`],
  ])("%s", (_, text) => {
    expect(detectSignInPrompt(text)).toBeNull();
  });

  it("asks for a code with the whole trimmed line", () => {
    expect(detectSignInPrompt("Open https://auth.test/x\n   Paste the code here > ")).toEqual({
      kind: "code",
      prompt: "Paste the code here >",
    });
    expect(detectSignInPrompt("Authorization Code:")).toEqual({ kind: "code", prompt: "Authorization Code:" });
  });
});
