// The composer: the message box with its keys and buttons, the reply and edit bars above it and
// the recording bar that takes its place while a voice message is recorded. It turns what the
// person does into the controller's callbacks; the controller answers through the operations here.

import { recordingAvailable } from "../media.js";
import { formatDuration } from "../voice-player.js";
import { discardStaged, hasStaged, takeStaged, wireAttachments } from "./staged-files.js";
import { element, show } from "./elements.js";
import { wireEmojiPicker } from "./emoji-picker.js";
import { raise } from "./handlers.js";
import { removeDivider } from "./unread.js";

const CONTROL_IDS = Object.freeze(["messageInput", "sendButton", "attachButton", "micButton", "emojiButton"]);
const MAX_INPUT_HEIGHT = 160;
// Some engines report a key pressed during input-method composition with this code only.
const IME_KEY_CODE = 229;

let composerEnabled = false;
let editingMode = false;

function input() {
  return /** @type {HTMLTextAreaElement} */ (element("messageInput"));
}

/**
 * Enables or disables the message box, its buttons and the disappearing-messages choice
 * together: that choice only means something while a chat is open.
 * @param {boolean} enabled
 */
function setComposerEnabled(enabled) {
  composerEnabled = enabled;
  for (const id of CONTROL_IDS) element(id).disabled = !enabled;
  element("disappearGroup").disabled = !enabled;
  // Attaching and recording stay off while an edit is under way.
  if (editingMode) setAttachAndMic(false);
}

/** @returns {boolean} */
function isComposerEnabled() {
  return composerEnabled;
}

function setAttachAndMic(enabled) {
  element("attachButton").disabled = !enabled;
  element("micButton").disabled = !enabled;
}

/** Grows the box with its text up to 160 px; only then does it scroll. */
function adjustHeight() {
  const box = input();
  box.style.height = "auto";
  const border = box.offsetHeight - box.clientHeight;
  const needed = box.scrollHeight + border;
  box.style.height = `${Math.min(needed, MAX_INPUT_HEIGHT)}px`;
  box.style.overflowY = needed > MAX_INPUT_HEIGHT ? "auto" : "hidden";
}

/** Every change of the box's content. */
function inputChanged() {
  adjustHeight();
  raise("onTyping", input().value.trim() !== "");
}

function setBox(text) {
  input().value = text;
  adjustHeight();
}

/** Send, or Enter. */
function submit() {
  if (!composerEnabled) return;
  const text = input().value.trim();
  if (text === "" && !hasStaged()) return;
  if (editingMode) {
    // The box, the staged files and the bars stay until the controller ends edit mode.
    raise("onSend", { text, files: [], original: false });
    return;
  }
  const { files, original } = takeStaged();
  show(element("replyBar"), false);
  removeDivider();
  setBox("");
  raise("onSend", { text, files, original });
}

/**
 * Puts an emoji where the selection is, as if it were typed.
 * @param {string} emoji
 */
function insertEmoji(emoji) {
  const box = input();
  box.focus();
  const { selectionStart, selectionEnd, value, maxLength } = box;
  // Typing is held to the box's length limit; an inserted emoji is too.
  if (maxLength > 0 && value.length - (selectionEnd - selectionStart) + emoji.length > maxLength) return;
  box.setRangeText(emoji, selectionStart, selectionEnd, "end");
  inputChanged();
}

function onKeyDown(event) {
  if (event.defaultPrevented) return;
  if (event.key === "Enter" && !event.shiftKey && !event.isComposing && event.keyCode !== IME_KEY_CODE) {
    event.preventDefault();
    submit();
  } else if (event.key === "Escape" && editingMode) {
    event.preventDefault();
    raise("onCancelEdit");
  } else if (event.key === "ArrowUp" && !editingMode && input().value === "" && !hasStaged()) {
    event.preventDefault();
    raise("onEditLast");
  }
}

// -------------------------------------------------------------------------------------------
// Reply and edit bars

/**
 * Shows the reply bar for a quote and puts the person back in the message box.
 * @param {{label: string, snippet: string}} quote
 */
function startReply(quote) {
  setReply(quote);
  show(element("replyBar"), true);
  input().focus();
}

/**
 * Refills the reply bar without changing whether it shows.
 * @param {{label: string, snippet: string}} quote
 */
function setReply({ label, snippet }) {
  element("replyLabel").textContent = label;
  element("replySnippet").textContent = snippet;
}

function clearReply() {
  show(element("replyBar"), false);
}

/**
 * Enters edit mode with the message's text in the box, the caret at its end.
 * @param {string} text
 */
function startEdit(text) {
  editingMode = true;
  clearReply();
  show(element("editBar"), true);
  setAttachAndMic(false);
  setBox(text);
  const box = input();
  box.focus();
  box.setSelectionRange(text.length, text.length);
}

/** Leaves edit mode, if in it. */
function clearEdit() {
  if (!editingMode) return;
  editingMode = false;
  show(element("editBar"), false);
  setAttachAndMic(composerEnabled);
  setBox("");
}

// -------------------------------------------------------------------------------------------
// Recording

/**
 * The recording bar takes the composer row's place while recording; both ways the time restarts.
 * @param {boolean} recording
 */
function showRecording(recording) {
  show(element("composer"), !recording);
  show(element("recordingBar"), recording);
  element("recordingTime").textContent = formatDuration(0);
}

/** @param {number} ms time recorded so far */
function setRecordingTime(ms) {
  element("recordingTime").textContent = formatDuration(ms / 1000);
}

// -------------------------------------------------------------------------------------------

/** Takes the footer back to its plain state: no reply, edit or recording bar, nothing staged. */
function resetFooter() {
  clearEdit();
  discardStaged();
  show(element("replyBar"), false);
  show(element("recordingBar"), false);
  show(element("composer"), true);
  setBox("");
}

function wireComposer() {
  const box = input();
  box.addEventListener("keydown", onKeyDown);
  box.addEventListener("input", inputChanged);
  element("sendButton").addEventListener("click", submit);
  element("replyCancel").addEventListener("click", () => {
    clearReply();
    raise("onCancelReply");
  });
  element("editCancel").addEventListener("click", () => raise("onCancelEdit"));
  // Where nothing can record the microphone (a web view without media capture), there is no
  // record button rather than one that always fails.
  element("micButton").hidden = !recordingAvailable();
  element("micButton").addEventListener("click", () => raise("onRecord", "start"));
  element("recordCancel").addEventListener("click", () => raise("onRecord", "cancel"));
  element("recordSend").addEventListener("click", () => raise("onRecord", "send"));
  wireAttachments(isComposerEnabled);
  wireEmojiPicker(insertEmoji);
}

export {
  setComposerEnabled,
  isComposerEnabled,
  startReply,
  setReply,
  clearReply,
  startEdit,
  clearEdit,
  showRecording,
  setRecordingTime,
  resetFooter,
  wireComposer,
};
