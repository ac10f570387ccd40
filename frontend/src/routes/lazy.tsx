// A slot whose code is fetched the first time it is shown. Every screen the page does not open at
// start costs neither start-up time nor memory until the user goes there; the build splits each
// dynamic import into a chunk of its own, embedded next to the main script.

import { Suspense, useEffect, useState, type ComponentType, type ReactNode } from "react";
import { markStep } from "../frame/timeline";

/** The user-timing mark the start-up benchmark reads: the first screen's code ran and its frame was painted. */
export const FIRST_SCREEN_MARK = "velmora:first-screen";
let firstShown = false;

function FirstShown() {
  useEffect(() => {
    if (firstShown) return;
    firstShown = true;
    markStep("screen-drawn");
    // a frame callback runs just before the paint; the task queued from it runs just after
    requestAnimationFrame(() => {
      markStep("frame");
      setTimeout(() => performance.mark(FIRST_SCREEN_MARK), 0);
    });
  }, []);
  return null;
}

export type LazySlot<P> = ((props: P) => ReactNode) & {
  /** Fetches the code now: a screen's loader awaits its parts', so that they are there when it first draws. */
  preload: () => Promise<unknown>;
};

/**
 * `load` resolves to the component (`() => import("../x/X").then((m) => m.X)`). Until its code is
 * there the slot shows `fallback`: `screenLoading` for a whole screen, nothing for a small part. Code
 * that fails to load is thrown to the nearest error boundary, as a failed render is.
 */
export function lazySlot<P extends object>(load: () => Promise<ComponentType<P>>, fallback: ReactNode = null): LazySlot<P> {
  let loaded: Promise<unknown> | null = null;
  let ready: ComponentType<P> | null = null;
  const preload = () =>
    (loaded ??= load().then((component) => {
      ready = component;
    }));
  function LazySlot(props: P) {
    // The slot waits for its code itself instead of suspending: React keeps a fallback that a suspended
    // boundary has shown up for a while (a few hundred milliseconds) after the code arrives, and that
    // wait would be most of a start whose screen's code comes a moment after the screen is chosen.
    // Each slot keeps what it mounted with, so that a screen is never remounted when its code arrives.
    const [Ready, setReady] = useState(() => ready);
    const [failed, setFailed] = useState<{ error: unknown } | null>(null);
    useEffect(() => {
      if (Ready) return;
      let live = true;
      preload().then(
        () => live && setReady(() => ready),
        (error: unknown) => live && setFailed({ error }),
      );
      return () => {
        live = false;
      };
    }, [Ready]);
    if (failed) throw failed.error;
    if (!Ready) return <>{fallback}</>;
    return (
      <Suspense fallback={fallback}>
        <Ready {...props} />
        <FirstShown />
      </Suspense>
    );
  }
  return Object.assign(LazySlot, { preload });
}

/** Fetches a slot's code now when it is a lazy one; a slot in the main script has nothing to fetch. */
export function preloadSlot(slot: unknown): void {
  const preload = (slot as Partial<LazySlot<object>> | undefined)?.preload;
  if (typeof preload === "function") void preload().catch(() => {});
}

/**
 * Stands in for a screen while its code arrives: the screen's space, left quiet, and a busy mark that
 * fades in only if the wait is long enough to notice, so a fast load does not flash.
 */
export function screenLoading(title: string): ReactNode {
  return (
    <div className="screen-loading" role="status" aria-busy="true" aria-label={`Loading ${title}`}>
      <span className="spinner" aria-hidden="true" />
    </div>
  );
}
