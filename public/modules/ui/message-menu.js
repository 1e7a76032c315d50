// The menu of actions on one message: a row of reactions, Reply, Edit, Copy text and Delete for
// everyone. It opens from a message's options button or by a right-click on the message, and
// acts only if the message is still in the list when an item is chosen.

import { el } from "../dom.js";
import { REACTIONS } from "../messages.js";
import { copyText } from "./clipboard.js";
import { element, show } from "./elements.js";
import { raise } from "./handlers.js";
import { closePopup, isPopupOpen } from "./layers.js";
import { rows } from "./list-order.js";
import { editOffered, menuPosition } from "./message-rules.js";

/** What the other person's app supports; only `edit` is read here. */
const features = { edit: false };

/** @type {string|null} the id the menu acts on */
let menuTarget = null;
/** A mouse button or finger is down anywhere in the window. */
let pointerHeld = false;
/** @type {(() => void)|null} a right-click menu waiting for the pointer's release */
let pendingOpen = null;

function menu() {
  return element("messageMenu");
}

/**
 * Stores what the other person's app supports.
 * @param {{edit?: boolean}} next
 */
function setFeatures(next) {
  features.edit = next?.edit === true;
}

/** The newest own text message that is still there: ↑ in an empty box edits exactly that one. */
function newestEditableId() {
  let newest = null;
  for (const [id, record] of rows) {
    if (record.mine && record.editable && !record.deleted) newest = id;
  }
  return newest;
}

function showItemsFor(id, record) {
  const canEdit = editOffered({ edit: features.edit, ...record, now: Date.now() });
  show(element("menuEdit"), canEdit);
  show(element("menuEditShortcut"), canEdit && newestEditableId() === id);
  show(element("menuCopy"), record.text !== "");
  show(element("menuDelete"), record.mine);
}

/**
 * Opens the menu for a message; an open menu is closed first.
 * @param {string} id
 * @param {{left: number, top: number, right: number, bottom: number}} anchor
 * @param {boolean} fromButton
 */
function openMenu(id, anchor, fromButton) {
  closeMenu();
  const record = rows.get(id);
  if (!record || record.deleted) return;
  menuTarget = id;
  showItemsFor(id, record);
  const popup = menu();
  show(popup, true);
  const { left, top } = menuPosition({
    anchor,
    menu: { width: popup.offsetWidth, height: popup.offsetHeight },
    viewport: { width: globalThis.innerWidth, height: globalThis.innerHeight },
    alignRight: fromButton && record.mine,
  });
  popup.style.left = `${left}px`;
  popup.style.top = `${top}px`;
  popup.querySelector("button")?.focus({ preventScroll: true });
}

function closeMenu() {
  if (!isPopupOpen(menu())) return;
  const hadFocus = menu().contains(document.activeElement);
  closePopup(menu());
  if (hadFocus) rows.get(menuTarget)?.line.querySelector(".msg-actions")?.focus({ preventScroll: true });
}

/** The message id of the row an event happened in, if it happened inside `selector` there. */
function rowEvent(event, selector) {
  const inside = event.target instanceof Element ? event.target.closest(selector) : null;
  const id = inside?.closest(".msg-row")?.dataset.id;
  return id ? { id, inside } : null;
}

/**
 * The options button of a row was pressed: opens the menu under it, or closes it when it is
 * already open for that row.
 * @param {string} id
 * @param {HTMLElement} button
 */
function openFromButton(id, button) {
  if (isPopupOpen(menu()) && menuTarget === id) {
    closeMenu();
    return;
  }
  const rect = button.getBoundingClientRect();
  openMenu(id, { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom }, true);
}

/**
 * A right-click (or a long press) on a message. Where it arrives while the button or finger is
 * still down, the menu waits for the release, one tick longer, so the release can't close it.
 * @param {string} id
 * @param {MouseEvent} event
 */
function openFromContextMenu(id, event) {
  event.preventDefault();
  const point = { left: event.clientX, top: event.clientY, right: event.clientX, bottom: event.clientY };
  const open = () => openMenu(id, point, false);
  if (pointerHeld) pendingOpen = open;
  else open();
}

function pointerReleased() {
  pointerHeld = false;
  const open = pendingOpen;
  pendingOpen = null;
  if (open) setTimeout(open, 0);
}

/**
 * Runs a menu item's action: the menu closes first, and the action runs only if the row it was
 * opened on is still there.
 * @param {(id: string, record: import("./list-order.js").RowRecord) => void} action
 */
function act(action) {
  const id = menuTarget;
  closeMenu();
  const record = rows.get(id);
  if (record && !record.deleted) action(id, record);
}

function wireMenu() {
  const reactions = REACTIONS.map((emoji) => el("button", {
    type: "button",
    className: "menu-reaction",
    role: "menuitem",
    ariaLabel: `React with ${emoji}`,
    title: `React with ${emoji}`,
    onclick: () => act((id) => raise("onReact", id, emoji)),
  }, [emoji]));
  element("menuReactions").replaceChildren(...reactions);
  const list = element("messages");
  list.addEventListener("click", (event) => {
    const hit = rowEvent(event, ".msg-actions");
    if (hit) openFromButton(hit.id, hit.inside);
  });
  list.addEventListener("contextmenu", (event) => {
    const hit = rowEvent(event, ".msg-line");
    if (hit) openFromContextMenu(hit.id, event);
  });
  element("menuReply").addEventListener("click", () => act((id) => raise("onReply", id)));
  element("menuEdit").addEventListener("click", () => act((id) => raise("onStartEdit", id)));
  element("menuDelete").addEventListener("click", () => act((id) => raise("onDelete", id)));
  // A failed copy is ignored: there is nothing useful to say about it.
  element("menuCopy").addEventListener("click", () => act((id, record) => copyText(record.text)));

  globalThis.addEventListener("pointerdown", (event) => {
    pointerHeld = true;
    if (!isPopupOpen(menu()) || menu().contains(event.target)) return;
    // The options button of the message the menu is open for closes it with its own click.
    const options = event.target instanceof Element ? event.target.closest(".msg-actions") : null;
    if (options && options === rows.get(menuTarget)?.line.querySelector(".msg-actions")) return;
    closeMenu();
  }, true);
  globalThis.addEventListener("pointerup", pointerReleased, true);
  globalThis.addEventListener("pointercancel", pointerReleased, true);
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || !isPopupOpen(menu())) return;
    event.preventDefault();
    closeMenu();
  }, true);
}

export { setFeatures, wireMenu };
