// A slot whose code is fetched the first time it is shown. Every screen the page does not open at
// start costs neither start-up time nor memory until the user goes there; the build splits each
// dynamic import into a chunk of its own, embedded next to the main script.

import { lazy, Suspense, useEffect, useState, type ComponentType, type ReactNode } from "react";

/** The user-timing mark the start-up benchmark reads: the first screen's code ran and its frame was painted. */
export const FIRST_SCREEN_MARK = "velmora:first-screen";
let firstShown = false;

function FirstShown() {
  useEffect(() => {
    if (firstShown) return;
    firstShown = true;
    // a frame callback runs just before the paint; the task queued from it runs just after
    requestAnimationFrame(() => setTimeout(() => performance.mark(FIRST_SCREEN_MARK), 0));
  }, []);
  return null;
}

export type LazySlot<P> = ((props: P) => ReactNode) & {
  /** Fetches the code now: a screen's loader awaits its parts', so that they are there when it first draws. */
  preload: () => Promise<unknown>;
};

/**
 * `load` resolves to the component (`() => import("../x/X").then((m) => m.X)`). Until its code is
 * there the slot shows `fallback`: `screenLoading` for a whole screen, nothing for a small part.
 */
export function lazySlot<P extends object>(load: () => Promise<ComponentType<P>>, fallback: ReactNode = null): LazySlot<P> {
  let loaded: Promise<{ default: ComponentType<P> }> | null = null;
  let ready: ComponentType<P> | null = null;
  const preload = () =>
    (loaded ??= load().then((component) => {
      ready = component;
      return { default: component };
    }));
  const Lazy = lazy(preload);
  function LazySlot(props: P) {
    // Code that is already here is drawn in the first frame: suspending on it would still show the
    // fallback, and React then keeps a shown fallback up for a while before the screen replaces it.
    // Each slot keeps what it mounted with, so that a screen is never remounted when its code arrives.
    const [Ready] = useState(() => ready);
    return (
      <Suspense fallback={fallback}>
        {Ready ? <Ready {...props} /> : <Lazy {...props} />}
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
