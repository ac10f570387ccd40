// A stand-in for the window shell's page interface, for tests of the page's side of the bridge: it records
// every command call and lets the test answer calls and push channel messages itself.

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export interface FakeShell {
  calls: FakeCall[];
  /** Answers every later call of this command at once (instead of leaving it pending). */
  answer(command: string, reply: (args: Record<string, unknown>) => unknown): void;
  push(channel: unknown, message: unknown): void;
  emit(event: string, payload: unknown): void;
  listeners: Map<string, Set<(payload: unknown) => void>>;
  named(command: string): FakeCall[];
  uninstall(): void;
}

export function installFakeShell(): FakeShell {
  const handlers = new Map<number, (message: unknown) => void>();
  const replies = new Map<string, (args: Record<string, unknown>) => unknown>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let next = 1;
  const fake: FakeShell = {
    calls: [],
    listeners,
    answer: (command, reply) => void replies.set(command, reply),
    push(channel, message) {
      const handle = (channel as { handle?: { __velmoraChannel: number } }).handle ?? channel;
      handlers.get((handle as { __velmoraChannel: number }).__velmoraChannel)?.(message);
    },
    emit(event, payload) {
      for (const l of listeners.get(event) ?? []) l(payload);
    },
    named: (command) => fake.calls.filter((c) => c.command === command),
    uninstall: () => void delete window.__VELMORA_SHELL__,
  };
  window.__VELMORA_SHELL__ = {
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        fake.calls.push({ command, args, resolve, reject });
        const reply = replies.get(command);
        if (reply) {
          try {
            resolve(reply(args));
          } catch (e) {
            reject(e);
          }
        }
      });
    },
    channel(onMessage) {
      const id = next++;
      handlers.set(id, onMessage);
      return { __velmoraChannel: id };
    },
    async listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => void set.delete(handler);
    },
    async op() {
      return null;
    },
  };
  return fake;
}

/** Lets every pending promise callback run. */
export async function flush(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
