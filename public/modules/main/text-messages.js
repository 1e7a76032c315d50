// Text messages and what carries them: the composer's Send, replies with their quotes, and
// delivery receipts.

import { MAX_TEXT_LENGTH } from "../config.js";
import { MessageType, encode, randomId } from "../messages.js";

/**
 * @param {import("./conversation.js").ConversationContext} context
 * @param {{presence: object, changes: object, attachments: object}} concerns
 */
function createTexts({ ui, messages, settings, isOpen, send, incoming }, { presence, changes, attachments }) {
  /** The composer's Send: `text` already trimmed and within the length limit. */
  function sendFromComposer({ text = "", files = [], original = false }) {
    if (!isOpen()) return;
    if (changes.editing) {
      changes.finishEdit(text);
      return;
    }
    presence.stopTyping();
    const replyTo = messages.replyTo;
    messages.replyTo = null;
    ui.clearReply();
    // One file with a text and no reply: the text is the file's caption, not a message of its own.
    if (files.length === 1 && text && !replyTo) {
      attachments.send(files, text, original, null);
      return;
    }
    if (text) sendText(text.slice(0, MAX_TEXT_LENGTH), replyTo);
    if (files.length > 0) attachments.send(files, "", original, null);
  }

  function sendText(text, replyTo) {
    const id = randomId();
    const expiresIn = settings().disappearAfter;
    messages.remember(id, { from: "me", kind: "text", text });
    ui.addMessage({ id, from: "me", text, quote: messages.quoteFor(replyTo) });
    messages.expireLater(id, expiresIn);
    const body = { id, text, replyTo: replyTo ?? undefined, expiresIn: expiresIn || undefined };
    send(encode(MessageType.TEXT, body)).then(() => {
      if (messages.has(id)) ui.markSent(id);
    });
  }

  function receiveText(message) {
    // An id already used, by a deleted placeholder too, is never shown twice nor acknowledged.
    if (messages.has(message.id)) return;
    presence.showTyping(false);
    messages.remember(message.id, { from: "them", kind: "text", text: message.text });
    ui.addMessage({ id: message.id, from: "them", text: message.text, quote: messages.quoteFor(message.replyTo) });
    messages.expireLater(message.id, message.expiresIn);
    incoming();
    send(encode(MessageType.RECEIPT, { id: message.id }));
  }

  function receiveReceipt({ id }) {
    if (messages.get(id)?.from !== "me") return;
    attachments.delivered(id);
    ui.markDelivered(id);
  }

  function startReply(id) {
    if (!isOpen()) return;
    messages.replyTo = id;
    ui.startReply(messages.quoteFor(id));
  }

  function cancelReply() {
    messages.replyTo = null;
  }

  return {
    send: sendFromComposer,
    startReply,
    cancelReply,
    handlers: {
      [MessageType.TEXT]: receiveText,
      [MessageType.RECEIPT]: receiveReceipt,
    },
  };
}

export { createTexts };
