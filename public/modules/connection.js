// The encrypted link to the other person as the controller sees it: it owns the peer link and,
// once the data channel is open, the secure channel; runs the handshake; pads, seals and sends
// every message through one ordered queue; opens and decodes every frame; renegotiates call media
// over itself; and turns every way the link can end into exactly one end reason.

import { silent } from "./callbacks.js";
import { CONNECT_TIMEOUT_MS, HANDSHAKE_TIMEOUT_MS } from "./config.js";
import { MessageType, ProtocolError, decode, encode, pad } from "./messages.js";
import { Peer, fingerprint } from "./peer.js";
import { MAX_FRAME_SIZE, SecureChannel } from "./secure-channel.js";
import { IncomingTransfers } from "./transfer.js";

/** Longest wait for the other side to hang up after our goodbye. */
const GOODBYE_WAIT_MS = 1500;
/** The end reason of a goodbye this side said. */
const OWN_GOODBYES = Object.freeze({ ended: "you-ended", mismatch: "mismatch" });

const SILENT = silent(["sendSignal", "onOpen", "onMessage", "onClose", "onStateChange", "onTrack"]);

class Connection {
  #role;
  #roomId;
  #secret;
  #state = "connecting";
  #sas = "";
  #callbacks;
  #timers;
  #timer = null;
  #sendQueue = Promise.resolve();
  /** The one buffer every outgoing chat record is framed in; see `send`. */
  #frame = new Uint8Array(MAX_FRAME_SIZE);
  #renegotiation = false;
  #closedSignal;
  #markClosed;
  #verifiedByMe = false;
  #verifiedByPeer = false;
  #padding = false;
  #incoming = new IncomingTransfers();
  /** @type {Peer} */
  #peer;
  /** @type {SecureChannel|null} */
  #channel = null;
  /**
   * The secure channel made and started before the data channel opens, the fingerprints it binds,
   * and its start, which the open awaits.
   * @type {{channel: SecureChannel, fingerprints: {creator: string, joiner: string}, started: Promise<object>}|null}
   */
  #prepared = null;
  #remoteFingerprint = "";
  /** @type {"ended"|"mismatch"|null} */
  #goodbye = null;
  /** Completes when the most recent incoming frame has been handled. */
  #receiving = Promise.resolve();

  /**
   * Builds the peer link at once; throws when the peer connection can't be made.
   * @param {object} options
   * @param {"creator"|"joiner"} options.role
   * @param {string} options.roomId
   * @param {Uint8Array} options.secret
   * @param {RTCIceServer[]} options.iceServers
   * @param {(signal: object) => void} options.sendSignal
   * @param {() => void} options.onOpen
   * @param {(message: object) => void} options.onMessage
   * @param {(reason: string) => void} options.onClose
   * @param {(state: string) => void} options.onStateChange
   * @param {(event: RTCTrackEvent) => void} [options.onTrack]
   * @param {{setTimeout: Function, clearTimeout: Function}} [options.timers]
   */
  constructor({ role, roomId, secret, iceServers, sendSignal, onOpen, onMessage, onClose, onStateChange, onTrack, timers }) {
    this.#role = role;
    this.#roomId = roomId;
    this.#secret = secret;
    this.#callbacks = { ...SILENT, sendSignal, onOpen, onMessage, onClose, onStateChange, ...(onTrack && { onTrack }) };
    this.#timers = timers ?? globalThis;
    this.#closedSignal = new Promise((resolve) => {
      this.#markClosed = resolve;
    });
    this.#peer = new Peer({
      role,
      iceServers,
      onSignal: (signal) => this.#callbacks.sendSignal(signal),
      onOpen: () => this.#startHandshake(),
      onDescribed: () => this.#prepareHandshake(),
      onFrame: (frame) => this.#receiveFrame(frame),
      onClose: () => this.#channelClosed(),
      onStateChange: (state) => this.#peerStateChanged(state),
      onTrack: (event) => this.#callbacks.onTrack(event),
      onNegotiationNeeded: () => {
        if (this.#renegotiation && this.#state === "open") this.#offerRenegotiation();
      },
    });
    this.#startTimer(CONNECT_TIMEOUT_MS, "connect-failed");
    if (role === "creator") this.#peer.offer().catch(() => this.close("connect-failed"));
  }

  get role() {
    return this.#role;
  }

  get roomId() {
    return this.#roomId;
  }

  /** @returns {"connecting"|"securing"|"open"|"closed"} */
  get state() {
    return this.#state;
  }

  /** The verification code; empty until the chat is open. */
  get sas() {
    return this.#sas;
  }

  /** Whether the person here confirmed that the codes match. */
  get verifiedByMe() {
    return this.#verifiedByMe;
  }

  /** Whether the other side's confirmation arrived. */
  get verifiedByPeer() {
    return this.#verifiedByPeer;
  }

  /** Whether outgoing chat messages are padded. */
  get padding() {
    return this.#padding;
  }

  /** @returns {IncomingTransfers} the receiving bookkeeping of files, cleared at the close */
  get incoming() {
    return this.#incoming;
  }

  /** @returns {Peer} the peer link, which calls use for their media */
  get peer() {
    return this.#peer;
  }

  /** @returns {SecureChannel|null} none until the data channel opens, and again after the close */
  get channel() {
    return this.#channel;
  }

  /** The other end's DTLS fingerprint text, fixed when the handshake starts. */
  get remoteFingerprint() {
    return this.#remoteFingerprint;
  }

  /**
   * The person here confirmed that the codes match.
   * @returns {boolean} false when that was known already
   */
  confirmCode() {
    if (this.#verifiedByMe) return false;
    this.#verifiedByMe = true;
    return true;
  }

  /** The other side's confirmation arrived. */
  peerConfirmed() {
    this.#verifiedByPeer = true;
  }

  /**
   * Pads every later outgoing chat message, or stops padding them.
   * @param {boolean} on
   */
  usePadding(on) {
    this.#padding = on;
  }

  /** Hands one signal from the signaling server to the peer link. */
  handleSignal(signal) {
    this.#peer.handleSignal(signal).catch(() => this.close("connect-failed"));
  }

  /**
   * Pads (when on), seals and sends one encoded chat message once its turn comes. Dropped unless
   * the chat is open. Never fails.
   * @param {Uint8Array} bytes read when its turn comes, so left alone until then
   * @returns {Promise<void>} completes once the bytes are sealed and sent, dropped or failed; the
   *   caller may reuse their buffer from then on
   */
  send(bytes) {
    return this.#enqueue(async () => {
      if (this.#state !== "open") return;
      // Every record is framed in the same buffer rather than in a new 61 KB one per file chunk.
      // That is safe because the queue runs one task at a time, this task ends only once the
      // data channel has taken the frame, and a data channel copies what `send` is given.
      const frame = await this.#channel.seal(this.#padding ? pad(bytes) : bytes, this.#frame);
      await this.#peer.send(frame);
    });
  }

  /**
   * Tells the other side the chat is over, waits briefly for it to hang up, then closes.
   * @param {"ended"|"mismatch"} reason
   * @returns {Promise<void>} completes once the connection has closed
   */
  async sayGoodbye(reason) {
    if (this.#state !== "open") {
      this.close("you-ended");
      return;
    }
    if (this.#goodbye) return this.#closedSignal;
    this.#goodbye = reason;
    // The wait runs from the moment the goodbye is queued, not from when it leaves: behind a file
    // that keeps the channel's buffer full it may not leave in time, and leaving must not hang.
    this.send(encode(MessageType.BYE, { reason }));
    let timer;
    const waited = new Promise((resolve) => {
      timer = this.#timers.setTimeout(resolve, GOODBYE_WAIT_MS);
    });
    await Promise.race([this.#peer.closed, this.#closedSignal, waited]);
    this.#timers.clearTimeout(timer);
    this.close(OWN_GOODBYES[reason]);
  }

  /** From now on, WebRTC's requests for renegotiation are answered over the encrypted channel. */
  enableRenegotiation() {
    this.#renegotiation = true;
  }

  /**
   * Closes the link and reports the end reason once; later calls do nothing.
   * @param {string} reason
   */
  close(reason) {
    if (this.#state === "closed") return;
    this.#state = "closed";
    this.#stopTimer();
    this.#incoming.clear();
    this.#peer.close();
    this.#channel = null;
    this.#prepared = null;
    this.#secret = null;
    const { onClose } = this.#callbacks;
    this.#callbacks = SILENT;
    this.#markClosed();
    onClose(this.#goodbye ? OWN_GOODBYES[this.#goodbye] : reason);
  }

  async #startHandshake() {
    if (this.#state !== "connecting") return;
    this.#stopTimer();
    this.#state = "securing";
    this.#startTimer(HANDSHAKE_TIMEOUT_MS, "handshake-failed");
    try {
      const { channel, fingerprints, started } = this.#prepared ?? this.#makeChannel();
      this.#prepared = null;
      this.#remoteFingerprint = this.#role === "creator" ? fingerprints.joiner : fingerprints.creator;
      this.#channel = channel;
      this.#handleResult(await started);
    } catch {
      this.close("handshake-failed");
    }
  }

  /**
   * Makes the secure channel's key pair while ICE, DTLS and SCTP are still connecting, once both
   * fingerprints it binds are known. Some engines make the pair on the page's only thread and take
   * a good part of the opening over it; made here it is waiting when the channel opens. Nothing
   * is sent and no state changes until then, and a failure surfaces only at the open.
   */
  #prepareHandshake() {
    if (this.#state !== "connecting" || this.#prepared) return;
    this.#prepared = this.#makeChannel();
  }

  #makeChannel() {
    const fingerprints = this.#peer.fingerprints();
    const channel = new SecureChannel({ role: this.#role, roomId: this.#roomId, secret: this.#secret, fingerprints });
    const started = channel.start();
    // Awaited at the open; until then a failure must not be reported as unhandled.
    started.catch(() => {});
    return { channel, fingerprints, started };
  }

  #receiveFrame(frame) {
    if (this.#state === "closed") return;
    const channel = this.#channel;
    if (!channel) {
      this.close("handshake-failed");
      return;
    }
    this.#receiving = channel
      .receive(frame)
      .then((result) => this.#handleResult(result))
      .catch(() => this.close(this.#state === "open" ? "tampered" : "handshake-failed"));
  }

  #handleResult(result) {
    if (this.#state === "closed") return;
    // Handshake frames and the ready record leave as they are: they are sealed already or not at all.
    for (const frame of result.send ?? []) this.#enqueue(() => this.#peer.send(frame));
    if (result.ready) {
      this.#stopTimer();
      this.#sas = result.ready.sas;
      this.#state = "open";
      this.#callbacks.onOpen();
    }
    if (result.message) this.#handleMessage(decode(result.message));
  }

  #handleMessage(message) {
    if (!message) return;  // a type this version does not know
    if (message.type === MessageType.BYE) {
      this.close(message.reason === "mismatch" ? "peer-mismatch" : "peer-ended");
    } else if (message.type === MessageType.RTC) {
      // Applied alongside later messages; only its failure matters, and that ends the chat.
      this.#applyDescription(message.description).catch(() => this.close("tampered"));
    } else {
      this.#callbacks.onMessage(message);
    }
  }

  async #offerRenegotiation() {
    try {
      this.#sendDescription(await this.#peer.renegotiate());
    } catch {
      this.close("network-lost");
    }
  }

  async #applyDescription(description) {
    // Any certificate but the one the handshake bound means someone else is on the line.
    if (fingerprint(description.sdp) !== this.#remoteFingerprint) throw new ProtocolError("DTLS fingerprint changed");
    const answer = await this.#peer.applyRenegotiation(description);
    if (answer) this.#sendDescription(answer);
  }

  #sendDescription({ type, sdp }) {
    this.send(encode(MessageType.RTC, { description: { type, sdp } }));
  }

  #channelClosed() {
    // A goodbye that arrived just before the close is read first.
    this.#receiving.then(() => this.close(this.#state === "connecting" ? "connect-failed" : "peer-left"));
  }

  #peerStateChanged(state) {
    if (state === "failed") this.close(this.#state === "open" ? "network-lost" : "connect-failed");
    else this.#callbacks.onStateChange(state);
  }

  #enqueue(task) {
    const run = this.#sendQueue
      .then(() => (this.#state === "closed" ? undefined : task()))
      .catch(() => this.close("network-lost"));
    this.#sendQueue = run;
    return run;
  }

  #startTimer(ms, reason) {
    this.#timer = this.#timers.setTimeout(() => this.close(reason), ms);
  }

  #stopTimer() {
    if (this.#timer !== null) this.#timers.clearTimeout(this.#timer);
    this.#timer = null;
  }
}

export { Connection, GOODBYE_WAIT_MS, OWN_GOODBYES };
