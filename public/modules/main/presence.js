// What each side learns of the other's attention: typing signals, read receipts, and the
// comparison of the verification code.

import { TYPING_DISPLAY_MS, TYPING_SEND_INTERVAL_MS } from "../config.js";
import { MessageType, encode, encodeTyping, encodeVerified } from "../messages.js";

/** Wait before a seen check, so a burst of arrivals or a quick glance sends one receipt. */
const SEEN_DELAY_MS = 400;

/**
 * @param {import("./conversation.js").ConversationContext} context
 */
function createPresence({ ui, clock, messages, features, link, isOpen, send, refreshStatus, readReceipts }) {
  const state = {
    readReceipts,
    peerReadReceipts: false,
    seenTimer: null,
    lastSeenSent: null,
    typingSent: false,
    typingSentAt: 0,
    typingTimer: null,
  };

  // -------------------------------------------------------------------------------------------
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
    send(encodeTyping(true));
  }

  function stopTyping() {
    if (!state.typingSent) return;
    state.typingSent = false;
    send(encodeTyping(false));
  }

  function showTyping(typing) {
    clock.clearTimeout(state.typingTimer);
    state.typingTimer = null;
    ui.showTyping(typing);
    if (typing) state.typingTimer = clock.setTimeout(() => showTyping(false), TYPING_DISPLAY_MS);
  }

  // -------------------------------------------------------------------------------------------
  // Read receipts

  function receiptsWork() {
    return state.readReceipts && state.peerReadReceipts && features.has("seen");
  }

  function sendPrefs() {
    send(encode(MessageType.PREFS, { readReceipts: state.readReceipts }));
  }

  function setReadReceipts(on) {
    state.readReceipts = on;
    if (isOpen() && features.has("seen")) sendPrefs();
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
      const newest = messages.newestFromThem();
      if (!newest || newest.id === state.lastSeenSent) return;
      state.lastSeenSent = newest.id;
      send(encode(MessageType.SEEN, { id: newest.id }));
    }, SEEN_DELAY_MS);
  }

  function applySeen({ id }) {
    const record = messages.get(id);
    if (!receiptsWork() || !record || record.from !== "me") return;
    ui.markSeen(id);
  }

  // -------------------------------------------------------------------------------------------
  // Verification

  function verify(match) {
    const connection = link.connection;
    if (!isOpen() || !connection) return;
    if (!match) {
      connection.sayGoodbye("mismatch");
      return;
    }
    if (!connection.confirmCode()) return;
    send(encodeVerified());
    refreshStatus();
  }

  function applyVerified() {
    link.connection?.peerConfirmed();
    refreshStatus();
  }

  function clear() {
    clock.clearTimeout(state.typingTimer);
    clock.clearTimeout(state.seenTimer);
    state.typingTimer = null;
    state.seenTimer = null;
  }

  return {
    typingChanged,
    stopTyping,
    showTyping,
    setReadReceipts,
    sendPrefs,
    sendSeen,
    verify,
    clear,
    handlers: {
      [MessageType.TYPING]: (message) => showTyping(message.typing),
      [MessageType.VERIFIED]: applyVerified,
      [MessageType.PREFS]: (message) => {
        state.peerReadReceipts = message.readReceipts;
        reevaluateReceipts();
      },
      [MessageType.SEEN]: applySeen,
    },
  };
}

export { createPresence, SEEN_DELAY_MS };
