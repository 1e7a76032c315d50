// Messages that arrive while the page is in the background: they are counted in the title (and
// on the desktop program's tray icon), and one "New messages" divider marks where the time away
// began. Coming back resets the count; the divider stays until the next time away or a send.

import { noop } from "../callbacks.js";
import { el } from "../dom.js";
import { inBackground, onForeground } from "../alerts.js";
import { appInvoke, inApp, inPhoneApp } from "./env.js";
import { raise } from "./handlers.js";
import { detachItem, itemBefore, lastItem } from "./list-blocks.js";
import { refreshFollowed } from "./list-neighbours.js";

const TITLE = "Korvel";

let unread = 0;
/** @type {HTMLElement|null} made on first use, then moved */
let divider = null;
/** A divider has already been placed during the current time away. */
let dividerSessionOpen = false;

/** The tray badge belongs to the desktop program; the phone app has none. */
function inDesktopApp() {
  return inApp() && !inPhoneApp();
}

function showCount() {
  document.title = unread > 0 ? `(${unread}) ${TITLE}` : TITLE;
  if (inDesktopApp()) appInvoke("set_unread", { count: unread }).catch(noop);
}

function placeDivider() {
  dividerSessionOpen = true;
  const newest = lastItem();
  if (!newest?.classList.contains("msg-row")) return;
  divider ??= el("div", { className: "new-divider", role: "separator" }, ["New messages"]);
  // The row the divider leaves (if it moves) and the row it now follows both get a new neighbour.
  const left = divider.isConnected ? itemBefore(divider) : null;
  if (divider.isConnected) detachItem(divider);
  newest.before(divider);
  refreshFollowed(left);
  refreshFollowed(itemBefore(divider));
}

/**
 * Called once for every incoming message or file offer, after its row was added. In the
 * foreground it does nothing.
 */
function noteIncoming() {
  if (!inBackground()) return;
  if (!dividerSessionOpen) placeDivider();
  unread += 1;
  showCount();
}

/** Sending anything takes the divider away and ends the time away. */
function removeDivider() {
  dividerSessionOpen = false;
  if (!divider?.isConnected) return;
  const above = itemBefore(divider);
  detachItem(divider);
  refreshFollowed(above);
}

function cameToForeground() {
  unread = 0;
  showCount();
  // The divider stays where it is; the next time away places it anew.
  dividerSessionOpen = false;
  raise("onForeground");
}

function wireUnread() {
  onForeground(cameToForeground);
}

export { noteIncoming, removeDivider, wireUnread };
