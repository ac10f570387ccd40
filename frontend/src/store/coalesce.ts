/**
 * Coalesces repeated loads: one runs at a time, and requests made while it runs cost at most one more
 * load after it. Every caller gets the promise of the load that is running when it asks.
 */
export function coalesce(load: () => Promise<void>): { run: () => Promise<void>; idle: () => Promise<void> } {
  let running: Promise<void> | null = null;
  let again = false;
  const loop = async () => {
    try {
      do {
        again = false;
        try {
          await load();
        } catch {
          // the load reports its own failures
        }
      } while (again);
    } finally {
      running = null;
    }
  };
  return {
    run() {
      if (running) {
        again = true;
        return running;
      }
      running = loop();
      return running;
    },
    idle: () => running ?? Promise.resolve(),
  };
}
