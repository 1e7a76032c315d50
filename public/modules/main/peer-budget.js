// What one chat takes from the other side. Every row and every text the other person sends stays
// in memory and on screen until the chat ends, so a peer that floods messages could grow the page
// without bound; past figures no real conversation reaches, the chat ends as tampered. The file
// budget of the transfers (bytes) is the connection's; this counts the rest.

import { MessageType, ProtocolError } from "../messages.js";

/** Messages from the other side that can add a row: texts, files, settings changes, calls, confirmations. */
const MAX_PEER_ROWS = 20000;
/** UTF-16 code units of text from the other side: texts, edits, file names and captions. */
const MAX_PEER_TEXT = 20_000_000;

const ROW_TYPES = new Set([MessageType.TEXT, MessageType.FILE_OFFER, MessageType.SETTINGS, MessageType.CALL, MessageType.VERIFIED]);

/** @param {object} message a decoded message */
function textUnits(message) {
  switch (message.type) {
    case MessageType.TEXT:
    case MessageType.EDIT:
      return message.text.length;
    case MessageType.FILE_OFFER:
      return message.name.length + message.caption.length;
    default:
      return 0;
  }
}

class PeerBudget {
  #maxRows;
  #maxText;
  #rows = 0;
  #text = 0;

  /**
   * @param {{maxRows?: number, maxText?: number}} [limits]
   */
  constructor({ maxRows = MAX_PEER_ROWS, maxText = MAX_PEER_TEXT } = {}) {
    this.#maxRows = maxRows;
    this.#maxText = maxText;
  }

  /**
   * Counts one decoded message from the other side, whether or not it is shown in the end.
   * @param {object} message
   * @throws {ProtocolError} "Too many messages" or "Too much text"
   */
  take(message) {
    if (ROW_TYPES.has(message.type) && ++this.#rows > this.#maxRows) throw new ProtocolError("Too many messages");
    this.#text += textUnits(message);
    if (this.#text > this.#maxText) throw new ProtocolError("Too much text");
  }

  /** A new chat starts from nothing. */
  clear() {
    this.#rows = 0;
    this.#text = 0;
  }
}

export { PeerBudget, MAX_PEER_ROWS, MAX_PEER_TEXT };
