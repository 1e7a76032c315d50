// The chat controller: owns the one chat a page holds, from page load to the end screen. It reads
// an invite or makes a room, pairs the two devices through the signaling server, builds the
// encrypted connection, opens the chat and tears everything down when the chat ends. What the
// person sees is drawn by the interface; this module only calls its operations.
//
// Importing it does nothing: the page's entry module hands it the interface and starts it, and
// tests build controllers of their own around stand-ins.

import { encodeBase64Url } from "./base64url.js";
import { windowFocusChanged } from "./alerts.js";
import { Call } from "./call.js";
import { Connection } from "./connection.js";
import { createConversation } from "./main/conversation.js";
import { deviceFlags, offersRelay, rtcAvailable } from "./main/device.js";
import { localStore, sessionStore } from "./main/storage.js";
import { learnNativeSources } from "./media.js";
import { NO_CALLS } from "./messages.js";
import { ROOM_ID, inviteFragment, parseInvite, serverOrigin } from "./platform.js";
import { randomSecret } from "./secure-channel.js";
import { connectSignaling } from "./signaling.js";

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

/**
 * What the chat needs of the platform beyond the interface: a secure context with Web Crypto, a
 * peer connection, and grapheme segmentation, without which reading received text would fail
 * mid-chat.
 */
function platformSupported(scope, rtc) {
  return Boolean(scope.isSecureContext && scope.crypto?.subtle && typeof scope.Intl?.Segmenter === "function" && rtc());
}

/**
 * @typedef {object} ControllerEnvironment
 * @property {object} ui the interface's operations
 * @property {{ask: Function, initDesktop?: Function}} desktop the desktop program's page side
 * @property {{initTheme: Function}} theme
 * @property {object} [flags] the device flags
 * @property {() => boolean} [offersRelay]
 * @property {() => boolean} [rtcAvailable]
 * @property {{get: Function, set: Function, remove: Function}} [localStore]
 * @property {{get: Function, set: Function, remove: Function}} [sessionStore]
 * @property {typeof connectSignaling} [connectSignaling]
 * @property {new (options: object) => Connection} [Connection]
 * @property {new (options: object) => Call} [Call]
 * @property {() => Uint8Array} [randomSecret]
 * @property {() => string} [serverOrigin]
 * @property {object} [scope] the page's global scope: location, history, events, platform features
 * @property {object} [clock] timers for the conversation
 * @property {() => void} [alert] the alert for an arriving message
 */

class ChatController {
  #env;
  #scope;
  /** The one chat of this page. Only the controller writes it; the conversation reads it through `#link`. */
  #chat = {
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
  #joinAsked = false;
  #conversation;

  /** @param {ControllerEnvironment} env */
  constructor(env) {
    this.#env = {
      flags: env.flags ?? deviceFlags(),
      offersRelay: () => offersRelay(),
      rtcAvailable: () => rtcAvailable(),
      localStore,
      sessionStore,
      connectSignaling,
      Connection,
      Call,
      randomSecret,
      serverOrigin,
      ...env,
    };
    this.#scope = env.scope ?? globalThis;
    const chat = this.#chat;
    this.#conversation = createConversation({
      link: {
        get phase() {
          return chat.phase;
        },
        get connection() {
          return chat.connection;
        },
        get call() {
          return chat.call;
        },
      },
      ui: this.#env.ui,
      flags: this.#env.flags,
      refreshStatus: () => this.#updateStatus(),
      refreshControls: () => this.#updateControls(),
      readReceipts: this.#env.localStore.get("readReceipts") === "1",
      ...(env.clock && { clock: env.clock }),
      ...(env.alert && { alert: env.alert }),
    });
  }

  /** @returns {string} the chat's phase */
  get phase() {
    return this.#chat.phase;
  }

  /** The conversation of the chat, for the seams that add to it. */
  get conversation() {
    return this.#conversation;
  }

  // -----------------------------------------------------------------------------------------
  // Page load

  /** Wires the page and starts the chat: run once, when the page loads. */
  load() {
    const { ui, desktop, theme, flags } = this.#env;
    const scope = this.#scope;
    theme.initTheme(scope.document?.getElementById("themeToggle"));
    ui.init({
      ...this.#conversation.callbacks,
      onJoin: () => this.join(),
      onEnd: () => this.endChat(),
      onNewRoom: () => scope.location.reload(),
      onNewChat: () => scope.location.assign("/"),
      onCall: (video) => this.#chat.call?.start(video),
      onPasteInvite: (link) => this.pasteInvite(link),
    });
    scope.addEventListener("pagehide", () => {
      this.#chat.connection?.peer.close();
      this.#chat.signaling?.close();
    });
    if (!flags.isApp) {
      scope.addEventListener("beforeunload", (event) => {
        if (this.#chat.phase !== "open") return;
        event.preventDefault();
        event.returnValue = "";
      });
    }
    if (flags.isApp) {
      scope.korvelOpenInvite = (link) => this.pasteInvite(link);
      scope.korvelWindowFocused = windowFocusChanged;
    }
    // Known long before a chat opens, which is when the call and the features need it.
    if (flags.usesRtcBridge) learnNativeSources();
    if (flags.isDesktopApp) {
      desktop.initDesktop?.({
        busy: () => this.chatBusy(),
        leave: () => this.leaveChat(),
        newChat: () => scope.location.assign("/"),
        openSettings: ui.openSettings,
      });
    }
    this.start();
  }

  /** Reads the invite, if any, and either makes a room or shows the join screen. */
  start() {
    const { sessionStore: session, ui } = this.#env;
    const scope = this.#scope;
    const pending = session.get("pendingInvite");
    if (pending !== null) session.remove("pendingInvite");
    const hasFragment = scope.location.href.includes("#");
    const invite = pending ?? (hasFragment ? scope.location.hash : null);
    // The secret must stay neither in the address bar nor in history, whatever happens next.
    if (hasFragment) scope.history.replaceState(scope.history.state, "", scope.location.pathname);

    if (!platformSupported(scope, this.#env.rtcAvailable)) {
      this.end("unsupported");
      return;
    }
    if (!invite) {
      this.#create();
      return;
    }
    const parsed = parseInvite(invite);
    if (!parsed) {
      this.end("invalid-link");
      return;
    }
    this.#chat.roomId = parsed.roomId;
    this.#chat.secret = parsed.secret;
    this.#setPhase("invited");
    ui.showJoin(`korvel://join${invite}`);
  }

  // -----------------------------------------------------------------------------------------
  // Phases

  #setPhase(phase) {
    this.#chat.phase = phase;
    const text = PHASE_STATUS[phase];
    if (text) this.#env.ui.setStatus(text, "neutral", false);
    this.#updateControls();
  }

  #updateControls() {
    const chat = this.#chat;
    if (chat.phase === "ended") return;
    const open = chat.phase === "open";
    this.#env.ui.setChatControls({
      end: chat.phase === "connecting" || open,
      call: open && chat.call !== null && !chat.callBusy && !this.#conversation.peerFeatures.includes(NO_CALLS),
    });
  }

  #updateStatus() {
    const { phase, connection } = this.#chat;
    if (phase !== "open" || !connection) return;
    const { sas, verifiedByMe, verifiedByPeer } = connection;
    this.#env.ui.setVerification({ sas, me: verifiedByMe, peer: verifiedByPeer });
    const [, , text, tone] = VERIFICATION_STATUS.find(([me, peer]) => me === verifiedByMe && peer === verifiedByPeer);
    this.#env.ui.setStatus(text, tone, true);
  }

  /** True when leaving now would lose something: a shared invite, a connection being built, an open chat. */
  chatBusy() {
    const { phase, roomId } = this.#chat;
    return (phase === "inviting" && roomId !== null) || phase === "connecting" || phase === "open";
  }

  // -----------------------------------------------------------------------------------------
  // Making and joining a room

  /** Whether to ask the server for a relay: only phones are asked, and they may remember the answer. */
  async #relayChoice() {
    if (!this.#env.offersRelay()) return false;
    const store = this.#env.localStore;
    const stored = store.get("relayChoice");
    if (stored === "relay") return true;
    if (stored === "direct") return false;
    const { confirmed, remember } = await this.#env.ui.choose(RELAY_QUESTION);
    if (remember) store.set("relayChoice", confirmed ? "relay" : "direct");
    return confirmed;
  }

  async #create() {
    this.#chat.secret = this.#env.randomSecret();
    this.#setPhase("inviting");
    this.#env.ui.showInvitePending();
    const relay = await this.#relayChoice();
    if (this.#chat.phase !== "inviting") return;
    this.#openSignaling();
    this.#chat.signaling.send({ type: "create", relay });
  }

  /** The join screen's button. */
  async join() {
    if (this.#chat.phase !== "invited" || this.#joinAsked) return;
    this.#joinAsked = true;  // a second press while the relay question is open must not join twice
    try {
      const relay = await this.#relayChoice();
      if (this.#chat.phase !== "invited") return;
      this.#setPhase("joining");
      this.#env.ui.hideOverlays();
      this.#openSignaling();
      this.#chat.signaling.send({ type: "join", roomId: this.#chat.roomId, relay });
    } finally {
      this.#joinAsked = false;
    }
  }

  // -----------------------------------------------------------------------------------------
  // Signaling

  #openSignaling() {
    this.#chat.signaling = this.#env.connectSignaling({
      onMessage: (message) => this.#serverMessage(message),
      onClose: () => this.#signalingClosed(),
    });
  }

  #inviteLink() {
    return `${this.#env.serverOrigin()}/#${this.#chat.roomId}.${encodeBase64Url(this.#chat.secret)}`;
  }

  #serverMessage(message) {
    const chat = this.#chat;
    if (chat.phase === "ended") return;
    switch (message.type) {
      case "created":
        if (chat.phase !== "inviting" || typeof message.roomId !== "string" || !ROOM_ID.test(message.roomId)) return;
        chat.roomId = message.roomId;
        chat.iceServers = iceList(message.iceServers);
        this.#env.ui.showInvite(this.#inviteLink());
        return;
      case "joined":
        if (chat.phase !== "joining") return;
        chat.iceServers = iceList(message.iceServers);
        this.#connect("joiner");
        return;
      case "peer-joined":
        if (chat.phase !== "inviting" || chat.roomId === null) return;
        // A relay credential this side asked for arrives with the pairing; else the list from `created` stays.
        if (Array.isArray(message.iceServers)) chat.iceServers = message.iceServers;
        this.#env.ui.hideOverlays();
        this.#connect("creator");
        return;
      case "signal":
        if (chat.phase === "open" || typeof message.signal !== "object" || message.signal === null) return;
        chat.connection?.handleSignal(message.signal);
        return;
      case "peer-left":
        if (chat.phase !== "open") this.end("peer-left");
        return;
      case "error":
        if (chat.phase !== "open") this.end(SERVER_ERRORS.includes(message.code) ? message.code : "server-lost");
        return;
      default:
    }
  }

  #signalingClosed() {
    this.#chat.signaling = null;
    if (this.#chat.phase !== "open") this.end("server-lost");
  }

  // -----------------------------------------------------------------------------------------
  // Connection

  #connect(role) {
    const chat = this.#chat;
    this.#setPhase("connecting");
    try {
      chat.connection = new this.#env.Connection({
        role,
        roomId: chat.roomId,
        secret: chat.secret,
        iceServers: chat.iceServers,
        sendSignal: (signal) => chat.signaling?.send({ type: "signal", signal }),
        onOpen: () => this.#connectionOpened(),
        onMessage: (message) => this.#conversation.receive(message),
        onClose: (reason) => this.end(reason),
        onStateChange: (state) => this.#connectionStateChanged(state),
        onTrack: (event) => chat.call?.handleTrack(event),
      });
    } catch {
      this.end("connect-failed");
    }
  }

  #connectionOpened() {
    if (this.#env.flags.callsAvailable) this.#chat.call = this.#makeCall();
    this.#setPhase("open");
    this.#env.ui.openChat();
    this.#conversation.announce();
    this.#updateStatus();
    this.#updateControls();
  }

  /** The chat's one `Call`; the call buttons follow whether it is under way. */
  #makeCall() {
    const chat = this.#chat;
    const { ui, flags } = this.#env;
    return new this.#env.Call({
      connection: chat.connection,
      onSystem: (text) => ui.addSystem(text),
      onBusyChange: (busy) => {
        chat.callBusy = busy;
        this.#updateControls();
      },
      permissionHint: flags.mediaPermissionHint,
    });
  }

  #connectionStateChanged(state) {
    if (this.#chat.phase !== "open") return;
    if (state === "disconnected") this.#env.ui.setStatus("Reconnecting\u2026", "warning", false);
    else if (state === "connected") this.#updateStatus();
  }

  // -----------------------------------------------------------------------------------------
  // Invites, leaving and ending

  /** @returns {boolean} whether the text was an invite for this server */
  pasteInvite(link) {
    const fragment = inviteFragment(link, this.#env.serverOrigin());
    if (!fragment) return false;
    this.openInvite(fragment);
    return true;
  }

  /** Leaves the chat (after asking, when there is something to lose) and reloads with the invite. */
  async openInvite(fragment) {
    if (this.chatBusy()) {
      const confirmed = await this.#env.desktop.ask(
        "Leave this chat?",
        "Opening the new invite ends this chat for both of you.",
        "Leave and open invite",
      );
      if (!confirmed) return;
      await this.leaveChat();
    }
    // The reloaded page finds the invite in session storage, so it is never part of a loaded address.
    const { history, location } = this.#scope;
    if (this.#env.sessionStore.set("pendingInvite", fragment)) history.replaceState(history.state, "", location.pathname);
    else history.replaceState(history.state, "", `${location.pathname}${fragment}`);
    location.reload();
  }

  /** Ends an open chat politely: the goodbye, then the close, which ends the chat here too. */
  async leaveChat() {
    const { phase, connection } = this.#chat;
    if (phase === "open" && connection) await connection.sayGoodbye("ended");
  }

  /** The End button, after the interface's own confirmation. */
  async endChat() {
    await this.leaveChat();
    this.end("you-ended");
  }

  /** Ends the chat for `reason`, once: everything stops and the end screen shows. */
  end(reason) {
    const chat = this.#chat;
    if (chat.phase === "ended") return;
    chat.phase = "ended";
    this.#conversation.stopRecording();
    chat.call?.dispose();
    chat.call = null;
    const connection = chat.connection;
    chat.connection = null;
    connection?.close("you-ended");
    this.#conversation.clear();
    const signaling = chat.signaling;
    chat.signaling = null;
    signaling?.close();
    chat.secret?.fill(0);
    chat.secret = null;
    this.#env.ui.showEnded(reason);
  }
}

function iceList(value) {
  return Array.isArray(value) ? value : [];
}

/**
 * Builds the page's controller around the real interface and starts it.
 * @param {ControllerEnvironment} env
 * @returns {ChatController}
 */
function startChat(env) {
  const controller = new ChatController(env);
  controller.load();
  return controller;
}

export { ChatController, startChat, SERVER_ERRORS, PHASE_STATUS, RELAY_QUESTION, platformSupported };
