// What only the desktop program does on the page. For now: the app question, put before
// anything that would end a chat.

import { closeDialog, openDialog } from "./ui.js";

/** @type {((confirmed: boolean) => void)|null} the completion of the question being asked */
let answer = null;
let askReady = false;

/**
 * Answers the open question, if any, and closes its dialog.
 * @param {boolean} value
 */
function settle(value) {
  const resolve = answer;
  answer = null;
  const dialog = document.getElementById("appConfirmDialog");
  if (dialog?.open) closeDialog(dialog);
  resolve?.(value);
}

function prepare(dialog) {
  document.getElementById("appConfirmButton").addEventListener("click", () => settle(true));
  // Any close (Cancel, Esc, the page closing every dialog) declines. A close that arrives after
  // the dialog was opened again for a newer question belongs to the older one, which is already
  // answered, so the newer question stays open.
  dialog.addEventListener("close", () => {
    if (!dialog.open) settle(false);
  });
  askReady = true;
}

/**
 * Asks the person to confirm something that would end the chat. A question still open is
 * answered false first.
 * @param {string} title
 * @param {string} text
 * @param {string} button the confirming (danger) button's text
 * @returns {Promise<boolean>} true only when the person pressed the confirming button
 */
function ask(title, text, button) {
  const dialog = document.getElementById("appConfirmDialog");
  if (!askReady) prepare(dialog);
  settle(false);
  document.getElementById("appConfirmTitle").textContent = title;
  document.getElementById("appConfirmText").textContent = text;
  document.getElementById("appConfirmButton").textContent = button;
  openDialog(dialog);
  return new Promise((resolve) => {
    answer = resolve;
  });
}

export { ask };
