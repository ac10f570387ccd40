import { useEffect, useRef } from "react";

/** Guards state updates of a row whose action may outlive it. */
export function useLive() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}
