// The conversation of an open chat, behind one small face: every message in one map, and each
// concern in a file of its own — text and receipts (text-messages), reactions, edits and
// deletion (changes), the disappearing setting and features (chat-settings), typing, read
// receipts and the code comparison (presence), and the seams for files (file-messages), voice
// messages (voice) and calls (calls). It receives each decoded message from the connection,
// hands it to the concern that handles its type, and tells the interface what to show.

import { alertMessage } from "../alerts.js";
import { systemClock } from "../clock.js";
import { createAttachments } from "./file-messages.js";
import { createCalls } from "./calls.js";
import { createChanges } from "./changes.js";
import { PeerFeatures, createChatSettings } from "./chat-settings.js";
import { MessageMap } from "./message-map.js";
import { createPresence } from "./presence.js";
import { createTexts } from "./text-messages.js";
import { PeerBudget } from "./peer-budget.js";
import { createVoice } from "./voice.js";

/**
 * What every concern of the conversation works with.
 * @typedef {object} ConversationContext
 * @property {object} ui the interface's operations
 * @property {{now: () => number, setTimeout: Function, clearTimeout: Function}} clock
 * @property {{callsAvailable: boolean}} flags the device flags
 * @property {MessageMap} messages
 * @property {PeerFeatures} features what the other side announced
 * @property {{readonly phase: string, readonly connection: object|null, readonly call: object|null}} link
 *   the controller's chat, read only
 * @property {() => boolean} isOpen
 * @property {(bytes: Uint8Array) => Promise<void>} send
 * @property {() => {disappearAfter: number, version: number}} settings
 * @property {() => void} incoming notes a message that arrived: unread count, alert, seen check
 * @property {() => void} refreshStatus
 * @property {() => void} refreshControls
 * @property {boolean} readReceipts this side's stored preference at the start
 * @property {object} [attachments]
 */

/**
 * @param {object} options
 * @param {{readonly phase: string, readonly connection: object|null, readonly call: object|null}} options.link
 * @param {object} options.ui the interface's operations
 * @param {{callsAvailable: boolean}} options.flags
 * @param {() => void} options.refreshStatus shows the verification status again
 * @param {() => void} options.refreshControls shows the header controls again
 * @param {boolean} options.readReceipts this side's stored read-receipt preference
 * @param {{now: () => number, setTimeout: Function, clearTimeout: Function}} [options.clock]
 * @param {() => void} [options.alert] the alert for an arriving message
 * @param {typeof import("../images.js").cleanImage} [options.cleanImage] redraws a photo without its metadata
 * @param {typeof import("../media.js").startRecording} [options.startRecording] opens the microphone and records it
 * @param {{maxRows?: number, maxText?: number}} [options.peerLimits] what one chat takes from the other side
 */
function createConversation({
  link,
  ui,
  flags,
  refreshStatus,
  refreshControls,
  readReceipts,
  clock = systemClock(),
  alert = alertMessage,
  cleanImage,
  startRecording,
  peerLimits,
}) {
  const isOpen = () => link.phase === "open";
  /** Hands one encoded message to the connection's send queue; nothing once the chat is over. */
  const send = (bytes) => {
    const connection = link.connection;
    if (!connection || link.phase === "ended") return Promise.resolve();
    return connection.send(bytes);
  };

  /** @type {ConversationContext} */
  const context = {
    ui,
    clock,
    flags,
    link,
    isOpen,
    send,
    refreshStatus,
    refreshControls,
    readReceipts,
    features: new PeerFeatures(),
    settings: () => chatSettings.settings,
    incoming: () => {
      ui.noteIncoming();
      alert();
      presence.sendSeen();
    },
  };
  context.messages = new MessageMap({ ui, clock, onExpire: (record) => attachments.stop(record) });
  const presence = createPresence(context);
  const attachments = createAttachments(context, { cleanImage });
  context.attachments = attachments;
  const calls = createCalls(context);
  const changes = createChanges(context);
  const chatSettings = createChatSettings(context, { presence, calls });
  const texts = createTexts(context, { presence, changes, attachments });
  const voice = createVoice(context, { queueFile: attachments.queueFile }, { startRecording });

  /** @type {Map<number, (message: object) => void>} */
  const handlers = new Map();
  for (const concern of [texts, presence, changes, chatSettings, calls, attachments]) {
    for (const [type, handle] of Object.entries(concern.handlers)) handlers.set(Number(type), handle);
  }

  const budget = new PeerBudget(peerLimits);

  /**
   * Hands a decoded message to its concern; a type nobody handles here is skipped. A flood past
   * what one chat takes raises, which ends the chat.
   */
  function receive(message) {
    budget.take(message);
    handlers.get(message.type)?.(message);
  }

  /** Stops every timer and forgets every message: nothing of a chat outlives it. */
  function clear() {
    budget.clear();
    attachments.clear();
    context.messages.clear();
    presence.clear();
  }

  return {
    receive,
    announce: chatSettings.announce,
    clear,
    stopRecording: voice.stop,
    queueFile: attachments.queueFile,
    canEdit: changes.canEdit,
    get settings() {
      return chatSettings.settings;
    },
    /** @returns {readonly string[]} */
    get peerFeatures() {
      return context.features.names;
    },
    get messages() {
      return context.messages;
    },
    /** The callbacks of the interface that act on the conversation. */
    callbacks: {
      onSend: texts.send,
      onTyping: presence.typingChanged,
      onVerify: presence.verify,
      onCancelFile: attachments.cancelFile,
      onReply: texts.startReply,
      onCancelReply: texts.cancelReply,
      onReact: changes.toggleReaction,
      onDelete: changes.deleteMessage,
      onDisappear: chatSettings.setDisappearing,
      onRecord: voice.record,
      onStartEdit: changes.startEdit,
      onEditLast: changes.editLast,
      onCancelEdit: changes.cancelEdit,
      onReadReceipts: presence.setReadReceipts,
      onForeground: presence.sendSeen,
    },
  };
}

export { createConversation };
