// Input reaches the pane in the order it was made: a paste that waits for the clipboard holds back
// the keys typed after it.

export class Writer {
  private chain: Promise<void> = Promise.resolve();
  private queued = 0;

  constructor(
    private readonly write: (data: string) => void,
    private readonly alive: () => boolean,
  ) {}

  key(data: string): void {
    if (!this.alive()) return;
    if (this.queued === 0) this.write(data);
    else this.step(() => Promise.resolve(data));
  }

  /** Queues what a step produces (null: nothing to write); a step that fails is dropped. */
  step(produce: () => Promise<string | null>): void {
    this.queued++;
    this.chain = this.chain.then(async () => {
      try {
        const data = await produce();
        if (data !== null && this.alive()) this.write(data);
      } catch {
        // a failed step writes nothing and the queue goes on
      } finally {
        this.queued--;
      }
    });
  }

  /** Settles once every step queued so far has run. */
  idle(): Promise<void> {
    return this.chain;
  }
}

/** WebGL first; a lost context gets a fresh renderer a few times, then the DOM renderer for good. */
export interface GlRenderer {
  onContextLoss(listener: () => void): unknown;
  dispose(): void;
}

export const WEBGL_RETRIES = 3;

export function chooseRenderer(
  load: () => GlRenderer,
  use: (renderer: "webgl" | "dom") => void,
  stopped: () => boolean = () => false,
): void {
  let losses = 0;
  const attempt = () => {
    let gl: GlRenderer;
    try {
      gl = load();
    } catch {
      use("dom");
      return;
    }
    use("webgl");
    gl.onContextLoss(() => {
      gl.dispose();
      if (stopped()) return;
      if (losses++ < WEBGL_RETRIES) attempt();
      else use("dom");
    });
  };
  attempt();
}
