// The chat screen is one fixed tree of elements with ids. Each is looked up once and kept; a
// missing id is a fault of the page itself and fails loudly at the first use.

const cache = new Map();

/**
 * @param {string} id
 * @returns {HTMLElement}
 */
function element(id) {
  let found = cache.get(id);
  if (!found) {
    found = document.getElementById(id);
    if (!found) throw new Error(`The page has no element #${id}`);
    cache.set(id, found);
  }
  return found;
}

/**
 * Shows or hides an element through its `hidden` attribute.
 * @param {HTMLElement} target
 * @param {boolean} visible
 */
function show(target, visible) {
  target.hidden = !visible;
}

export { element, show };
