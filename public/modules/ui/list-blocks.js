// The conversation's items — message rows, system lines and the divider — in order, oldest
// first, held in blocks of up to BLOCK_SIZE items. The browser skips the rendering of a block
// that is out of view as a whole (content-visibility on the block), so a new message costs the
// same in a long conversation as in a short one. Everything that walks the list goes through
// here rather than through sibling links, which end at a block's edge.

import { el } from "../dom.js";
import { element } from "./elements.js";

const BLOCK_SIZE = 50;
const BLOCK_CLASS = "msg-block";
/** A block drawn whether in view or not, until its height is measured again. */
const REDRAW_CLASS = "redraw";

function isBlock(node) {
  return node?.classList.contains(BLOCK_CLASS) === true;
}

/** Blocks come first in the list, before the typing indicator and the jump button. */
function lastBlock() {
  const candidate = element("typingIndicator").previousElementSibling;
  return isBlock(candidate) ? candidate : null;
}

/** @returns {Element|null} the newest item of the conversation */
function lastItem() {
  return lastBlock()?.lastElementChild ?? null;
}

/**
 * @param {Element} item
 * @returns {Element|null} the item just above, across block edges
 */
function itemBefore(item) {
  if (item.previousElementSibling) return item.previousElementSibling;
  const block = item.parentElement?.previousElementSibling;
  return isBlock(block) ? block.lastElementChild : null;
}

/**
 * @param {Element} item
 * @returns {Element|null} the item just below, across block edges
 */
function itemAfter(item) {
  if (item.nextElementSibling) return item.nextElementSibling;
  const block = item.parentElement?.nextElementSibling;
  return isBlock(block) ? block.firstElementChild : null;
}

/**
 * Puts an item at the end of the conversation, in a new block when the last one is full.
 * @param {Element} item
 */
function appendItem(item) {
  let block = lastBlock();
  if (!block || block.childElementCount >= BLOCK_SIZE) {
    block = el("div", { className: BLOCK_CLASS });
    element("messages").insertBefore(block, element("typingIndicator"));
  }
  block.append(item);
}

/**
 * A block out of view keeps the height it had when last drawn. After an item in it changed size
 * (a reaction, an edit, a deletion, a removal), it is drawn once more, so that the list's height
 * is true and nothing jumps when the person later scrolls past it.
 * @param {Element} item the changed item
 */
function redraw(item) {
  redrawBlock(item.parentElement);
}

/** Blocks drawing again that changed once more since the start of their latest frame. */
const changedAgain = new WeakSet();

function redrawBlock(block) {
  if (!isBlock(block)) return;
  if (block.classList.contains(REDRAW_CLASS)) {
    changedAgain.add(block);
    return;
  }
  block.classList.add(REDRAW_CLASS);
  // A frame lays the block out after its animation callbacks have run, so the next frame's layout
  // holds every change made so far. The class stays until a frame begins with no change since the
  // one before: a change after one frame's layout but before the next frame's callbacks would
  // otherwise never be laid out, and the block would keep the height from before it.
  requestAnimationFrame(() => {
    changedAgain.delete(block);
    requestAnimationFrame(function release() {
      if (changedAgain.delete(block)) requestAnimationFrame(release);
      else block.classList.remove(REDRAW_CLASS);
    });
  });
}

/**
 * Takes an item out of the conversation; a block left empty goes too.
 * @param {Element} item
 */
function detachItem(item) {
  const block = item.parentElement;
  item.remove();
  if (!isBlock(block)) return;
  if (block.childElementCount === 0) block.remove();
  else redrawBlock(block);
}

/** Empties the conversation: every block with everything in it. */
function clearItems() {
  for (const block of [...element("messages").getElementsByClassName(BLOCK_CLASS)]) block.remove();
}

export { lastItem, itemBefore, itemAfter, appendItem, detachItem, redraw, clearItems };
