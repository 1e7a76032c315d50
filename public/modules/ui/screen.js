// The chat screen's own parts: the status chip, the header's chat buttons, the three overlays
// over the chat body, the opening line of a chat and the end screen.

import { el } from "../dom.js";
import { element, show } from "./elements.js";
import { endedFor } from "./ended.js";
import { inApp } from "./env.js";
import { raise } from "./handlers.js";
import { resetInvite, setInvite, wireInvite } from "./invite.js";
import { closeAllDialogs, closeDialog, closePopups, openDialog } from "./layers.js";
import { addSystem, clearConversation } from "./list-order.js";
import { resetFooter, setComposerEnabled } from "./composer.js";

const OVERLAY_IDS = Object.freeze(["inviteScreen", "joinScreen", "endedScreen"]);
const TONES = new Set(["neutral", "warning", "success"]);
const IP_NOTICE = "The other person will be able to see your IP address.";

/**
 * @param {string} text
 * @param {"neutral"|"warning"|"success"} tone
 * @param {boolean} clickable whether a press opens the code comparison
 */
function setStatus(text, tone, clickable) {
  element("statusText").textContent = text;
  const chip = element("statusChip");
  chip.dataset.tone = TONES.has(tone) ? tone : "neutral";
  chip.disabled = !clickable;
}

/**
 * @param {{end: boolean, call: boolean}} controls
 */
function setChatControls({ end, call }) {
  show(element("endButton"), Boolean(end));
  show(element("voiceCallButton"), Boolean(call));
  show(element("videoCallButton"), Boolean(call));
}

/** Shows one overlay and hides the other two; with no id, hides all three. */
function showOverlay(id = null) {
  for (const overlayId of OVERLAY_IDS) show(element(overlayId), overlayId === id);
}

function hideOverlays() {
  showOverlay(null);
}

/** The invite overlay alone, waiting for the server to make the room. */
function showInvitePending() {
  resetInvite();
  showOverlay("inviteScreen");
}

/**
 * Shows the invite link and its QR Code; which overlay is up does not change.
 * @param {string} link
 */
function showInvite(link) {
  setInvite(link);
}

/**
 * The join overlay alone.
 * @param {string} appLink the invite's deep link into the app
 */
function showJoin(appLink) {
  element("ipNotice").textContent = IP_NOTICE;
  show(element("openInApp"), !inApp());
  element("openInAppLink").href = appLink;
  showOverlay("joinScreen");
  element("joinButton").focus();
}

function openVerification() {
  openDialog(element("verifyDialog"));
}

/** The chat is open: the composer comes alive and the first line invites a code check. */
function openChat() {
  hideOverlays();
  setComposerEnabled(true);
  const compare = el("button", { type: "button", className: "link-button", onclick: openVerification }, ["Compare the code"]);
  addSystem([
    "Connected and encrypted end to end. ",
    compare,
    " with the other person to make sure nobody is in the middle.",
  ]);
  element("messageInput").focus();
}

/**
 * Clears the conversation and shows the end screen for an end reason.
 * @param {string} reason
 */
function showEnded(reason) {
  const { title, text, tone } = endedFor(reason);
  closeAllDialogs();
  closePopups();
  clearConversation();
  setComposerEnabled(false);
  resetFooter();
  setChatControls({ end: false, call: false });
  setStatus("Ended", "neutral", false);
  element("endedTitle").textContent = title;
  element("endedText").textContent = text;
  element("endedScreen").dataset.tone = tone;
  showOverlay("endedScreen");
  element("newChatButton").focus();
}

function wireScreen() {
  element("statusChip").addEventListener("click", openVerification);
  element("endButton").addEventListener("click", () => openDialog(element("confirmEndDialog")));
  element("confirmEndButton").addEventListener("click", () => {
    closeDialog(element("confirmEndDialog"));
    raise("onEnd");
  });
  element("voiceCallButton").addEventListener("click", () => raise("onCall", false));
  element("videoCallButton").addEventListener("click", () => raise("onCall", true));
  element("joinButton").addEventListener("click", () => raise("onJoin"));
  element("newChatButton").addEventListener("click", () => raise("onNewChat"));
  wireInvite();
}

export {
  setStatus,
  setChatControls,
  showInvitePending,
  showInvite,
  showJoin,
  hideOverlays,
  openChat,
  showEnded,
  openVerification,
  wireScreen,
};
