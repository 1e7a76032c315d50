// The invite overlay: the link box that copies the link, its QR Code, and the paste area through
// which the apps take a link someone sent.

import { element, show } from "./elements.js";
import { copyText } from "./clipboard.js";
import { inApp } from "./env.js";
import { raise } from "./handlers.js";
import { drawQr } from "./qr.js";

const COPIED_MS = 1500;
const PENDING_TEXT = "Creating a link…";
const COPIED_TEXT = "Copied to clipboard!";

let inviteLink = "";
let copiedTimer = 0;

/** Puts the link box back to showing the current link (or the pending text). */
function restoreLinkBox() {
  clearTimeout(copiedTimer);
  copiedTimer = 0;
  const box = element("inviteLink");
  box.classList.remove("copied");
  box.textContent = inviteLink || PENDING_TEXT;
}

/** The invite overlay before the server has made the room. */
function resetInvite() {
  inviteLink = "";
  restoreLinkBox();
  show(element("qrCanvas"), false);
}

/**
 * Shows the invite link and its QR Code.
 * @param {string} link
 */
function setInvite(link) {
  inviteLink = link;
  restoreLinkBox();
  const canvas = element("qrCanvas");
  drawQr(canvas, link);
  show(canvas, true);
}

async function copyLink() {
  if (!inviteLink) return;
  const link = inviteLink;
  const copied = await copyText(link);
  if (link !== inviteLink) return; // a new room replaced the link while copying
  const box = element("inviteLink");
  if (!copied) {
    getSelection()?.selectAllChildren(box); // so it can be copied by hand
    return;
  }
  clearTimeout(copiedTimer);
  box.textContent = COPIED_TEXT;
  box.classList.add("copied");
  copiedTimer = setTimeout(restoreLinkBox, COPIED_MS);
}

function submitPaste() {
  const text = element("pasteInput").value;
  const error = element("pasteError");
  if (text.trim() === "") {
    show(error, false);
    return;
  }
  show(error, raise("onPasteInvite", text) === false);
}

function wireInvite() {
  const box = element("inviteLink");
  box.addEventListener("click", copyLink);
  box.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault(); // Space would scroll the page
    copyLink();
  });
  element("newRoomButton").addEventListener("click", () => raise("onNewRoom"));

  show(element("pasteInvite"), inApp());
  element("pasteButton").addEventListener("click", submitPaste);
  const input = element("pasteInput");
  input.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    submitPaste();
  });
  input.addEventListener("input", () => show(element("pasteError"), false));
}

export { resetInvite, setInvite, wireInvite };
