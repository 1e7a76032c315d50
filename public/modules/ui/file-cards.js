// File cards: every file, image and voice message in the conversation is a card inside a message
// row, with its body (an inline image, a voice message or a file label with Download), a progress
// bar and status text while it moves in either direction, and a Cancel button. Images and voice
// messages from the other person wait behind a button until tapped, unless the person chose to
// show them right away.
//
// A card's file data lives behind object URLs recorded on its row, so deleting or removing the
// row, or clearing the conversation, lets go of the data, the file record and the viewer's entry
// (list-order.js).

import { el } from "../dom.js";
import { addImage } from "../viewer.js";
import { voicePlayer } from "../voice-player.js";
import { formatBytes } from "./bytes.js";
import { barMoves, cancelledText, progressText, showsAtOnce, startProgress, tapText, waitingText } from "./file-rules.js";
import { raise } from "./handlers.js";
import { namedIcon } from "./icons.js";
import { redraw } from "./list-blocks.js";
import { appendRow, files, rows } from "./list-order.js";
import { markSent } from "./message-rows.js";
import { formattedText } from "./message-text.js";
import { autoLoadMediaPreference } from "./prefs.js";
import { blobFor } from "./urls.js";

/**
 * @typedef {object} FileRecord
 * @property {HTMLElement} card
 * @property {HTMLElement} body the body container
 * @property {HTMLProgressElement} progress the bar, 0 to 1
 * @property {HTMLElement} status the status text
 * @property {HTMLButtonElement} cancel
 * @property {HTMLElement} area the progress area holding the three above
 * @property {boolean} mine true when you are sending it
 * @property {number} size in bytes
 * @property {import("../transfer.js").TransferMeter} meter
 * @property {number} startedAt the card's creation on the monotonic clock, in ms
 * @property {number} textAt when the status text last changed
 * @property {boolean} finished completed, sent or cancelled
 * @property {boolean} sent handed over whole, which their cancel can still undo
 */

/**
 * @typedef {{kind: string, url: string|null, name: string, size: number}} FileContent
 */

/** The monotonic clock the progress texts are timed on. */
const now = () => performance.now();

/** A file label: icon, name and size, and once there is an address, a link that saves it. */
function fileLabel({ url, name, size }) {
  return el("div", { className: "file-label" }, [
    el("span", { className: "file-icon" }, [namedIcon("file")]),
    el("span", { className: "file-text" }, [
      el("span", { className: "file-name", title: name }, [name]),
      el("span", { className: "file-size" }, [formatBytes(size)]),
    ]),
    url ? el("a", { className: "file-download", href: url, download: name }, ["Download"]) : null,
  ]);
}

/** An image as a button that opens the viewer on it. */
function imageButton({ url, name, size }) {
  const button = el("button", { type: "button", className: "image-button", ariaLabel: `Open ${name}` }, [
    el("img", { className: "file-image", src: url, alt: name, draggable: false }),
  ]);
  addImage(button, { url, name, size: formatBytes(size) });
  return button;
}

/**
 * The body of a voice message that can be played: the voice player, which reads the length from
 * the recording's own bytes.
 * @param {FileContent} content
 * @returns {HTMLElement}
 */
function voiceMessageBody(content) {
  return voicePlayer(content.url, blobFor(content.url));
}

/**
 * Shows the real body for the file's kind and address.
 * @param {FileRecord} record
 * @param {FileContent} content
 */
function showBody(record, content) {
  const shownImage = content.kind === "image" && Boolean(content.url);
  let body;
  if (shownImage) body = imageButton(content);
  else if (content.kind === "audio" && content.url) body = voiceMessageBody(content);
  else body = fileLabel(content);
  record.body.replaceChildren(body);
  record.card.classList.toggle("is-image", shownImage);
}

/**
 * Puts a button in place of the body that shows the real body when pressed.
 * @param {FileRecord} record
 * @param {FileContent} content an image or a voice message with an address
 */
function showTapToLoad(record, content) {
  const load = () => {
    showBody(record, content);
    // The pressed button is gone; what replaced it takes the focus.
    record.body.querySelector("button, a")?.focus({ preventScroll: true });
  };
  record.body.replaceChildren(el("button", {
    type: "button",
    className: "secondary-button tap-to-load",
    onclick: load,
  }, [tapText(content.kind, content.size)]));
  record.card.classList.remove("is-image");
}

/** The progress area folds away once its bar, text and Cancel are all hidden. */
function foldProgress(record) {
  record.area.hidden = record.progress.hidden && record.status.hidden && record.cancel.hidden;
}

/** Marks a record finished and hides its bar, text and Cancel. */
function finish(record) {
  record.finished = true;
  record.progress.hidden = true;
  record.status.hidden = true;
  record.cancel.hidden = true;
  foldProgress(record);
}

/** @returns {FileRecord|null} the record of a transfer still under way */
function liveFile(id) {
  const record = files.get(id);
  return record && !record.finished ? record : null;
}

/**
 * Adds a card for a file being sent (`from` = `me`) or received (`them`).
 * @param {object} file
 * @param {string} file.id
 * @param {"me"|"them"} file.from
 * @param {string} file.name already made safe
 * @param {number} file.size in bytes
 * @param {"image"|"audio"|"file"} file.kind
 * @param {string} [file.caption]
 * @param {string|null} [file.url] an object URL; given at once only for own images and voice messages
 */
function addFile({ id, from, name, size, kind, caption = "", url = null }) {
  if (rows.has(id)) return;
  const mine = from === "me";
  const progress = el("progress", { className: "file-bar", max: 1, value: 0, ariaHidden: "true" });
  const status = el("span", { className: "file-status" }, [waitingText(mine)]);
  const cancel = el("button", {
    type: "button",
    className: "link-button file-cancel",
    onclick: () => raise("onCancelFile", id),
  }, ["Cancel"]);
  const area = el("div", { className: "file-progress" }, [
    progress,
    el("div", { className: "file-status-line" }, [status, cancel]),
  ]);
  const body = el("div", { className: "file-body" });
  const card = el("div", { className: "file-card" }, [
    body,
    area,
    caption ? el("div", { className: "attachment-text" }, [formattedText(caption)]) : null,
  ]);
  /** @type {FileRecord} */
  const record = { card, body, progress, status, cancel, area, ...startProgress(mine, size, now()), finished: false, sent: false };
  showBody(record, { kind, url, name, size });
  files.set(id, record);
  const row = appendRow({ id, from, content: card, text: caption, editable: false });
  if (url) row.urls.push(url);
}

/**
 * Moves the bar with every report that moves it by a pixel; the text changes at most every 250 ms.
 * @param {string} id
 * @param {number} fraction of the bytes done, 0 to 1
 */
function setFileProgress(id, fraction) {
  const record = liveFile(id);
  if (!record) return;
  if (barMoves(record, fraction, globalThis.devicePixelRatio)) record.progress.value = fraction;
  const text = progressText(record, fraction, now());
  if (text !== null) record.status.textContent = text;
}

/**
 * A received file is complete and available at `url`.
 * @param {string} id
 * @param {FileContent} content
 */
function completeFile(id, { url, kind, name, size }) {
  const record = liveFile(id);
  if (!record) return;
  finish(record);
  const row = rows.get(id);
  if (url && !row.urls.includes(url)) row.urls.push(url);
  const content = { kind, url, name, size };
  if (showsAtOnce({ mine: record.mine, url, kind, autoLoad: autoLoadMediaPreference() })) showBody(record, content);
  else showTapToLoad(record, content);
  redraw(row.row);
}

/**
 * A transfer ended: `sent` (handed over completely), `cancelled` (by you) or
 * `cancelled-by-peer`, which may still follow `sent`.
 * @param {string} id
 * @param {string} state
 */
function setFileState(id, state) {
  const record = files.get(id);
  // Their cancel can cross the last chunk: a file handed over whole may still never arrive.
  const crossed = record?.sent && state === "cancelled-by-peer";
  if (!record || (record.finished && !crossed)) return;
  finish(record);
  record.sent = state === "sent";
  const row = rows.get(id);
  if (state === "sent") {
    markSent(id);
  } else {
    record.card.classList.add("is-cancelled");
    record.status.textContent = cancelledText(state);
    record.status.hidden = false;
    foldProgress(record);
    row.tick?.remove();
    row.tick = null;
  }
  redraw(row.row);
}

export { addFile, setFileProgress, completeFile, setFileState };
