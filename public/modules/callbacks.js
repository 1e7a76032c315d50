// The one callback that does nothing. An object that closes swaps its owner's callbacks for it,
// so nothing fires after a close; a seam that has nothing to do yet is wired to it.

const noop = () => {};

/**
 * A frozen record of do-nothing callbacks under the given names.
 * @param {string[]} names
 * @returns {Readonly<Record<string, () => void>>}
 */
function silent(names) {
  return Object.freeze(Object.fromEntries(names.map((name) => [name, noop])));
}

export { noop, silent };
