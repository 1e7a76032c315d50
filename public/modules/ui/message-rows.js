// The message list's operations on text messages and on every row: adding, editing, ticks,
// deletion placeholders, removal, reaction chips and reply quotes.

import { el } from "../dom.js";
import { emojiOnly } from "../format.js";
import { element } from "./elements.js";
import { raise } from "./handlers.js";
import { redraw } from "./list-blocks.js";
import { appendRow, releaseRow, removeRow, rows, setTick } from "./list-order.js";
import { HIGHLIGHT_MS, TICK_STATES, emojiSize, tickMovesTo } from "./message-rules.js";
import { formattedText } from "./message-text.js";
import { leaveNewest } from "./scroll.js";

const DELETED_TEXT = "This message was deleted";

/** @type {Map<Element, ReturnType<typeof setTimeout>>} outlines still showing */
const highlights = new Map();

/** Sets a bubble's emoji-only size from its text. */
function applyEmojiSize(bubble, text) {
  const quoted = bubble.querySelector(".quote") !== null;
  const size = emojiSize(emojiOnly(text), quoted);
  bubble.classList.toggle("jumbo", size === "jumbo");
  bubble.classList.toggle("jumbo-many", size === "jumbo-many");
}

function reducedMotion() {
  return globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
}

/** Scrolls a quoted message to the middle of the list and outlines it for a moment. */
function jumpTo(id) {
  const record = rows.get(id);
  if (!record || record.deleted) return;
  const view = element("messages").getBoundingClientRect();
  const target = record.row.getBoundingClientRect();
  if (target.top < view.top || target.bottom > view.bottom) leaveNewest();
  record.row.scrollIntoView({ block: "center", behavior: reducedMotion() ? "auto" : "smooth" });
  const content = record.line.firstElementChild;
  // A second jump within the time starts the outline's time again.
  clearTimeout(highlights.get(content));
  content.classList.add("highlight");
  highlights.set(content, setTimeout(() => {
    highlights.delete(content);
    content.classList.remove("highlight");
  }, HIGHLIGHT_MS));
}

/** A reply quote can be pressed while the message it quotes is still shown. */
function quoteEnabled(id) {
  const record = rows.get(id);
  return record !== undefined && !record.deleted;
}

/** @param {{id: string, label: string, snippet: string}} quote */
function quoteButton(quote) {
  return el("button", {
    type: "button",
    className: "quote",
    disabled: !quoteEnabled(quote.id),
    dataset: { quoteId: quote.id },
    onclick: () => jumpTo(quote.id),
  }, [
    el("strong", { className: "quote-label" }, [quote.label]),
    el("span", { className: "quote-snippet" }, [quote.snippet]),
  ]);
}

/**
 * Adds a text message.
 * @param {{id: string, from: "me"|"them", text: string, quote?: {id: string, label: string, snippet: string}|null}} message
 */
function addMessage({ id, from, text, quote = null }) {
  if (rows.has(id)) return;
  const bubble = el("div", { className: "bubble" }, [quote ? quoteButton(quote) : null, formattedText(text)]);
  applyEmojiSize(bubble, text);
  appendRow({ id, from, content: bubble, text, editable: true });
}

/** The text bubble of a row that can still change, if it has one. */
function liveBubble(id) {
  const record = rows.get(id);
  if (!record || record.deleted) return null;
  const bubble = record.line.firstElementChild;
  return bubble?.classList.contains("bubble") ? bubble : null;
}

/**
 * Replaces the text of a text message, keeping its quote, and marks it edited.
 * @param {string} id
 * @param {string} text
 */
function editMessage(id, text) {
  const bubble = liveBubble(id);
  if (!bubble) return;
  bubble.querySelector(".msg-text").replaceWith(formattedText(text));
  if (!bubble.querySelector(".edited")) bubble.append(el("span", { className: "edited" }, ["edited"]));
  applyEmojiSize(bubble, text);
  const record = rows.get(id);
  record.text = text;
  redraw(record.row);
}

/** Moves one row's ticks forward; a late state never overrides a later one. */
function advanceTick(id, state) {
  const record = rows.get(id);
  if (!record?.tick || !tickMovesTo(record.tick.dataset.state, state)) return;
  setTick(record, state);
}

/** @param {string} id */
function markSent(id) {
  advanceTick(id, "sent");
}

/** @param {string} id */
function markDelivered(id) {
  advanceTick(id, "delivered");
}

/**
 * Seen covers the given message and every earlier own one.
 * @param {string} id
 */
function markSeen(id) {
  if (!rows.has(id)) return;
  for (const [rowId, record] of rows) {
    if (record.mine && !record.deleted) advanceTick(rowId, "seen");
    if (rowId === id) return;
  }
}

/** The one way back: every seen tick returns to delivered, when read receipts stop applying. */
function clearSeen() {
  const [, delivered, seen] = TICK_STATES;
  for (const record of rows.values()) {
    if (record.tick?.dataset.state === seen) setTick(record, delivered);
  }
}

/**
 * Replaces a message by the placeholder; the row stays in place. A second call does nothing.
 * @param {string} id
 */
function markDeleted(id) {
  const record = rows.get(id);
  if (!record || record.deleted) return;
  record.deleted = true;
  record.text = "";
  record.line.replaceChildren(el("div", { className: "bubble deleted" }, [DELETED_TEXT]));
  record.reactions.replaceChildren();
  record.reactions.hidden = true;
  record.tick?.remove();
  record.tick = null;
  releaseRow(id);
  redraw(record.row);
}

/**
 * Removes a vanished message entirely.
 * @param {string} id
 */
function removeMessage(id) {
  removeRow(id);
}

/**
 * Replaces a message's reaction chips.
 * @param {string} id
 * @param {Array<{emoji: string, count: number, mine: boolean, names: string}>} reactions
 */
function setReactions(id, reactions) {
  const record = rows.get(id);
  if (!record || record.deleted) return;
  const chips = reactions.map(({ emoji, count, mine, names }) => el("button", {
    type: "button",
    className: mine ? "reaction-chip mine" : "reaction-chip",
    title: names,
    ariaLabel: `${emoji} ${count}: ${names}`,
    ariaPressed: String(mine),
    onclick: () => raise("onReact", id, emoji),
  }, [el("span", { className: "reaction-emoji" }, [emoji]), ` ${count}`]));
  record.reactions.replaceChildren(...chips);
  record.reactions.hidden = chips.length === 0;
  redraw(record.row);
}

/**
 * Every reply quote of a message takes its new label and snippet.
 * @param {{id: string, label: string, snippet: string}} quote
 */
function updateQuotes({ id, label, snippet }) {
  const enabled = quoteEnabled(id);
  for (const button of element("messages").querySelectorAll("button.quote")) {
    if (button.dataset.quoteId !== id) continue;
    button.querySelector(".quote-label").textContent = label;
    button.querySelector(".quote-snippet").textContent = snippet;
    button.disabled = !enabled;
    redraw(button.closest(".msg-row"));
  }
}

export {
  addMessage,
  editMessage,
  markSent,
  markDelivered,
  markSeen,
  clearSeen,
  markDeleted,
  removeMessage,
  setReactions,
  updateQuotes,
};
