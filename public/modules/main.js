// The chat controller: owns the one chat a page holds, from page load to the end screen. It reads
// an invite or makes a room, pairs the two devices through the signaling server, builds the
// encrypted connection, opens the chat and tears everything down when the chat ends. What the
// person sees is drawn by the interface; this module only calls its operations.

import { Connection } from "./connection.js";
import * as desktop from "./desktop.js";
import { createConversation } from "./main/conversation.js";
import { deviceFlags, offersRelay, rtcAvailable } from "./main/device.js";
import { localStore, sessionStore } from "./main/storage.js";
import { FEATURES, MessageType, NO_CALLS, encode } from "./messages.js";
import { ROOM_ID, inviteFragment, parseInvite, serverOrigin } from "./platform.js";
import { encodeBase64Url, randomSecret } from "./secure-channel.js";
import { connectSignaling } from "./signaling.js";
import * as theme from "./theme.js";
import * as ui from "./ui.js";

/** Server error codes that end a chat under their own name; any other ends it as server-lost. */
const SERVER_ERRORS = Object.freeze(["unavailable", "expired", "rate-limited", "busy"]);

/** The status chip's text in each waiting phase. */
const PHASE_STATUS = Object.freeze({
  inviting: "Waiting for them to join",
  invited: "Invitation",
  joining: "Joining\u2026",
  connecting: "Connecting\u2026",
});

const VERIFICATION_STATUS = Object.freeze([
  // [verified by me, verified by them, text, tone]
  [true, true, "Verified", "success"],
  [true, false, "Waiting for them to confirm", "warning"],
  [false, true, "They confirmed: check the code", "warning"],
  [false, false, "Not verified", "warning"],
]);

const RELAY_QUESTION = Object.freeze({
  title: "Connect through our relay?",
  text:
    "You\u2019re about to connect through our relay server. It\u2019s needed on mobile data, but it never sees " +
    "your messages, files or calls: they stay encrypted end to end. It only sees both IP addresses and how " +
    "much data flows, and keeps no logs.",
  confirm: "Use relay",
  cancel: "Direct only",
  remember: true,
});

const NO_CALLS_HERE = "Calls aren\u2019t in the Linux app yet. For calls, open Korvel in a browser.";

/** The state of the one chat this page holds. */
const chat = {
  phase: "starting",
  roomId: null,
  /** @type {Uint8Array|null} */
  secret: null,
  iceServers: [],
  signaling: null,
  /** @type {Connection|null} */
  connection: null,
  call: null,
  callBusy: false,
};

let joinAsked = false;

const conversation = createConversation({
  chat,
  ui,
  flags: deviceFlags,
  updateStatus,
  updateControls,
});

// -------------------------------------------------------------------------------------------
// Phases

function setPhase(phase) {
  chat.phase = phase;
  const text = PHASE_STATUS[phase];
  if (text) ui.setStatus(text, "neutral", false);
  updateControls();
}

function updateControls() {
  if (chat.phase === "ended") return;
  const open = chat.phase === "open";
  ui.setChatControls({
    end: chat.phase === "connecting" || open,
    call: open && chat.call !== null && !chat.callBusy && !conversation.peerFeatures.includes(NO_CALLS),
  });
}

function updateStatus() {
  if (chat.phase !== "open" || !chat.connection) return;
  const { sas, verifiedByMe, verifiedByPeer } = chat.connection;
  ui.setVerification({ sas, me: verifiedByMe, peer: verifiedByPeer });
  const [, , text, tone] = VERIFICATION_STATUS.find(([me, peer]) => me === verifiedByMe && peer === verifiedByPeer);
  ui.setStatus(text, tone, true);
}

/** True when leaving now would lose something: a shared invite, a connection being built, an open chat. */
function chatBusy() {
  return (chat.phase === "inviting" && chat.roomId !== null) || chat.phase === "connecting" || chat.phase === "open";
}

// -------------------------------------------------------------------------------------------
// Start-up

function start() {
  const pending = sessionStore.get("pendingInvite");
  if (pending !== null) sessionStore.remove("pendingInvite");
  const hasFragment = location.href.includes("#");
  const invite = pending ?? (hasFragment ? location.hash : null);
  // The secret must stay neither in the address bar nor in history, whatever happens next.
  if (hasFragment) history.replaceState(history.state, "", location.pathname);

  if (!globalThis.isSecureContext || !globalThis.crypto?.subtle || !rtcAvailable()) {
    end("unsupported");
    return;
  }
  if (!invite) {
    create();
    return;
  }
  const parsed = parseInvite(invite);
  if (!parsed) {
    end("invalid-link");
    return;
  }
  chat.roomId = parsed.roomId;
  chat.secret = parsed.secret;
  setPhase("invited");
  ui.showJoin(`korvel://join${invite}`);
}

/** Whether to ask the server for a relay: only phones are asked, and they may remember the answer. */
async function relayChoice() {
  if (!offersRelay()) return false;
  const stored = localStore.get("relayChoice");
  if (stored === "relay") return true;
  if (stored === "direct") return false;
  const { confirmed, remember } = await ui.choose(RELAY_QUESTION);
  if (remember) localStore.set("relayChoice", confirmed ? "relay" : "direct");
  return confirmed;
}

async function create() {
  chat.secret = randomSecret();
  setPhase("inviting");
  ui.showInvitePending();
  const relay = await relayChoice();
  if (chat.phase !== "inviting") return;
  openSignaling();
  chat.signaling.send({ type: "create", relay });
}

async function join() {
  if (chat.phase !== "invited" || joinAsked) return;
  joinAsked = true;  // a second press while the relay question is open must not join twice
  try {
    const relay = await relayChoice();
    if (chat.phase !== "invited") return;
    setPhase("joining");
    ui.hideOverlays();
    openSignaling();
    chat.signaling.send({ type: "join", roomId: chat.roomId, relay });
  } finally {
    joinAsked = false;
  }
}

// -------------------------------------------------------------------------------------------
// Signaling

function openSignaling() {
  chat.signaling = connectSignaling({ onMessage: serverMessage, onClose: signalingClosed });
}

function iceList(value) {
  return Array.isArray(value) ? value : [];
}

function inviteLink() {
  return `${serverOrigin()}/#${chat.roomId}.${encodeBase64Url(chat.secret)}`;
}

function serverMessage(message) {
  if (chat.phase === "ended") return;
  switch (message.type) {
    case "created":
      if (chat.phase !== "inviting" || typeof message.roomId !== "string" || !ROOM_ID.test(message.roomId)) return;
      chat.roomId = message.roomId;
      chat.iceServers = iceList(message.iceServers);
      ui.showInvite(inviteLink());
      return;
    case "joined":
      if (chat.phase !== "joining") return;
      chat.iceServers = iceList(message.iceServers);
      connect("joiner");
      return;
    case "peer-joined":
      if (chat.phase !== "inviting" || chat.roomId === null) return;
      if (Array.isArray(message.iceServers)) chat.iceServers = message.iceServers;
      ui.hideOverlays();
      connect("creator");
      return;
    case "signal":
      if (chat.phase === "open" || typeof message.signal !== "object" || message.signal === null) return;
      chat.connection?.handleSignal(message.signal);
      return;
    case "peer-left":
      if (chat.phase !== "open") end("peer-left");
      return;
    case "error":
      if (chat.phase !== "open") end(SERVER_ERRORS.includes(message.code) ? message.code : "server-lost");
      return;
    default:
  }
}

function signalingClosed() {
  chat.signaling = null;
  if (chat.phase !== "open") end("server-lost");
}

// -------------------------------------------------------------------------------------------
// Connection

function connect(role) {
  setPhase("connecting");
  try {
    chat.connection = new Connection({
      role,
      roomId: chat.roomId,
      secret: chat.secret,
      iceServers: chat.iceServers,
      sendSignal: (signal) => chat.signaling?.send({ type: "signal", signal }),
      onOpen: connectionOpened,
      onMessage: (message) => conversation.receive(message),
      onClose: (reason) => end(reason),
      onStateChange: connectionStateChanged,
      onTrack: (event) => chat.call?.handleTrack(event),
    });
  } catch {
    end("connect-failed");
  }
}

function connectionOpened() {
  setPhase("open");
  ui.openChat();
  const features = deviceFlags.callsAvailable ? [...FEATURES] : ["edit", "seen", "pad", NO_CALLS];
  const { disappearAfter, version } = conversation.settings;
  conversation.sendMessage(encode(MessageType.SETTINGS, { disappearAfter, version, features }));
  if (!deviceFlags.callsAvailable) ui.addSystem(NO_CALLS_HERE);
  updateStatus();
  updateControls();
}

function connectionStateChanged(state) {
  if (chat.phase !== "open") return;
  if (state === "disconnected") ui.setStatus("Reconnecting\u2026", "warning", false);
  else if (state === "connected") updateStatus();
}

// -------------------------------------------------------------------------------------------
// Invites, leaving and ending

/** @returns {boolean} whether the text was an invite for this server */
function pasteInvite(link) {
  const fragment = inviteFragment(link, serverOrigin());
  if (!fragment) return false;
  openInvite(fragment);
  return true;
}

async function openInvite(fragment) {
  if (chatBusy()) {
    const confirmed = await desktop.ask(
      "Leave this chat?",
      "Opening the new invite ends this chat for both of you.",
      "Leave and open invite",
    );
    if (!confirmed) return;
    await leaveChat();
  }
  // The reloaded page finds the invite in session storage, so it is never part of a loaded address.
  if (sessionStore.set("pendingInvite", fragment)) history.replaceState(history.state, "", location.pathname);
  else history.replaceState(history.state, "", `${location.pathname}${fragment}`);
  location.reload();
}

/** Ends an open chat politely: the goodbye, then the close, which ends the chat here too. */
async function leaveChat() {
  if (chat.phase === "open" && chat.connection) await chat.connection.sayGoodbye("ended");
}

async function endChat() {
  await leaveChat();
  end("you-ended");
}

function end(reason) {
  if (chat.phase === "ended") return;
  chat.phase = "ended";
  conversation.stopRecording();
  chat.call?.dispose();
  chat.call = null;
  const connection = chat.connection;
  chat.connection = null;
  connection?.close("you-ended");
  conversation.clear();
  const signaling = chat.signaling;
  chat.signaling = null;
  signaling?.close();
  chat.secret?.fill(0);
  chat.secret = null;
  ui.showEnded(reason);
}

// -------------------------------------------------------------------------------------------
// Page load

function load() {
  theme.initTheme(document.getElementById("themeToggle"));
  ui.init({
    ...conversation.callbacks,
    onJoin: join,
    onEnd: endChat,
    onNewRoom: () => location.reload(),
    onNewChat: () => location.assign("/"),
    onCall: (video) => chat.call?.start(video),
    onPasteInvite: pasteInvite,
  });
  globalThis.addEventListener("pagehide", () => {
    chat.connection?.peer.close();
    chat.signaling?.close();
  });
  if (!deviceFlags.isApp) {
    globalThis.addEventListener("beforeunload", (event) => {
      if (chat.phase !== "open") return;
      event.preventDefault();
      event.returnValue = "";
    });
  }
  if (deviceFlags.isApp) globalThis.korvelOpenInvite = (link) => pasteInvite(link);
  if (deviceFlags.isDesktopApp) {
    desktop.initDesktop?.({ busy: chatBusy, leave: leaveChat, newChat: () => location.assign("/"), openSettings: ui.openSettings });
  }
  start();
}

load();

export { deviceFlags, chatBusy, leaveChat, pasteInvite };
