// The conversation of an open chat: every message in one map, and what two people do with them.
// It receives each decoded message from the connection and tells the interface what to show.

import { MessageType, NO_CALLS, encodeVerified } from "../messages.js";

const noop = () => {};

/**
 * @param {object} context
 * @param {object} context.chat the controller's chat state (phase, connection, call)
 * @param {object} context.ui the interface's operations
 * @param {object} context.flags the device flags
 * @param {() => void} context.updateStatus refreshes the verification status
 * @param {() => void} context.updateControls refreshes the header controls
 */
function createConversation({ chat, ui, flags, updateStatus, updateControls }) {
  const state = {
    messages: new Map(),
    settings: { disappearAfter: 0, version: 0 },
    peerFeatures: [],
  };

  /** Hands one encoded message to the connection's send queue; nothing once the chat is over. */
  function sendMessage(bytes) {
    const connection = chat.connection;
    if (!connection || chat.phase === "ended") return Promise.resolve();
    return connection.send(bytes);
  }

  function verify(match) {
    const connection = chat.connection;
    if (chat.phase !== "open" || !connection) return;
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
    ui.setFeatures?.({ edit: features.includes("edit") });
    chat.call?.setScreenSharing?.(features.includes("screen"));
  }

  function receive(message) {
    switch (message.type) {
      case MessageType.VERIFIED:
        if (!chat.connection) return;
        chat.connection.verifiedByPeer = true;
        updateStatus();
        return;
      case MessageType.SETTINGS:
        if (message.features) setPeerFeatures(message.features);
        return;
      default:
    }
  }

  /** Stops every timer and forgets every message: nothing of a chat outlives it. */
  function clear() {
    for (const record of state.messages.values()) clearTimeout(record.timer);
    state.messages.clear();
  }

  return {
    get settings() {
      return state.settings;
    },
    get peerFeatures() {
      return state.peerFeatures;
    },
    sendMessage,
    receive,
    clear,
    stopRecording: noop,
    callbacks: {
      onSend: noop,
      onTyping: noop,
      onVerify: verify,
      onCancelFile: noop,
      onReply: noop,
      onCancelReply: noop,
      onReact: noop,
      onDelete: noop,
      onDisappear: noop,
      onRecord: noop,
      onStartEdit: noop,
      onEditLast: noop,
      onCancelEdit: noop,
      onReadReceipts: noop,
      onForeground: noop,
    },
  };
}

export { createConversation };
