// The two-answer question (the relay question, opening a link from a message). Each question is
// answered exactly once; closing the dialog in any way other than Confirm answers it declined.

import { element, show } from "./elements.js";
import { closeDialog, openDialog } from "./layers.js";

/** @type {((answer: {confirmed: boolean, remember: boolean}) => void)|null} */
let pending = null;

function answer(confirmed) {
  const resolve = pending;
  pending = null;
  resolve?.({ confirmed, remember: element("choiceRemember").checked });
}

/**
 * Asks a question with two answers. A question still open is answered declined first.
 * @param {{title: string, text: string, detail?: string, confirm: string, cancel: string, remember?: boolean}} question
 * @returns {Promise<{confirmed: boolean, remember: boolean}>}
 */
function choose({ title, text, detail = "", confirm, cancel, remember = false }) {
  answer(false);
  element("choiceTitle").textContent = title;
  element("choiceText").textContent = text;
  const detailLine = element("choiceDetail");
  detailLine.textContent = detail;
  show(detailLine, detail !== "");
  element("choiceRemember").checked = false;
  show(element("choiceRememberRow"), Boolean(remember));
  element("choiceConfirm").textContent = confirm;
  element("choiceCancel").textContent = cancel;
  const dialog = element("choiceDialog");
  openDialog(dialog);
  return new Promise((resolve) => {
    pending = resolve;
  });
}

function wireChoice() {
  const dialog = element("choiceDialog");
  element("choiceConfirm").addEventListener("click", () => {
    answer(true);
    closeDialog(dialog);
  });
  element("choiceCancel").addEventListener("click", () => {
    answer(false);
    closeDialog(dialog);
  });
  // Esc, or the page closing every dialog. A close whose event arrives after the dialog was
  // opened again for the next question is not that question's answer.
  dialog.addEventListener("close", () => {
    if (!dialog.open) answer(false);
  });
}

export { choose, wireChoice };
