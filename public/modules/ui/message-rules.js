// The message list's rules that need no page to decide: grouping, tick order, the emoji-only
// sizes, the jump button's text, when Edit is offered and where the pop-ups go. Kept apart from
// the elements so that each rule can be checked on its own.

import { EDIT_WINDOW_MS } from "../config.js";

/** Rows of the same sender closer than this form a group. */
const GROUP_MS = 5 * 60 * 1000;
/** Tick order; ticks only move forward (clearing "seen" is the one way back). */
const TICK_STATES = Object.freeze(["sent", "delivered", "seen"]);
/** A scroll this soon after the person's own input counts as the person scrolling. */
const USER_SCROLL_MS = 600;
/** Closer than this to the bottom counts as at the bottom. */
const NEAR_BOTTOM_PX = 80;
/** How long a row jumped to from a quote stays outlined. */
const HIGHLIGHT_MS = 1200;
/** Distance kept between a pop-up and the window's edges. */
const EDGE_PX = 8;
/** Gap between the message menu and what it was opened from. */
const MENU_GAP_PX = 4;

/**
 * @typedef {{mine: boolean, at: number}} RowFacts
 */

/**
 * Whether a row continues the group of the element just above it.
 * @param {RowFacts|null} previous the row above; null when that is a system line, the divider or nothing
 * @param {RowFacts} next
 * @returns {boolean}
 */
function continuesGroup(previous, next) {
  return previous !== null && previous.mine === next.mine && next.at - previous.at < GROUP_MS;
}

/**
 * @param {string|undefined} current the tick's state; undefined while sending
 * @param {string} next
 * @returns {boolean} whether the tick may move to `next`
 */
function tickMovesTo(current, next) {
  const to = TICK_STATES.indexOf(next);
  return to !== -1 && to > TICK_STATES.indexOf(current ?? "");
}

/**
 * The size class of a bubble made only of emoji. A bubble with a quote never grows, so the quote
 * stays readable.
 * @param {number} emojiCount what `emojiOnly` counted
 * @param {boolean} quoted
 * @returns {""|"jumbo"|"jumbo-many"}
 */
function emojiSize(emojiCount, quoted) {
  if (quoted || emojiCount < 1 || emojiCount > 10) return "";
  return emojiCount <= 3 ? "jumbo" : "jumbo-many";
}

/**
 * @param {number} count new messages from the other person since the view stopped following
 * @returns {string}
 */
function jumpText(count) {
  if (count === 0) return "Newest messages";
  if (count === 1) return "1 new message";
  return `${count} new messages`;
}

/**
 * Whether the message menu offers Edit on a row.
 * @param {{edit: boolean, mine: boolean, editable: boolean, deleted: boolean, at: number, now: number}} facts
 *   `edit` is whether the other person's app supports editing
 * @returns {boolean}
 */
function editOffered({ edit, mine, editable, deleted, at, now }) {
  return edit && mine && editable && !deleted && now - at < EDIT_WINDOW_MS;
}

/**
 * What a scroll of the list means for following new content.
 * @param {{distance: number, sinceInput: number, pinned: boolean}} facts distance from the bottom
 *   in pixels, milliseconds since the person last touched the list, and whether it follows now
 * @returns {"pin"|"unpin"|"follow"|"stay"} pin: at the bottom; unpin: the person scrolled away;
 *   follow: layout moved a following view, so go back down; stay: nothing changes
 */
function scrollMeaning({ distance, sinceInput, pinned }) {
  if (distance < NEAR_BOTTOM_PX) return "pin";
  if (sinceInput < USER_SCROLL_MS) return "unpin";
  return pinned ? "follow" : "stay";
}

/**
 * Where the message menu goes.
 * @param {object} facts
 * @param {{left: number, top: number, right: number, bottom: number}} facts.anchor the options
 *   button's rectangle, or a point (all four from the pointer)
 * @param {{width: number, height: number}} facts.menu
 * @param {{width: number, height: number}} facts.viewport
 * @param {boolean} facts.alignRight an own row opened from its options button: the menu's right
 *   edge meets the button's
 * @returns {{left: number, top: number}}
 */
function menuPosition({ anchor, menu, viewport, alignRight }) {
  const preferred = alignRight ? anchor.right - menu.width : anchor.left;
  const left = Math.min(viewport.width - menu.width - EDGE_PX, Math.max(EDGE_PX, preferred));
  let top = anchor.bottom + MENU_GAP_PX;
  if (top + menu.height > viewport.height - EDGE_PX) top = anchor.top - MENU_GAP_PX - menu.height;
  return { left, top: Math.max(EDGE_PX, top) };
}

/**
 * Where the emoji picker goes: above its button, kept inside the window.
 * @param {{button: {top: number, right: number}, picker: {width: number, height: number}, viewport: {width: number}}} facts
 * @returns {{left: number, top: number}}
 */
function pickerPosition({ button, picker, viewport }) {
  const left = Math.max(EDGE_PX, Math.min(viewport.width - picker.width - EDGE_PX, button.right - picker.width));
  const top = Math.max(EDGE_PX, button.top - picker.height - EDGE_PX);
  return { left, top };
}

export {
  GROUP_MS,
  TICK_STATES,
  USER_SCROLL_MS,
  NEAR_BOTTOM_PX,
  HIGHLIGHT_MS,
  continuesGroup,
  tickMovesTo,
  emojiSize,
  jumpText,
  editOffered,
  scrollMeaning,
  menuPosition,
  pickerPosition,
};
