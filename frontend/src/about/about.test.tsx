import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { relayLog } from "../bridge/relayLog";
import { changelogUrl, type About, type AppUpdater, type AppUpdates, type ReleaseBuildUpdater, type ReleaseProgress, type UpdateStatus } from "../bridge/services";
import { testEngine } from "../providers/testEngine";
import { StoreContext, createStore, initialAppState, reduceApp, type AppStore } from "../store";
import { AboutSection } from "./AboutSection";
import { AppUpdateCard } from "./AppUpdateCard";
import { StaffSection } from "./StaffSection";

afterEach(cleanup);

const settle = async () => {
  for (let i = 0; i < 5; i++) await act(async () => {});
};

/** A promise the test settles when it chooses. */
function later<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const status = (over: Partial<UpdateStatus> = {}): UpdateStatus => ({
  version: "0.2.5",
  automatic: true,
  pending: null,
  updated: null,
  last_checked: null,
  checking: false,
  ...over,
});

const ABOUT: About = {
  version: "0.2.5",
  files: [
    { name: "LICENSE", text: "Velmora License\n\nPermission is granted…" },
    { name: "SCHEDULE-A", text: null },
    { name: "THIRD_PARTY_NOTICES.txt", text: "react: MIT\nxterm.js: MIT" },
  ],
};

function appUpdatesFake(over: Partial<AppUpdates> = {}): AppUpdates {
  return {
    status: vi.fn(async () => status()),
    check: vi.fn(async () => status()),
    restart: vi.fn(async () => {}),
    dismiss: vi.fn(async () => {}),
    watch: vi.fn(async () => () => {}),
    ...over,
  };
}

function makeStore(start: UpdateStatus | null): AppStore {
  const store = createStore(reduceApp, initialAppState);
  store.dispatch({ type: "app_update", status: start });
  return store;
}

function withStore(node: ReactNode, start: UpdateStatus | null, store = makeStore(start)): { store: AppStore } {
  render(<StoreContext.Provider value={store}>{node}</StoreContext.Provider>);
  return { store };
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("About: the automatic-update row", () => {
  it("a build that does not update by itself shows no row, even with an update pending", async () => {
    withStore(<AboutSection appUpdates={appUpdatesFake()} readAbout={async () => ABOUT} />, status({ automatic: false, pending: "0.2.6" }));
    await settle();
    expect(screen.queryByRole("button", { name: "Restart to update" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Check now" })).toBeNull();
    expect(screen.queryByText(/is installed/)).toBeNull();
  });

  it("Check now answered without an update says this is the latest version", async () => {
    const answer = later<UpdateStatus>();
    const appUpdates = appUpdatesFake({ check: vi.fn(() => answer.promise) });
    withStore(<AboutSection appUpdates={appUpdates} />, status());
    expect(screen.getByText("Version 0.2.5")).toBeTruthy();
    expect(screen.getByText("Not checked yet")).toBeTruthy();
    fireEvent.click(button("Check now"));
    expect(button("Checking…").disabled).toBe(true);
    await act(async () => answer.resolve(status({ last_checked: Date.now() / 1000 })));
    expect(screen.getByRole("status").textContent).toBe("This is the latest version.");
    expect(button("Check now").disabled).toBe(false);
  });

  it("an update found by the check turns the row into the installed version and a restart", async () => {
    const store = makeStore(status({ last_checked: Date.now() / 1000 - 300 }));
    const appUpdates = appUpdatesFake({
      check: vi.fn(async () => {
        // the native side announces the new status before it answers
        store.dispatch({ type: "app_update", status: status({ pending: "0.2.6" }) });
        return status({ pending: "0.2.6" });
      }),
    });
    withStore(<AboutSection appUpdates={appUpdates} />, null, store);
    expect(screen.getByText("Last checked 5m ago")).toBeTruthy();
    await act(async () => fireEvent.click(button("Check now")));
    await settle();
    expect(screen.getByText("velmora 0.2.6 is installed")).toBeTruthy();
    expect(screen.getByText("It starts the next time velmora opens.")).toBeTruthy();
    expect(screen.queryByText("This is the latest version.")).toBeNull();
    fireEvent.click(button("Restart to update"));
    await settle();
    expect(appUpdates.restart).toHaveBeenCalledTimes(1);
  });

  it("follows a check the native side runs by itself, and shows a failed one", async () => {
    const appUpdates = appUpdatesFake({ check: vi.fn(async () => Promise.reject("the feed answered 503")) });
    const { store } = withStore(<AboutSection appUpdates={appUpdates} />, status({ checking: true }));
    expect(button("Checking…").disabled).toBe(true);
    act(() => store.dispatch({ type: "app_update", status: status({ checking: false }) }));
    fireEvent.click(button("Check now"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Could not check: the feed answered 503.");
    // starting again clears the note
    appUpdates.check = vi.fn(() => new Promise<UpdateStatus>(() => {}));
    fireEvent.click(button("Check now"));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("About: version and license files", () => {
  it.each([
    ["the About record's version", { version: "0.2.5+release.3.0123456789ab", files: [] }, status(), "velmora 0.2.5+release.3.0123456789ab"],
    ["else the status's", null, status({ version: "0.2.4" }), "velmora 0.2.4"],
    ["else just the name", null, null, "velmora"],
  ])("the header shows %s", async (_, record, start, text) => {
    withStore(<AboutSection readAbout={record ? async () => record : null} />, start);
    await settle();
    expect(screen.getByRole("region", { name: "About" }).querySelector(".about-version")!.textContent).toBe(text);
  });

  it("one file open at a time; a missing file says so and offers nothing to show", async () => {
    withStore(<AboutSection readAbout={async () => ABOUT} />, null);
    await settle();
    expect(screen.getByText("Not in this build (a development build carries no SCHEDULE-A)")).toBeTruthy();
    expect(screen.getAllByRole("button", { name: /^Show / }).map((b) => b.getAttribute("aria-label"))).toEqual([
      "Show Velmora License",
      "Show Third-party notices",
    ]);
    fireEvent.click(button("Show Velmora License"));
    expect(screen.getByLabelText("Velmora License").textContent).toBe(ABOUT.files[0].text);
    fireEvent.click(button("Show Third-party notices"));
    expect(screen.queryByLabelText("Velmora License")).toBeNull();
    expect(screen.getByLabelText("Third-party notices").textContent).toBe("react: MIT\nxterm.js: MIT");
    expect(button("Hide Third-party notices").getAttribute("aria-expanded")).toBe("true");
    fireEvent.click(button("Hide Third-party notices"));
    expect(screen.queryByLabelText("Third-party notices")).toBeNull();
  });

  it("a failed read is an alert; outside the app a line says where the texts are", async () => {
    withStore(<AboutSection readAbout={() => Promise.reject("Resources/LICENSE: Permission denied")} />, null);
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Could not read the license files: Resources/LICENSE: Permission denied.");
    cleanup();
    withStore(<AboutSection readAbout={null} appUpdates={null} />, null);
    expect(screen.getByText("The app carries its license (LICENSE, SCHEDULE-A) and third-party notices; open it to read them here.")).toBeTruthy();
  });
});

describe("the inbox's app-update card", () => {
  it("a pending update restarts on request; the button waits for it and a failure shows above it", async () => {
    const restart = later<void>();
    const appUpdates = appUpdatesFake({ restart: vi.fn(() => restart.promise) });
    render(<AppUpdateCard item={{ kind: "pending", version: "0.2.6" }} appUpdates={appUpdates} openUrl={vi.fn(async () => {})} />);
    const card = screen.getByRole("article", { name: "App update" });
    expect(within(card).getByText("update")).toBeTruthy();
    expect(within(card).getByText("velmora 0.2.6 is installed")).toBeTruthy();
    expect(within(card).getByText("It starts the next time velmora opens; restart whenever suits you.")).toBeTruthy();
    fireEvent.click(button("Restart to update"));
    expect(button("Restart to update").disabled).toBe(true);
    await act(async () => restart.reject("couldn't start /opt/velmora/bin/velmora-app: No such file or directory"));
    expect(within(card).getByRole("alert").textContent).toBe("couldn't start /opt/velmora/bin/velmora-app: No such file or directory.");
    expect(button("Restart to update").disabled).toBe(false);
  });

  it("an applied update is dismissed; What's new opens the version's notes without waiting", async () => {
    const appUpdates = appUpdatesFake();
    const openUrl = vi.fn(() => Promise.reject(new Error("no browser")));
    render(<AppUpdateCard item={{ kind: "updated", version: "0.2.6+release.1.0123456789ab" }} appUpdates={appUpdates} openUrl={openUrl} />);
    expect(screen.getByText("Updated to velmora 0.2.6+release.1.0123456789ab")).toBeTruthy();
    fireEvent.click(button("What's new"));
    expect(openUrl).toHaveBeenCalledWith(changelogUrl("0.2.6+release.1.0123456789ab"));
    expect(openUrl.mock.calls[0]).toEqual([expect.stringMatching(/\/velmora\/changelog\/#0\.2\.6%2Brelease\.1\.0123456789ab$/)]);
    fireEvent.click(button("Dismiss"));
    await settle();
    expect(appUpdates.dismiss).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

// ---- the staff section --------------------------------------------------------------------------------

/** An engine that calls the user staff, with debug logging as given. */
function staffEngine(enabled = false) {
  const engine = testEngine();
  engine.on("GET /v1/debug", () => ({ status: 200, body: { staff: true, enabled } }));
  return engine;
}

function releaseFake(over: Partial<ReleaseBuildUpdater> = {}): ReleaseBuildUpdater {
  return {
    install: vi.fn(async () => null),
    checkStable: vi.fn(async () => null),
    returnToStable: vi.fn(async () => null),
    restart: vi.fn(async () => {}),
    ...over,
  };
}

describe("staff: debug logging", () => {
  it("shows nothing to a user the engine does not call staff", async () => {
    const { client, on } = testEngine();
    on("GET /v1/debug", () => ({ status: 200, body: { staff: false, enabled: false } }));
    render(<StaffSection client={client} appUpdater={{ install: vi.fn(), restart: vi.fn() }} releaseBuildUpdater={releaseFake()} readAbout={async () => ABOUT} />);
    await settle();
    expect(screen.queryByRole("switch")).toBeNull();
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("the switch sends the new value, waits for the answer, and turns the relay on with it", async () => {
    const { client, on, named } = staffEngine(false);
    on("PUT /v1/debug", () => undefined);
    on("POST /v1/debug/log", () => ({ status: 200, body: {} }));
    render(<StaffSection client={client} />);
    await settle();
    const toggle = screen.getByRole("switch", { name: "Debug logging" }) as HTMLButtonElement;
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(toggle);
    await settle();
    expect(toggle.disabled).toBe(true);
    expect(named("PUT /v1/debug").map((r) => r.body)).toEqual([{ enabled: true }]);
    await act(async () => named("PUT /v1/debug")[0].answer(200, { staff: true, enabled: true }));
    await settle();
    expect(toggle.getAttribute("aria-checked")).toBe("true");
    expect(toggle.disabled).toBe(false);
    relayLog("test", "info", "the relay is on");
    await settle();
    expect(named("POST /v1/debug/log").map((r) => r.body)).toEqual([{ source: "test", level: "info", message: "the relay is on" }]);
  });

  it("a refused change keeps the switch as it was and says why", async () => {
    const { client, on } = staffEngine(false);
    on("PUT /v1/debug", () => ({ status: 403, body: { error: { code: "forbidden", message: "staff only" } } }));
    render(<StaffSection client={client} />);
    await settle();
    fireEvent.click(screen.getByRole("switch", { name: "Debug logging" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toMatch(/^Could not save: /);
    expect(screen.getByRole("switch", { name: "Debug logging" }).getAttribute("aria-checked")).toBe("false");
  });
});

describe("staff: updating the app", () => {
  it.each([
    ["0.2.5", false],
    ["0.2.5+release.42.0123456789ab", true],
    ["0.2.5+release.42.0123456789a", false],
    ["0.2.5+release.42.0123456789AB", false],
  ])("Return to stable on a build of version %s: %s", async (version, shown) => {
    const { client } = staffEngine();
    render(<StaffSection client={client} releaseBuildUpdater={releaseFake()} readAbout={async () => ({ version, files: [] })} />);
    await settle();
    expect(screen.getByRole("group", { name: "Latest release-branch build" })).toBeTruthy();
    expect(screen.queryByRole("group", { name: "Return to stable" }) !== null).toBe(shown);
  });

  it("Return to stable asks first: nothing newer says so, a version waits for Confirm and is the one installed", async () => {
    const { client } = staffEngine();
    const release = releaseFake({ checkStable: vi.fn(async () => null) });
    render(<StaffSection client={client} releaseBuildUpdater={release} readAbout={async () => ({ version: "0.2.5+release.42.0123456789ab", files: [] })} />);
    await settle();
    const row = screen.getByRole("group", { name: "Return to stable" });
    fireEvent.click(within(row).getByRole("button", { name: "Return to stable" }));
    await settle();
    expect(within(row).getByText("The stable release is not newer than this build.")).toBeTruthy();
    expect(within(row).queryByRole("button", { name: "Confirm" })).toBeNull();

    release.checkStable = vi.fn(async () => "0.2.6");
    release.returnToStable = vi.fn(async (_: unknown, v: string) => v);
    fireEvent.click(within(row).getByRole("button", { name: "Return to stable" }));
    await settle();
    expect(within(row).getByText("Installs velmora 0.2.6 stable; restart to finish.")).toBeTruthy();
    fireEvent.click(within(row).getByRole("button", { name: "Cancel" }));
    expect(within(row).getByText("Goes back to the current stable release, even at this version.")).toBeTruthy();
    expect(release.returnToStable).not.toHaveBeenCalled();

    fireEvent.click(within(row).getByRole("button", { name: "Return to stable" }));
    await settle();
    fireEvent.click(within(row).getByRole("button", { name: "Confirm" }));
    await settle();
    expect(release.returnToStable).toHaveBeenCalledWith(expect.any(Function), "0.2.6");
    expect(within(row).getByText("velmora 0.2.6 is installed. Restart to use it.")).toBeTruthy();
    fireEvent.click(within(row).getByRole("button", { name: "Restart" }));
    expect(release.restart).toHaveBeenCalledTimes(1);
  });

  it("an install reports its progress in megabytes, with a bar that knows the size or does not", async () => {
    const { client } = staffEngine();
    let report!: (p: ReleaseProgress) => void;
    const done = later<string | null>();
    const release = releaseFake({
      install: vi.fn((onProgress) => {
        report = onProgress;
        return done.promise;
      }),
    });
    render(<StaffSection client={client} releaseBuildUpdater={release} />);
    await settle();
    const row = screen.getByRole("group", { name: "Latest release-branch build" });
    fireEvent.click(within(row).getByRole("button", { name: "Install" }));
    expect(within(row).getByText("Checking the release branch's latest build…")).toBeTruthy();
    expect((within(row).getByRole("button", { name: "Installing…" }) as HTMLButtonElement).disabled).toBe(true);
    const V = "0.2.6+release.9.abcdefabcdef";
    act(() => report({ kind: "found", version: V }));
    expect(within(row).getByText(`Found velmora ${V}.`)).toBeTruthy();
    act(() => report({ kind: "downloading", downloaded: 12_345_678, total: 50_000_000 }));
    expect(within(row).getByText(`Downloading velmora ${V}: 12.3 of 50.0 MB`)).toBeTruthy();
    const bar = within(row).getByRole("progressbar", { name: "Download" });
    expect([bar.getAttribute("aria-valuenow"), bar.getAttribute("aria-valuemax")]).toEqual(["12345678", "50000000"]);
    act(() => report({ kind: "downloading", downloaded: 12_345_678, total: null }));
    expect(within(row).getByText(`Downloading velmora ${V}: 12.3 MB`)).toBeTruthy();
    expect(within(row).getByRole("progressbar", { name: "Download" }).hasAttribute("aria-valuenow")).toBe(false);
    act(() => report({ kind: "installing" }));
    expect(within(row).getByText(`Installing velmora ${V}…`)).toBeTruthy();
    expect(within(row).queryByRole("progressbar")).toBeNull();
    await act(async () => done.resolve(V));
    expect(within(row).getByText(`velmora ${V} is installed. Restart to use it.`)).toBeTruthy();
  });

  it("a failed install goes back to the start with the reason; nothing newer says so", async () => {
    const { client } = staffEngine();
    const release = releaseFake({ install: vi.fn(async () => Promise.reject("no release-branch build to download")) });
    render(<StaffSection client={client} releaseBuildUpdater={release} />);
    await settle();
    const row = screen.getByRole("group", { name: "Latest release-branch build" });
    fireEvent.click(within(row).getByRole("button", { name: "Install" }));
    await settle();
    expect(within(row).getByRole("alert").textContent).toBe("Could not install: no release-branch build to download.");
    expect(within(row).getByText("Installs the newest build of the release branch, before it ships.")).toBeTruthy();
    release.install = vi.fn(async () => null);
    fireEvent.click(within(row).getByRole("button", { name: "Install" }));
    await settle();
    expect(within(row).queryByRole("alert")).toBeNull();
    expect(within(row).getByText("This is the release branch's latest build already.")).toBeTruthy();
  });

  it("Update the app: installed, then a restart that fails keeps the restart on offer", async () => {
    const { client } = staffEngine();
    const install = later<string | null>();
    const updater: AppUpdater = { install: vi.fn(() => install.promise), restart: vi.fn(async () => Promise.reject("only velmora staff can update this build from here")) };
    render(<StaffSection client={client} appUpdater={updater} />);
    await settle();
    expect(screen.getByText("Checks for a newer build of this app (a beta checks the beta channel) and installs it.")).toBeTruthy();
    fireEvent.click(button("Update"));
    expect(button("Updating…").disabled).toBe(true);
    await act(async () => install.resolve("0.2.6"));
    expect(screen.getByText("velmora 0.2.6 is installed. Restart to use it.")).toBeTruthy();
    fireEvent.click(button("Restart"));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Could not update: only velmora staff can update this build from here.");
    expect(button("Restart").disabled).toBe(false);
  });

  it("Update the app with nothing newer says this is the latest build", async () => {
    const { client } = staffEngine();
    render(<StaffSection client={client} appUpdater={{ install: vi.fn(async () => null), restart: vi.fn() }} />);
    await settle();
    fireEvent.click(button("Update"));
    await settle();
    expect(screen.getByText("This is the latest build.")).toBeTruthy();
  });
});
