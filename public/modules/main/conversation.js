// The conversation of an open chat: every message in one map, and what two people do with them —
// text, replies, reactions, edits, deletion for both, disappearing messages, receipts, typing,
// the code comparison and the other side's features. It receives each decoded message from the
// connection and tells the interface what to show.

import { alertMessage } from "../alerts.js";
import { MAX_TEXT_LENGTH, TYPING_DISPLAY_MS, TYPING_SEND_INTERVAL_MS } from "../config.js";
import { plainText } from "../format.js";
import { MessageType, NO_CALLS, encode, encodeTyping, encodeVerified, randomId } from "../messages.js";
import { localStore } from "./storage.js";

const EDIT_WINDOW_MS = 15 * 60 * 1000;
/** A minute's slack for the other side's clock and the trip. */
const EDIT_ACCEPT_MS = 16 * 60 * 1000;
const SEEN_DELAY_MS = 400;
const QUOTE_LENGTH = 120;
const DURATIONS = Object.freeze({ 30: "30 seconds", 300: "5 minutes", 3600: "1 hour" });
const UNAVAILABLE = "Original message isn\u2019t available";

const noop = () => {};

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

/** Whether `settings` from the other side replaces ours: the newer wins; on a tie, the creator's. */
function theirSettingsWin(theirs, ours, isCreator) {
  return theirs.version > ours.version || (theirs.version === ours.version && !isCreator);
}

function disappearingLine(who, seconds) {
  return seconds === 0
    ? `${who} turned off disappearing messages.`
    : `${who} turned on disappearing messages. New messages vanish after ${DURATIONS[seconds]}.`;
}

function reactionNames(people) {
  if (people.has("me") && people.has("them")) return "You and them";
  return people.has("me") ? "You" : "Them";
}

/**
 * @param {object} context
 * @param {object} context.chat the controller's chat state (phase, connection, call)
 * @param {object} context.ui the interface's operations
 * @param {object} context.flags the device flags
 * @param {() => void} context.updateStatus refreshes the verification status
 * @param {() => void} context.updateControls refreshes the header controls
 * @param {{now: () => number, setTimeout: Function, clearTimeout: Function}} [context.clock]
 * @param {() => void} [context.alert] the alert for an arriving message
 */
function createConversation({ chat, ui, flags, updateStatus, updateControls, clock = defaultClock(), alert = alertMessage }) {
  const state = {
    /** @type {Map<string, object>} */
    messages: new Map(),
    settings: { disappearAfter: 0, version: 0 },
    replyTo: null,
    editing: null,
    peerFeatures: [],
    readReceipts: localStore.get("readReceipts") === "1",
    peerReadReceipts: false,
    seenTimer: null,
    lastSeenSent: null,
    typingSent: false,
    typingSentAt: 0,
    typingTimer: null,
  };

  const isOpen = () => chat.phase === "open";

  /** Hands one encoded message to the connection's send queue; nothing once the chat is over. */
  function sendMessage(bytes) {
    const connection = chat.connection;
    if (!connection || chat.phase === "ended") return Promise.resolve();
    return connection.send(bytes);
  }

  // -----------------------------------------------------------------------------------------
  // The message map

  function remember(id, fields) {
    const record = { id, text: "", reactions: new Map(), timer: null, deleted: false, at: clock.now(), ...fields };
    state.messages.set(id, record);
    return record;
  }

  function quoteFor(id) {
    return id ? quoteOf(id, state.messages.get(id)) : null;
  }

  function expireLater(id, seconds) {
    const record = state.messages.get(id);
    if (!seconds || !record) return;
    record.timer = clock.setTimeout(() => {
      const current = state.messages.get(id);
      if (!current) return;
      current.transfer?.cancel?.();
      if (current.from === "them") chat.connection?.incoming.cancel(id);
      forget(id, false);
    }, seconds * 1000);
  }

  function forget(id, placeholder) {
    const record = state.messages.get(id);
    if (!record) return;
    clock.clearTimeout(record.timer);
    record.timer = null;
    if (placeholder) {
      record.deleted = true;
      record.text = "";
      record.reactions.clear();
      ui.markDeleted(id);
    } else {
      state.messages.delete(id);
      ui.removeMessage(id);
    }
    requote(id);
  }

  function requote(id) {
    const quote = quoteFor(id);
    ui.updateQuotes(quote);
    if (state.replyTo !== id) return;
    const record = state.messages.get(id);
    if (record && !record.deleted) {
      ui.setReply(quote);
    } else {
      state.replyTo = null;
      ui.clearReply();
    }
  }

  function incoming() {
    ui.noteIncoming();
    alert();
    sendSeen();
  }

  function newestOwnText() {
    let newest = null;
    for (const record of state.messages.values()) {
      if (record.from === "me" && record.kind === "text" && !record.deleted) newest = record;
    }
    return newest;
  }

  // -----------------------------------------------------------------------------------------
  // Text

  /** The composer's Send: `text` already trimmed and within the length limit. */
  function send({ text = "", files = [], original = false }) {
    if (!isOpen()) return;
    if (state.editing) {
      finishEdit(text);
      return;
    }
    stopTyping();
    const replyTo = state.replyTo;
    state.replyTo = null;
    ui.clearReply();
    if (files.length === 1 && text && !replyTo && sendFiles) {
      sendFiles(files, text, original);
      return;
    }
    if (text) sendText(text.slice(0, MAX_TEXT_LENGTH), replyTo);
    if (files.length > 0) sendFiles?.(files, "", original);
  }

  // Files and voice messages are sent by the attachment code once it is wired in.
  let sendFiles = null;

  function sendText(text, replyTo) {
    const id = randomId();
    const expiresIn = state.settings.disappearAfter;
    remember(id, { from: "me", kind: "text", text });
    ui.addMessage({ id, from: "me", text, quote: quoteFor(replyTo) });
    expireLater(id, expiresIn);
    const body = { id, text, replyTo: replyTo ?? undefined, expiresIn: expiresIn || undefined };
    sendMessage(encode(MessageType.TEXT, body)).then(() => {
      if (state.messages.has(id)) ui.markSent(id);
    });
  }

  function receiveText(message) {
    if (state.messages.has(message.id)) return;
    showTyping(false);
    remember(message.id, { from: "them", kind: "text", text: message.text });
    ui.addMessage({ id: message.id, from: "them", text: message.text, quote: quoteFor(message.replyTo) });
    expireLater(message.id, message.expiresIn);
    incoming();
    sendMessage(encode(MessageType.RECEIPT, { id: message.id }));
  }

  // -----------------------------------------------------------------------------------------
  // Replies

  function startReply(id) {
    if (!isOpen()) return;
    state.replyTo = id;
    ui.startReply(quoteFor(id));
  }

  function cancelReply() {
    state.replyTo = null;
  }

  // -----------------------------------------------------------------------------------------
  // Reactions

  function applyReaction(id, emoji, who, on) {
    const record = state.messages.get(id);
    if (!record || record.deleted) return;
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
    const record = state.messages.get(id);
    if (!isOpen() || !record || record.deleted) return;
    const on = !record.reactions.get(emoji)?.has("me");
    applyReaction(id, emoji, "me", on);
    sendMessage(encode(MessageType.REACTION, { id, emoji, on }));
  }

  // -----------------------------------------------------------------------------------------
  // Edits

  function canEdit(record) {
    return (
      state.peerFeatures.includes("edit") &&
      record !== undefined &&
      record.from === "me" &&
      record.kind === "text" &&
      !record.deleted &&
      clock.now() - record.at < EDIT_WINDOW_MS
    );
  }

  function startEdit(id) {
    const record = state.messages.get(id);
    if (!isOpen() || !canEdit(record)) return;
    state.editing = id;
    state.replyTo = null;
    ui.startEdit(record.text);
  }

  function editLast() {
    const record = newestOwnText();
    if (record) startEdit(record.id);
  }

  function cancelEdit() {
    state.editing = null;
    ui.clearEdit();
  }

  function finishEdit(text) {
    const record = state.messages.get(state.editing);
    cancelEdit();
    if (!text || !canEdit(record) || text === record.text) return;
    record.text = text;
    ui.editMessage(record.id, text);
    requote(record.id);
    sendMessage(encode(MessageType.EDIT, { id: record.id, text }));
  }

  function applyEdit({ id, text }) {
    const record = state.messages.get(id);
    if (!record || record.from !== "them" || record.kind !== "text" || record.deleted) return;
    if (clock.now() - record.at > EDIT_ACCEPT_MS) return;
    record.text = text;
    ui.editMessage(id, text);
    requote(id);
  }

  // -----------------------------------------------------------------------------------------
  // Deletion

  function deleteMessage(id) {
    const record = state.messages.get(id);
    if (!isOpen() || !record || record.from !== "me" || record.deleted) return;
    record.transfer?.cancel?.();
    forget(id, true);
    sendMessage(encode(MessageType.DELETE, { id }));
  }

  function applyDelete({ id }) {
    const record = state.messages.get(id);
    if (!record || record.from !== "them" || record.deleted) return;
    chat.connection?.incoming.cancel(id);
    forget(id, true);
  }

  // -----------------------------------------------------------------------------------------
  // Disappearing messages

  function setDisappearing(seconds) {
    if (!isOpen() || seconds === state.settings.disappearAfter) return;
    state.settings = { disappearAfter: seconds, version: state.settings.version + 1 };
    sendMessage(encode(MessageType.SETTINGS, state.settings));
    ui.setDisappearing(seconds);
    ui.addSystem(disappearingLine("You", seconds));
  }

  function applySettings(message) {
    if (message.features) setPeerFeatures(message.features);
    const theirs = { disappearAfter: message.disappearAfter, version: message.version };
    if (!theirSettingsWin(theirs, state.settings, chat.connection?.role === "creator")) return;
    const changed = theirs.disappearAfter !== state.settings.disappearAfter;
    state.settings = theirs;
    ui.setDisappearing(theirs.disappearAfter);
    if (changed) ui.addSystem(disappearingLine("They", theirs.disappearAfter));
  }

  // -----------------------------------------------------------------------------------------
  // Read receipts

  function receiptsWork() {
    return state.readReceipts && state.peerReadReceipts && state.peerFeatures.includes("seen");
  }

  function sendPrefs() {
    sendMessage(encode(MessageType.PREFS, { readReceipts: state.readReceipts }));
  }

  function setReadReceipts(on) {
    state.readReceipts = on;
    if (isOpen() && state.peerFeatures.includes("seen")) sendPrefs();
    reevaluateReceipts();
  }

  function reevaluateReceipts() {
    if (receiptsWork()) {
      sendSeen();
      return;
    }
    ui.clearSeen();
    state.lastSeenSent = null;
  }

  function sendSeen() {
    clock.clearTimeout(state.seenTimer);
    state.seenTimer = clock.setTimeout(() => {
      state.seenTimer = null;
      if (!isOpen() || !receiptsWork() || !ui.newestInView()) return;
      let newest = null;
      for (const record of state.messages.values()) {
        if (record.from === "them" && !record.deleted) newest = record;
      }
      if (!newest || newest.id === state.lastSeenSent) return;
      state.lastSeenSent = newest.id;
      sendMessage(encode(MessageType.SEEN, { id: newest.id }));
    }, SEEN_DELAY_MS);
  }

  function applySeen({ id }) {
    const record = state.messages.get(id);
    if (!receiptsWork() || !record || record.from !== "me") return;
    ui.markSeen(id);
  }

  // -----------------------------------------------------------------------------------------
  // Typing

  function typingChanged(hasText) {
    if (!isOpen()) return;
    if (!hasText) {
      stopTyping();
      return;
    }
    const now = clock.now();
    if (state.typingSent && now - state.typingSentAt <= TYPING_SEND_INTERVAL_MS) return;
    state.typingSent = true;
    state.typingSentAt = now;
    sendMessage(encodeTyping(true));
  }

  function stopTyping() {
    if (!state.typingSent) return;
    state.typingSent = false;
    sendMessage(encodeTyping(false));
  }

  function showTyping(typing) {
    clock.clearTimeout(state.typingTimer);
    state.typingTimer = null;
    ui.showTyping(typing);
    if (typing) state.typingTimer = clock.setTimeout(() => showTyping(false), TYPING_DISPLAY_MS);
  }

  // -----------------------------------------------------------------------------------------
  // Verification and features

  function verify(match) {
    const connection = chat.connection;
    if (!isOpen() || !connection) return;
    if (!match) {
      connection.sayGoodbye("mismatch");
      return;
    }
    if (connection.verifiedByMe) return;
    connection.verifiedByMe = true;
    sendMessage(encodeVerified());
    updateStatus();
  }

  function setPeerFeatures(features) {
    state.peerFeatures = features;
    if (chat.connection) chat.connection.padding = features.includes("pad");
    if (flags.callsAvailable && features.includes(NO_CALLS)) {
      ui.addSystem("They\u2019re using the Linux app, which can\u2019t take calls yet.");
      updateControls();
    }
    ui.setFeatures({ edit: features.includes("edit") });
    chat.call?.setScreenSharing?.(features.includes("screen"));
    if (features.includes("seen")) sendPrefs();
  }

  // -----------------------------------------------------------------------------------------
  // Dispatch

  function receive(message) {
    switch (message.type) {
      case MessageType.TEXT:
        return receiveText(message);
      case MessageType.RECEIPT: {
        const record = state.messages.get(message.id);
        if (record?.from === "me") ui.markDelivered(message.id);
        return undefined;
      }
      case MessageType.TYPING:
        return showTyping(message.typing);
      case MessageType.VERIFIED:
        if (chat.connection) chat.connection.verifiedByPeer = true;
        return updateStatus();
      case MessageType.REACTION: {
        const record = state.messages.get(message.id);
        if (record) applyReaction(message.id, message.emoji, "them", message.on);
        return undefined;
      }
      case MessageType.DELETE:
        return applyDelete(message);
      case MessageType.SETTINGS:
        return applySettings(message);
      case MessageType.CALL:
        return receiveCall(message);
      case MessageType.EDIT:
        return applyEdit(message);
      case MessageType.PREFS:
        state.peerReadReceipts = message.readReceipts;
        return reevaluateReceipts();
      case MessageType.SEEN:
        return applySeen(message);
      default:
        return handlers.other(message);
    }
  }

  function receiveCall(message) {
    if (chat.call) {
      chat.call.receive(message);
      return;
    }
    if (message.action !== "invite") return;
    sendMessage(encode(MessageType.CALL, { action: "decline", video: message.video }));
    ui.addSystem("They tried to call. Calls aren\u2019t in the Linux app yet; use Korvel in a browser for calls.");
  }

  // Messages about files are handed to the attachment code once it is wired in.
  const handlers = { other: noop };

  /** Stops every timer and forgets every message: nothing of a chat outlives it. */
  function clear() {
    for (const record of state.messages.values()) clock.clearTimeout(record.timer);
    state.messages.clear();
    clock.clearTimeout(state.typingTimer);
    clock.clearTimeout(state.seenTimer);
    state.typingTimer = null;
    state.seenTimer = null;
  }

  return {
    get settings() {
      return state.settings;
    },
    get peerFeatures() {
      return state.peerFeatures;
    },
    get messages() {
      return state.messages;
    },
    sendMessage,
    receive,
    clear,
    remember,
    quoteFor,
    expireLater,
    forget,
    incoming,
    canEdit,
    stopRecording: noop,
    callbacks: {
      onSend: send,
      onTyping: typingChanged,
      onVerify: verify,
      onCancelFile: noop,
      onReply: startReply,
      onCancelReply: cancelReply,
      onReact: toggleReaction,
      onDelete: deleteMessage,
      onDisappear: setDisappearing,
      onRecord: noop,
      onStartEdit: startEdit,
      onEditLast: editLast,
      onCancelEdit: cancelEdit,
      onReadReceipts: setReadReceipts,
      onForeground: sendSeen,
    },
  };
}

function defaultClock() {
  return {
    now: () => Date.now(),
    setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
    clearTimeout: (id) => globalThis.clearTimeout(id),
  };
}

export { createConversation, quoteOf, theirSettingsWin, EDIT_WINDOW_MS, EDIT_ACCEPT_MS, SEEN_DELAY_MS };
