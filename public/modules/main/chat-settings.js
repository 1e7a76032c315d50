// The chat's shared settings and what each side can do: the disappearing setting with its
// versions, and the features each side announces once when the chat opens.

import { displayCaptureAvailable } from "../media.js";
import { FEATURES, MessageType, NO_CALLS, encode } from "../messages.js";

const DURATIONS = Object.freeze({ 30: "30 seconds", 300: "5 minutes", 3600: "1 hour" });

/** The features a side without calls announces: everything but screen sharing, and the opt-out. */
const FEATURES_WITHOUT_CALLS = Object.freeze(["edit", "seen", "pad", NO_CALLS]);

/** Whether `settings` from the other side replaces ours: the newer wins; on a tie, the creator's. */
function theirSettingsWin(theirs, ours, isCreator) {
  return theirs.version > ours.version || (theirs.version === ours.version && !isCreator);
}

function disappearingLine(who, seconds) {
  return seconds === 0
    ? `${who} turned off disappearing messages.`
    : `${who} turned on disappearing messages. New messages vanish after ${DURATIONS[seconds]}.`;
}

/** The feature names the other side announced; empty until its first SETTINGS. */
class PeerFeatures {
  /** @type {readonly string[]} */
  #names = [];

  /** @param {string} name */
  has(name) {
    return this.#names.includes(name);
  }

  /** @returns {readonly string[]} */
  get names() {
    return this.#names;
  }

  /** @param {string[]} names */
  replace(names) {
    this.#names = Object.freeze([...names]);
  }
}

/**
 * @param {import("./conversation.js").ConversationContext} context
 * @param {{presence: object, calls: object}} concerns
 */
function createChatSettings({ ui, flags, features, link, isOpen, send }, { presence, calls }) {
  let settings = { disappearAfter: 0, version: 0 };

  /** The first SETTINGS of a chat: the setting in force (0 and 0 then) and what this side can do. */
  function announce() {
    const names = flags.callsAvailable ? [...FEATURES] : [...FEATURES_WITHOUT_CALLS];
    // The native program shares a screen only where it can read one; a browser always offers it.
    if (flags.usesRtcBridge && !displayCaptureAvailable()) names.splice(names.indexOf("screen"), 1);
    send(encode(MessageType.SETTINGS, { ...settings, features: names }));
    calls.announced();
  }

  function setDisappearing(seconds) {
    if (!isOpen() || seconds === settings.disappearAfter) return;
    settings = { disappearAfter: seconds, version: settings.version + 1 };
    send(encode(MessageType.SETTINGS, settings));
    ui.setDisappearing(seconds);
    ui.addSystem(disappearingLine("You", seconds));
  }

  function applySettings(message) {
    if (message.features) setPeerFeatures(message.features);
    const theirs = { disappearAfter: message.disappearAfter, version: message.version };
    if (!theirSettingsWin(theirs, settings, link.connection?.role === "creator")) return;
    const changed = theirs.disappearAfter !== settings.disappearAfter;
    settings = theirs;
    ui.setDisappearing(theirs.disappearAfter);
    if (changed) ui.addSystem(disappearingLine("They", theirs.disappearAfter));
  }

  function setPeerFeatures(names) {
    features.replace(names);
    link.connection?.usePadding(features.has("pad"));
    calls.peerFeatures(features);
    ui.setFeatures({ edit: features.has("edit") });
    if (features.has("seen")) presence.sendPrefs();
  }

  return {
    announce,
    setDisappearing,
    /** The disappearing setting in force for new messages of this side, and its version. */
    get settings() {
      return settings;
    },
    handlers: {
      [MessageType.SETTINGS]: applySettings,
    },
  };
}

export { createChatSettings, theirSettingsWin, PeerFeatures };
