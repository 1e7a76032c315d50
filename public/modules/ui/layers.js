// Everything that sits above the chat screen: the modal dialogs and the two pop-up menus.
//
// Dialogs are native modal dialogs, so the page behind them is inert and they stack in the order
// they were opened. Esc is handled here rather than left to the browser: the browser may group
// dialogs that opened without a user action in between and close them together, and the
// person's Esc must close only the topmost one.

import { element } from "./elements.js";

/** @type {HTMLDialogElement[]} the open dialogs, oldest first */
const stack = [];

// The pop-up menus, in the order `closeTopLayer` looks at them.
const POPUP_IDS = Object.freeze(["messageMenu", "emojiPicker"]);

/**
 * Opens a dialog modally on top of whatever is open; does nothing when it is already open.
 * @param {HTMLDialogElement} dialog
 */
function openDialog(dialog) {
  if (dialog.open) return;
  dialog.showModal();
  stack.push(dialog);
}

/**
 * Closes a dialog if it is open. Its `close` event follows later, as the platform sends it.
 * @param {HTMLDialogElement} dialog
 */
function closeDialog(dialog) {
  forget(dialog);
  if (dialog.open) dialog.close();
}

/** Closes every open dialog, newest first. */
function closeAllDialogs() {
  for (const dialog of [...stack].reverse()) closeDialog(dialog);
}

/** @returns {HTMLDialogElement|null} */
function topDialog() {
  return stack.at(-1) ?? null;
}

function forget(dialog) {
  const index = stack.indexOf(dialog);
  if (index !== -1) stack.splice(index, 1);
}

/** @param {HTMLElement} popup */
function isPopupOpen(popup) {
  return !popup.hidden;
}

/** @param {HTMLElement} popup */
function closePopup(popup) {
  popup.hidden = true;
}

/** Closes both pop-up menus. */
function closePopups() {
  for (const id of POPUP_IDS) closePopup(element(id));
}

/**
 * Closes the topmost thing a Back gesture should close.
 * @returns {boolean} whether something was closed
 */
function closeTopLayer() {
  for (const id of POPUP_IDS) {
    const popup = element(id);
    if (isPopupOpen(popup)) {
      closePopup(popup);
      return true;
    }
  }
  const centre = document.elementFromPoint(window.innerWidth / 2, window.innerHeight / 2);
  const underCentre = centre?.closest("dialog[open]");
  const dialog = underCentre && stack.includes(underCentre) ? underCentre : topDialog();
  if (!dialog) return false;
  closeDialog(dialog);
  return true;
}

/** Wires `data-close` buttons, Esc, and dialogs that the platform closed by itself. */
function wireLayers() {
  document.addEventListener("click", (event) => {
    const closer = event.target instanceof Element ? event.target.closest("[data-close]") : null;
    const dialog = closer?.closest("dialog");
    if (dialog) closeDialog(dialog);
  });
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
    const dialog = topDialog();
    if (!dialog) return;
    event.preventDefault();
    closeDialog(dialog);
  });
  for (const dialog of document.querySelectorAll("dialog")) {
    // A close the page didn't ask for (a platform back gesture, say); a dialog that was opened
    // again before this event arrived is open and stays on the stack.
    dialog.addEventListener("close", () => {
      if (!dialog.open) forget(dialog);
    });
  }
}

export {
  openDialog,
  closeDialog,
  closeAllDialogs,
  topDialog,
  isPopupOpen,
  closePopup,
  closePopups,
  closeTopLayer,
  wireLayers,
};
