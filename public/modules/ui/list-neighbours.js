// Whether a row shows its meta line depends on the element right after it: a row followed by a
// continuing row of its group, or by the visible typing indicator, hides its time and ticks, and
// the bubble's corner on the sender's side tightens. A forward-looking sibling selector
// (`:has(+ …)`) would say that in one rule, but the browser then restyles every row of the list
// on each insert, which grows with the conversation. So the list keeps the facts as classes and
// refreshes them exactly where it changes the order of its elements.

import { element } from "./elements.js";
import { itemAfter, lastItem, redraw } from "./list-blocks.js";

/** @type {Element|null} the row that currently sits right above the visible typing indicator */
let typingNeighbour = null;

/**
 * Sets `followed` on a message row from the element now directly after it. Anything that is
 * not a message row (a system line, the divider, nothing) is left alone.
 * @param {Element|null|undefined} item
 */
function refreshFollowed(item) {
  if (!item?.classList.contains("msg-row")) return;
  const next = itemAfter(item);
  const followed = next?.classList.contains("msg-row") === true && next.classList.contains("continues");
  if (item.classList.contains("followed") === followed) return;
  item.classList.toggle("followed", followed);
  redraw(item);
}

/** Moves `before-typing` to the row directly above the typing indicator while it shows. */
function refreshTypingNeighbour() {
  const above = element("typingIndicator").hidden ? null : lastItem();
  const target = above?.classList.contains("msg-row") ? above : null;
  if (target === typingNeighbour) return;
  typingNeighbour?.classList.remove("before-typing");
  target?.classList.add("before-typing");
  typingNeighbour = target;
}

export { refreshFollowed, refreshTypingNeighbour };
