// The message list's frame: the order of its elements, one row per message with its grouping,
// system lines, and clearing the whole conversation. The list keeps no conversation state of
// its own beyond what it shows; the controller decides everything.
//
// Element order: every row, system line and the divider goes in at the end of the conversation's
// items (held in blocks, see list-blocks.js), so the list reads oldest first and ends with the typing
// indicator and the jump button.

import { el, icon } from "../dom.js";
import { forgetImages, resetViewer } from "../viewer.js";
import { element } from "./elements.js";
import { appendItem, clearItems, detachItem, itemAfter, itemBefore, lastItem, redraw } from "./list-blocks.js";
import { continuesGroup } from "./message-rules.js";
import { followNewest, noteTheirRow, pin, resetWatching, unwatchSize, watchSize } from "./scroll.js";
import { refreshFollowed, refreshTypingNeighbour } from "./list-neighbours.js";
import { showTyping } from "./typing.js";
import { removeDivider } from "./unread.js";
import { revokeAll, revokeEach } from "./urls.js";

/** The ticks' two check marks. */
const TICKS_VIEW_BOX = "0 0 16 11";
const TICK_PATHS = Object.freeze(["M1 5.6L4.1 8.7L10.3 2.2", "M6.9 7.1L8.5 8.7L14.7 2.2"]);
const TICK_NAMES = Object.freeze({ sent: "Sent", delivered: "Delivered", seen: "Seen" });

const TIME_FORMAT = { hour: "2-digit", minute: "2-digit" };
const TOOLTIP_FORMAT = { dateStyle: "medium", timeStyle: "short" };

/**
 * @typedef {object} RowRecord
 * @property {HTMLElement} row
 * @property {HTMLElement} line the content and the options button
 * @property {HTMLElement} reactions
 * @property {HTMLElement|null} tick absent for their rows and after deletion or cancellation
 * @property {boolean} mine
 * @property {string} text what Copy text copies; empty after deletion
 * @property {boolean} deleted
 * @property {string[]} urls the object URLs that belong to the row
 * @property {boolean} editable true only for text messages
 * @property {number} at when the row was added, milliseconds since the epoch
 */

/** @type {Map<string, RowRecord>} every row, by message id, in insertion order */
const rows = new Map();

/**
 * The file records of rows that hold a file card (file-cards.js), by message id. They live and
 * go with their rows.
 * @type {Map<string, import("./file-cards.js").FileRecord>}
 */
const files = new Map();

/**
 * Inserts an element at the end of the conversation: the typing indicator and the jump button
 * always stay last.
 * @param {HTMLElement} item
 */
function insertIntoList(item) {
  const above = lastItem();
  appendItem(item);
  refreshFollowed(above);
  refreshTypingNeighbour();
  followNewest();
}

/**
 * Appends a centred one-line notice to the list.
 * @param {string|Array<string|Node>} content a text, or texts and elements such as a link button
 */
function addSystem(content) {
  const line = el("div", { className: "system-message" }, Array.isArray(content) ? content : [content]);
  insertIntoList(line);
  return line;
}

/** @returns {{mine: boolean, at: number}|null} the grouping facts of a message row, else null */
function rowFacts(item) {
  if (!item?.classList.contains("msg-row")) return null;
  return { mine: item.classList.contains("me"), at: Number(item.dataset.at) };
}

/** Sets whether a row continues the group of the element above it. */
function decideGrouping(row, above) {
  const continues = continuesGroup(rowFacts(above), rowFacts(row));
  if (row.classList.contains("continues") === continues) return;
  row.classList.toggle("continues", continues);
  redraw(row);
}

function ticksElement() {
  const ticks = el("span", { className: "ticks", role: "img", ariaLabel: "Sending" });
  ticks.append(icon(TICKS_VIEW_BOX, ...TICK_PATHS));
  return ticks;
}

/**
 * Moves a row's ticks to a state; the caller has checked that the move is allowed.
 * @param {RowRecord} record
 * @param {"sent"|"delivered"|"seen"} state
 */
function setTick(record, state) {
  record.tick.dataset.state = state;
  record.tick.ariaLabel = TICK_NAMES[state];
}

/**
 * Appends a row for a message: a text bubble here, a file card from the file cards' code.
 * @param {object} message
 * @param {string} message.id
 * @param {"me"|"them"} message.from
 * @param {HTMLElement} message.content the bubble or card
 * @param {string} message.text the text, or a file's caption
 * @param {boolean} message.editable true only for text messages
 * @returns {RowRecord}
 */
function appendRow({ id, from, content, text, editable }) {
  const at = Date.now();
  const when = new Date(at);
  const mine = from === "me";
  // The message menu listens on the whole list for the options button and right-clicks.
  const options = el("button", { type: "button", className: "msg-actions", ariaLabel: "Message options", ariaHasPopup: "menu" }, ["\u22ef"]);
  const line = el("div", { className: "msg-line", title: when.toLocaleString([], TOOLTIP_FORMAT) }, [content, options]);
  const reactions = el("div", { className: "reactions", hidden: true });
  const tick = mine ? ticksElement() : null;
  const time = el("time", { dateTime: when.toISOString() }, [when.toLocaleTimeString([], TIME_FORMAT)]);
  const meta = el("div", { className: "msg-meta" }, [time, tick]);
  const row = el("div", { className: `msg-row ${mine ? "me" : "peer"}`, dataset: { at: String(at), id } }, [line, reactions, meta]);

  // Sending always brings you back to the newest message.
  if (mine) pin();
  else noteTheirRow();
  decideGrouping(row, lastItem());
  insertIntoList(row);
  watchSize(row);

  const record = { row, line, reactions, tick, mine, text, deleted: false, urls: [], editable, at };
  rows.set(id, record);
  return record;
}

/**
 * The nearest element before or after a row that can take part in grouping: the divider was
 * placed there later and never changes grouping.
 */
function neighbour(item, step) {
  let next = step(item);
  while (next?.classList.contains("new-divider")) next = step(next);
  return next;
}

/**
 * Lets go of everything a row's file held once the row is replaced or removed: the viewer stops
 * showing its images and forgets them, the file record goes, and its object URLs are revoked.
 * @param {string} id
 */
function releaseRow(id) {
  const record = rows.get(id);
  if (!record) return;
  forgetImages(record.urls);
  files.delete(id);
  revokeEach(record.urls);
}

/**
 * Removes a message entirely; the row that followed it is grouped again against its new
 * predecessor.
 * @param {string} id
 */
function removeRow(id) {
  const record = rows.get(id);
  if (!record) return;
  releaseRow(id);
  rows.delete(id);
  unwatchSize(record.row);
  const above = neighbour(record.row, itemBefore);
  const below = neighbour(record.row, itemAfter);
  const before = itemBefore(record.row);
  detachItem(record.row);
  if (below?.classList.contains("msg-row")) decideGrouping(below, above);
  refreshFollowed(before);
  if (below) refreshFollowed(itemBefore(below));
  refreshTypingNeighbour();
}

/**
 * Empties the conversation at the end of a chat: every row and line, the divider, the typing
 * indicator, size watching, the input, the image viewer, every file record and every object URL
 * the page made.
 */
function clearConversation() {
  resetViewer();
  removeDivider();
  showTyping(false);
  clearItems();
  rows.clear();
  files.clear();
  refreshTypingNeighbour();
  resetWatching();
  pin();
  element("messageInput").value = "";
  revokeAll();
}

export {
  rows,
  files,
  addSystem,
  insertIntoList,
  appendRow,
  setTick,
  releaseRow,
  removeRow,
  clearConversation,
};
