// What happens to a message after it was sent: reactions from either side, edits of own text
// messages, and deletion for both sides.

import { EDIT_ACCEPT_MS, EDIT_WINDOW_MS } from "../config.js";
import { MessageType, encode } from "../messages.js";

function reactionNames(people) {
  if (people.has("me") && people.has("them")) return "You and them";
  return people.has("me") ? "You" : "Them";
}

/**
 * @param {import("./conversation.js").ConversationContext} context
 */
function createChanges({ ui, clock, messages, features, isOpen, send, attachments }) {
  /** Id of the own message being edited. */
  let editing = null;

  // -------------------------------------------------------------------------------------------
  // Reactions

  function applyReaction(id, emoji, who, on) {
    const record = messages.get(id);
    if (!record || record.deleted) return;
    // An emoji keeps its place from its first use, even after everyone took it back.
    if (!record.reactions.has(emoji)) record.reactions.set(emoji, new Set());
    const people = record.reactions.get(emoji);
    if (on) people.add(who);
    else people.delete(who);
    const entries = [];
    for (const [symbol, set] of record.reactions) {
      if (set.size > 0) entries.push({ emoji: symbol, count: set.size, mine: set.has("me"), names: reactionNames(set) });
    }
    ui.setReactions(id, entries);
  }

  function toggleReaction(id, emoji) {
    const record = messages.get(id);
    if (!isOpen() || !record || record.deleted) return;
    const on = !record.reactions.get(emoji)?.has("me");
    applyReaction(id, emoji, "me", on);
    send(encode(MessageType.REACTION, { id, emoji, on }));
  }

  // -------------------------------------------------------------------------------------------
  // Edits

  function canEdit(record) {
    return (
      features.has("edit") &&
      record !== undefined &&
      record !== null &&
      record.from === "me" &&
      record.kind === "text" &&
      !record.deleted &&
      clock.now() - record.at < EDIT_WINDOW_MS
    );
  }

  function startEdit(id) {
    const record = messages.get(id);
    if (!isOpen() || !canEdit(record)) return;
    editing = id;
    messages.replyTo = null;
    ui.startEdit(record.text);
  }

  function editLast() {
    const record = messages.newestOwnText();
    if (record) startEdit(record.id);
  }

  function cancelEdit() {
    editing = null;
    ui.clearEdit();
  }

  /** Finishes the edit under way with the composer's text; nothing is sent for no change. */
  function finishEdit(text) {
    const record = messages.get(editing);
    cancelEdit();
    if (!text || !canEdit(record) || text === record.text) return;
    record.text = text;
    ui.editMessage(record.id, text);
    messages.requote(record.id);
    send(encode(MessageType.EDIT, { id: record.id, text }));
  }

  function applyEdit({ id, text }) {
    const record = messages.get(id);
    if (!record || record.from !== "them" || record.kind !== "text" || record.deleted) return;
    if (clock.now() - record.at > EDIT_ACCEPT_MS) return;
    record.text = text;
    ui.editMessage(id, text);
    messages.requote(id);
  }

  // -------------------------------------------------------------------------------------------
  // Deletion for both sides

  function deleteMessage(id) {
    const record = messages.get(id);
    if (!isOpen() || !record || record.from !== "me" || record.deleted) return;
    attachments.stop(record);
    messages.forget(id, true);
    send(encode(MessageType.DELETE, { id }));
  }

  /** Only a message's sender can delete it. */
  function applyDelete({ id }) {
    const record = messages.get(id);
    if (!record || record.from !== "them" || record.deleted) return;
    attachments.stop(record);
    messages.forget(id, true);
  }

  return {
    toggleReaction,
    deleteMessage,
    canEdit,
    startEdit,
    editLast,
    cancelEdit,
    finishEdit,
    /** Whether an edit is under way. */
    get editing() {
      return editing !== null;
    },
    handlers: {
      [MessageType.REACTION]: ({ id, emoji, on }) => applyReaction(id, emoji, "them", on),
      [MessageType.EDIT]: applyEdit,
      [MessageType.DELETE]: applyDelete,
    },
  };
}

export { createChanges };
