// Every message of the chat in one map, in the order added here, with what all kinds of message
// share: quotes, the disappearing timer, deletion and disappearance, and the reply being written
// about one of them. Text, files and voice messages keep their records here alike.

import { plainText } from "../format.js";

const QUOTE_LENGTH = 120;
const UNAVAILABLE = "Original message isn\u2019t available";

/**
 * @typedef {object} MessageRecord
 * @property {string} id
 * @property {"me"|"them"} from
 * @property {"text"|"image"|"audio"|"file"} kind
 * @property {string} text a text, or a file's caption; emptied on deletion
 * @property {string} [name] a file's name
 * @property {Map<string, Set<"me"|"them">>} reactions
 * @property {unknown} timer the disappearing timer
 * @property {boolean} deleted
 * @property {number} at when it was added here, on the local clock
 * @property {{cancelled: boolean, sent: boolean, delivered: boolean}} [transfer] an own file from
 *   its offer until its receipt arrives; `sent` once its last chunk has left, `delivered` once the
 *   receipt came, `cancelled` (for good) once it stopped
 */

/** The quote shown for a reply to `record` (absent or deleted: "isn't available"). */
function quoteOf(id, record) {
  if (!record || record.deleted) return { id, label: "", snippet: UNAVAILABLE };
  return { id, label: record.from === "me" ? "You" : "Them", snippet: snippetOf(record).slice(0, QUOTE_LENGTH) };
}

function snippetOf(record) {
  switch (record.kind) {
    case "audio":
      return "Voice message";
    case "image":
      return record.text ? `Photo: ${record.text}` : "Photo";
    case "file":
      return `File: ${record.name}`;
    default:
      return plainText(record.text);
  }
}

class MessageMap {
  /** @type {Map<string, MessageRecord>} */
  #records = new Map();
  #ui;
  #clock;
  /** Id of the message the text being written replies to. */
  #replyTo = null;
  /** Runs when a message's disappearing timer fires, before it is forgotten. */
  #onExpire;

  /**
   * @param {object} options
   * @param {object} options.ui the interface's operations
   * @param {{now: () => number, setTimeout: Function, clearTimeout: Function}} options.clock
   * @param {(record: MessageRecord) => void} options.onExpire stops what still moves for a message that disappears
   */
  constructor({ ui, clock, onExpire }) {
    this.#ui = ui;
    this.#clock = clock;
    this.#onExpire = onExpire;
  }

  /** @returns {MessageRecord|undefined} */
  get(id) {
    return this.#records.get(id);
  }

  has(id) {
    return this.#records.has(id);
  }

  keys() {
    return this.#records.keys();
  }

  values() {
    return this.#records.values();
  }

  get size() {
    return this.#records.size;
  }

  /**
   * Adds a record with empty reactions, no timer, not deleted, added now.
   * @returns {MessageRecord}
   */
  remember(id, fields) {
    const record = { id, text: "", reactions: new Map(), timer: null, deleted: false, at: this.#clock.now(), ...fields };
    this.#records.set(id, record);
    return record;
  }

  /** @returns {{id: string, label: string, snippet: string}|null} the quote of a reply to `id`; none without an id */
  quoteFor(id) {
    return id ? quoteOf(id, this.#records.get(id)) : null;
  }

  /** The newest own text message that is not deleted; older ones are never edited from the keyboard. */
  newestOwnText() {
    let newest = null;
    for (const record of this.#records.values()) {
      if (record.from === "me" && record.kind === "text" && !record.deleted) newest = record;
    }
    return newest;
  }

  /** The newest of their messages that is not deleted. */
  newestFromThem() {
    let newest = null;
    for (const record of this.#records.values()) {
      if (record.from === "them" && !record.deleted) newest = record;
    }
    return newest;
  }

  /** Starts a message's disappearing timer; nothing for 0. Each side counts from when it added it. */
  expireLater(id, seconds) {
    const record = this.#records.get(id);
    if (!seconds || !record) return;
    record.timer = this.#clock.setTimeout(() => {
      const current = this.#records.get(id);
      if (!current) return;
      this.#onExpire(current);
      this.forget(id, false);
    }, seconds * 1000);
  }

  /**
   * Stops a message's timer and either leaves a deleted placeholder (its id stays taken) or
   * removes it entirely (it disappeared); then every quote of it shows what is left.
   */
  forget(id, placeholder) {
    const record = this.#records.get(id);
    if (!record) return;
    this.#clock.clearTimeout(record.timer);
    record.timer = null;
    if (placeholder) {
      record.deleted = true;
      record.text = "";
      record.reactions.clear();
      this.#ui.markDeleted(id);
    } else {
      this.#records.delete(id);
      this.#ui.removeMessage(id);
    }
    this.requote(id);
  }

  /** Brings every quote of a changed, deleted or vanished message up to date, the reply bar too. */
  requote(id) {
    const quote = this.quoteFor(id);
    this.#ui.updateQuotes(quote);
    if (this.#replyTo !== id) return;
    const record = this.#records.get(id);
    if (record && !record.deleted) {
      this.#ui.setReply(quote);
    } else {
      this.#replyTo = null;
      this.#ui.clearReply();
    }
  }

  /** @returns {string|null} the id the text being written replies to */
  get replyTo() {
    return this.#replyTo;
  }

  set replyTo(id) {
    this.#replyTo = id;
  }

  /** Stops every timer and forgets every message: nothing of a chat outlives it. */
  clear() {
    for (const record of this.#records.values()) this.#clock.clearTimeout(record.timer);
    this.#records.clear();
    this.#replyTo = null;
  }
}

export { MessageMap, quoteOf };
