// Keeping the newest message in view. The list scrolls itself (the platform's scroll anchoring is
// off): it follows new content while the person is at the bottom, stops following as soon as the
// person scrolls away, and offers a button back down that counts what arrived meanwhile.

import { inBackground } from "../alerts.js";
import { element, show } from "./elements.js";
import { jumpText, scrollMeaning } from "./message-rules.js";

const INPUT_EVENTS = Object.freeze(["wheel", "touchmove", "keydown", "pointerdown"]);

let pinned = true;
let userScrolledAt = -Infinity;
let missed = 0;
/** @type {ResizeObserver|null} */
let watcher = null;
/** A scroll to the bottom waiting for the next frame. */
let followPending = false;

function list() {
  return element("messages");
}

/** Scrolling to the bottom puts the scroll position at the full content height. */
function scrollToBottom() {
  const messages = list();
  messages.scrollTop = messages.scrollHeight;
}

/**
 * New content went in at the end. While the view follows, it scrolls down before the next frame
 * is drawn: reading the list's height after every insert would lay out the whole list each time,
 * and messages that arrive together need only one layout.
 */
function followNewest() {
  if (!pinned || followPending) return;
  followPending = true;
  requestAnimationFrame(() => {
    followPending = false;
    if (pinned) scrollToBottom();
  });
}

function updateJump() {
  element("jumpText").textContent = jumpText(missed);
  show(element("jumpButton"), !pinned);
}

/** Follows the newest message again: sending, the jump button, a cleared list. */
function pin() {
  pinned = true;
  missed = 0;
  updateJump();
  scrollToBottom();
}

/**
 * The person is taken to an older message out of view (a reply quote's jump): the view stops
 * following first, so that rows drawn on the way, which the size watcher sees grow, do not pull
 * it back down before the scroll has begun.
 */
function leaveNewest() {
  pinned = false;
  updateJump();
}

/** True when the newest message is in front of the person: followed, and the page in the foreground. */
function newestInView() {
  return pinned && !inBackground();
}

/** A row from the other person arrived; while the view does not follow, it counts as missed. */
function noteTheirRow() {
  if (pinned) return;
  missed += 1;
  updateJump();
}

function onScroll() {
  const messages = list();
  const distance = messages.scrollHeight - messages.scrollTop - messages.clientHeight;
  const meaning = scrollMeaning({ distance, sinceInput: performance.now() - userScrolledAt, pinned });
  if (meaning === "pin") pinned = true;
  else if (meaning === "unpin") pinned = false;
  // A scroll that came from layout (a card shrinking just before its image grows) while the
  // view follows goes straight back down.
  else if (meaning === "follow") scrollToBottom();
  if (pinned) missed = 0;
  updateJump();
}

/**
 * Starts watching an element's size: whatever grows after it was added (images, file cards,
 * the typing indicator) keeps the newest message in view.
 * @param {Element} target
 */
function watchSize(target) {
  watcher?.observe(target);
}

/** @param {Element} target */
function unwatchSize(target) {
  watcher?.unobserve(target);
}

/** Stops watching every row; the list and the typing indicator are watched again. */
function resetWatching() {
  watcher?.disconnect();
  watchSize(list());
  watchSize(element("typingIndicator"));
}

function wireScroll() {
  const messages = list();
  for (const type of INPUT_EVENTS) {
    messages.addEventListener(type, () => {
      userScrolledAt = performance.now();
    }, { passive: true });
  }
  messages.addEventListener("scroll", onScroll, { passive: true });
  element("jumpButton").addEventListener("click", pin);
  watcher = new ResizeObserver(() => {
    if (pinned) scrollToBottom();
  });
  resetWatching();
  updateJump();
}

export { followNewest, pin, leaveNewest, newestInView, noteTheirRow, watchSize, unwatchSize, resetWatching, wireScroll };
