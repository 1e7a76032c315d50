// The page's own clock and timers, in the record form the controller's parts take, so that tests
// can hand them a clock they move by hand.

/**
 * @typedef {{now: () => number, setTimeout: (callback: () => void, ms: number) => unknown, clearTimeout: (id: unknown) => void}} Clock
 */

/** @returns {Clock} wall-clock time in ms and the page's own timers */
function systemClock() {
  return {
    now: () => Date.now(),
    setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
    clearTimeout: (id) => globalThis.clearTimeout(id),
  };
}

export { systemClock };
