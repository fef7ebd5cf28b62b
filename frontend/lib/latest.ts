import { useCallback, useLayoutEffect, useRef } from "react";

/**
 * A callback that keeps one identity for the component's life and calls the function of the
 * latest committed render. A memoised child handed it does not redraw because its parent passed a
 * new arrow function on each render.
 */
export function useLatestCallback<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  const latest = useRef(fn);
  useLayoutEffect(() => {
    latest.current = fn;
  });
  return useCallback((...args: A) => latest.current(...args), []);
}
