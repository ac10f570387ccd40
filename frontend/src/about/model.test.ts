import { fileTitle, isReleaseBuild, lastCheckedText, megabytes, progressStep, workingText, type ReleaseStep } from "./model";

describe("numbers and names", () => {
  it.each([
    [12_345_678, "12.3"],
    [50_000_000, "50.0"],
    [0, "0.0"],
    [49_999, "0.0"],
    [50_000, "0.1"],
  ])("%d bytes read %s MB", (bytes, shown) => {
    expect(megabytes(bytes)).toBe(shown);
  });

  it.each([
    ["0.2.5", false],
    ["0.2.5+release.42.0123456789ab", true],
    ["0.2.5+release.42.0123456789a", false],
    ["0.2.5+release.42.0123456789aB", false],
    ["0.2.5+release.42.0123456789abc", false],
    ["0.2.5+release..0123456789ab", false],
    ["0.2.5-rc.1+release.7.ffffffffffff", true],
    ["0.2.5+release.42.0123456789ab.extra", false],
  ])("%j is a release-branch build: %s", (version, yes) => {
    expect(isReleaseBuild(version)).toBe(yes);
  });

  it.each([
    ["LICENSE", "Velmora License"],
    ["SCHEDULE-A", "Schedule A"],
    ["THIRD_PARTY_NOTICES.txt", "Third-party notices"],
    ["NOTICE", "NOTICE"],
  ])("the file %s is titled %j", (name, title) => {
    expect(fileTitle(name)).toBe(title);
  });

  it.each([
    [null, "Not checked yet"],
    [1_000_000 - 59, "Last checked just now"],
    [1_000_000 - 300, "Last checked 5m ago"],
    [1_000_000 - 7_200, "Last checked 2h ago"],
    // a clock set back since the check still reads as just now, not as a negative age
    [1_000_000 + 90, "Last checked just now"],
  ])("last checked at %j reads %j", (at, text) => {
    expect(lastCheckedText(at, 1_000_000)).toBe(text);
  });
});

describe("a release row's line while it installs", () => {
  const steps = (...messages: Parameters<typeof progressStep>[1][]) =>
    messages.reduce<ReleaseStep>((s, m) => progressStep(s, m), { kind: "working", version: null, progress: null });

  it.each([
    ["nothing yet", steps(), "Checking the release branch's latest build…"],
    ["found", steps({ kind: "found", version: "0.3.0" }), "Found velmora 0.3.0."],
    [
      "downloading of a known size",
      steps({ kind: "found", version: "0.3.0" }, { kind: "downloading", downloaded: 12_345_678, total: 50_000_000 }),
      "Downloading velmora 0.3.0: 12.3 of 50.0 MB",
    ],
    [
      "downloading of no known size",
      steps({ kind: "found", version: "0.3.0" }, { kind: "downloading", downloaded: 12_345_678, total: null }),
      "Downloading velmora 0.3.0: 12.3 MB",
    ],
    [
      "installing keeps the version found first",
      steps({ kind: "found", version: "0.3.0" }, { kind: "downloading", downloaded: 1, total: 2 }, { kind: "installing" }),
      "Installing velmora 0.3.0…",
    ],
  ])("%s", (_, step, text) => {
    if (step.kind !== "working") throw new Error("not working");
    expect(workingText(step.version, step.progress)).toBe(text);
  });
});
