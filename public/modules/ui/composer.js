// The composer's enabled state and its reset at the end of a chat. Writing, attachments and
// recording join this file when they arrive.

import { element, show } from "./elements.js";

const CONTROL_IDS = Object.freeze(["messageInput", "sendButton", "attachButton", "micButton", "emojiButton"]);

let composerEnabled = false;

/**
 * Enables or disables the message box, its buttons and the disappearing-messages choice
 * together: that choice only means something while a chat is open.
 * @param {boolean} enabled
 */
function setComposerEnabled(enabled) {
  composerEnabled = enabled;
  for (const id of CONTROL_IDS) element(id).disabled = !enabled;
  element("disappearGroup").disabled = !enabled;
}

/** @returns {boolean} */
function isComposerEnabled() {
  return composerEnabled;
}

/** Takes the footer back to its plain state: no reply, edit or recording bar, nothing staged. */
function resetFooter() {
  show(element("replyBar"), false);
  show(element("editBar"), false);
  show(element("recordingBar"), false);
  show(element("composer"), true);
  element("attachmentList").replaceChildren();
  show(element("attachments"), false);
}

export { setComposerEnabled, isComposerEnabled, resetFooter };
