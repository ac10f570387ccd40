import { desktopNotifier } from "./desktop";

type Calls = { op: string[]; invoke: [string, unknown][]; sent: unknown[] };

function fakeShell(opts: { granted: boolean; request: string; countFails?: boolean }): Calls {
  const calls: Calls = { op: [], invoke: [], sent: [] };
  window.__VELMORA_SHELL__ = {
    invoke: (command, args) => {
      calls.invoke.push([command, args]);
      return opts.countFails ? Promise.reject("no tray") : Promise.resolve(null);
    },
    channel: () => ({ __velmoraChannel: 1 }),
    listen: () => Promise.resolve(() => {}),
    op: (operation, args) => {
      calls.op.push(operation);
      if (operation === "notification.is_permission_granted") return Promise.resolve(opts.granted);
      if (operation === "notification.request_permission") return Promise.resolve(opts.request);
      calls.sent.push(args);
      return Promise.resolve(null);
    },
  };
  return calls;
}

const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  delete window.__VELMORA_SHELL__;
});

describe("desktop notifier", () => {
  it("asks for permission once and shows every notification once granted", async () => {
    const calls = fakeShell({ granted: false, request: "granted" });
    const n = desktopNotifier();
    n.notify("Plan to approve", "a2: plan ready");
    n.notify("Question", "a3: which one?");
    await settle();
    expect(calls.op.filter((o) => o !== "notification.notify")).toEqual([
      "notification.is_permission_granted",
      "notification.request_permission",
    ]);
    expect(calls.sent).toEqual([
      { title: "Plan to approve", body: "a2: plan ready" },
      { title: "Question", body: "a3: which one?" },
    ]);
  });

  it("stays silent for the page's life after a refusal, while the count goes on", async () => {
    const calls = fakeShell({ granted: false, request: "denied" });
    const n = desktopNotifier();
    n.notify("Setup", "x");
    await settle();
    n.notify("Setup", "y");
    n.count(4);
    await settle();
    expect(calls.sent).toEqual([]);
    expect(calls.op.filter((o) => o === "notification.request_permission")).toHaveLength(1);
    expect(calls.invoke).toEqual([["set_inbox_count", { count: 4 }]]);
  });

  it("ignores a failing count", async () => {
    const calls = fakeShell({ granted: true, request: "granted", countFails: true });
    const n = desktopNotifier();
    n.count(1);
    n.count(2);
    await settle();
    expect(calls.invoke.map(([, a]) => a)).toEqual([{ count: 1 }, { count: 2 }]);
  });
});
