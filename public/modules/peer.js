// One WebRTC peer connection and its single data channel: signals out and in, binary frames
// with flow control, call media, and the DTLS fingerprints the secure channel binds. It knows
// nothing of encryption or chat messages; the connection that owns it does.

import { noop } from "./callbacks.js";
import { createPeerConnection } from "./platform.js";

/** Above this many buffered bytes a send waits. */
const HIGH_WATER_MARK = 1024 * 1024;
/** The channel's buffered-amount-low threshold; reaching it wakes a waiting send. */
const LOW_WATER_MARK = 256 * 1024;
/** A real connection trickles a handful of candidates; more is noise or an attack. */
const MAX_REMOTE_CANDIDATES = 50;

const CHANNEL_LABEL = "korvel";
const MEDIA_KINDS = Object.freeze(["audio", "video"]);
const SILENT_HANDLERS = Object.freeze({
  onSignal: noop,
  onOpen: noop,
  onDescribed: noop,
  onFrame: noop,
  onClose: noop,
  onStateChange: noop,
  onTrack: noop,
  onNegotiationNeeded: noop,
});

/**
 * @typedef {{sdp?: {type: string, sdp: string}, candidate?: RTCIceCandidateInit}} Signal
 */

class Peer {
  #role;
  #pc;
  #channel = null;
  /** @type {Map<string, RTCRtpSender>} */
  #senders = new Map();
  #remoteCandidates = 0;
  #signals = Promise.resolve();
  /** While a description from the other side is being applied (and answered): its completion. */
  #describing = null;
  #closed;
  #markClosed;
  #handlers;
  /** Set once `close` ran or the channel reported its close: nothing more can be sent. */
  #finished = false;
  /** Wakes the send waiting for buffer room, if one is. */
  #wakeSend = null;
  /** While a renegotiation offer of ours is being made. */
  #makingOffer = false;

  /**
   * @param {object} options
   * @param {"creator"|"joiner"} options.role
   * @param {RTCIceServer[]} options.iceServers exactly as the signaling server sent them
   * @param {(signal: Signal) => void} options.onSignal
   * @param {() => void} options.onOpen
   * @param {() => void} [options.onDescribed] once both ends' descriptions of the first exchange are
   *   set, so both fingerprints can be read
   * @param {(bytes: Uint8Array) => void} options.onFrame
   * @param {() => void} options.onClose
   * @param {(state: string) => void} options.onStateChange
   * @param {(event: RTCTrackEvent) => void} [options.onTrack]
   * @param {() => void} [options.onNegotiationNeeded] WebRTC asks for a new exchange of
   *   descriptions (media added or removed); the owner decides whether and how it travels
   */
  constructor({ role, iceServers, onSignal, onOpen, onDescribed, onFrame, onClose, onStateChange, onTrack, onNegotiationNeeded }) {
    this.#role = role;
    this.#handlers = {
      onSignal,
      onOpen,
      onDescribed: onDescribed ?? noop,
      onFrame,
      onClose,
      onStateChange,
      onTrack: onTrack ?? noop,
      onNegotiationNeeded: onNegotiationNeeded ?? noop,
    };
    this.#closed = new Promise((resolve) => {
      this.#markClosed = resolve;
    });
    const pc = createPeerConnection({ iceServers, iceTransportPolicy: "all" });
    this.#pc = pc;
    pc.onicecandidate = (event) => {
      // Trickle ICE: every candidate goes out as soon as it is known. The end of gathering does
      // not, nor the end-of-candidates mark some engines report as a candidate with an empty line.
      if (event.candidate?.candidate) this.#handlers.onSignal({ candidate: event.candidate.toJSON() });
    };
    pc.onconnectionstatechange = () => this.#handlers.onStateChange(pc.connectionState);
    pc.ontrack = (event) => this.#handlers.onTrack(event);
    pc.onnegotiationneeded = () => this.#handlers.onNegotiationNeeded();
    if (role === "creator") {
      this.#attach(pc.createDataChannel(CHANNEL_LABEL));
    } else {
      pc.ondatachannel = (event) => {
        // Only the first channel the other side announces is ours; anything later is refused.
        if (this.#channel) event.channel.close();
        else this.#attach(event.channel);
      };
    }
  }

  /** @returns {"creator"|"joiner"} */
  get role() {
    return this.#role;
  }

  /** @returns {RTCPeerConnection} */
  get pc() {
    return this.#pc;
  }

  /** @returns {RTCDataChannel|null} */
  get channel() {
    return this.#channel;
  }

  /** Completes when the data channel has closed. */
  get closed() {
    return this.#closed;
  }

  /** Creator only: makes and applies the offer, then signals it. */
  async offer() {
    await this.#pc.setLocalDescription();
    this.#signalLocalDescription();
  }

  /**
   * Applies one signal from the other side, after every signal given before it. Once one fails,
   * this and every later call fail without applying anything.
   * @param {Signal} signal
   * @returns {Promise<void>}
   */
  handleSignal(signal) {
    const applied = this.#signals.then(() => this.#apply(signal));
    this.#signals = applied;
    return applied;
  }

  /**
   * Makes and applies a new offer for the media of a call, after the first exchange.
   * @returns {Promise<{type: string, sdp: string}>} the offer, for the owner to carry to the other side
   */
  async renegotiate() {
    try {
      this.#makingOffer = true;
      await this.#pc.setLocalDescription();
      return this.#localDescription();
    } finally {
      this.#makingOffer = false;
    }
  }

  /**
   * Applies a later description from the other side. When both sides offered at once, the
   * creator keeps its own offer and ignores theirs, and the joiner yields to it.
   * @param {{type: string, sdp: string}} description
   * @returns {Promise<{type: string, sdp: string}|null>} the answer to carry back, if it was an offer
   */
  async applyRenegotiation({ type, sdp }) {
    const pc = this.#pc;
    const collision = type === "offer" && (this.#makingOffer || pc.signalingState !== "stable");
    if (collision && this.#role === "creator") return null;
    await pc.setRemoteDescription({ type, sdp });
    if (type !== "offer") return null;
    this.#takeOfferedSections();
    await pc.setLocalDescription();
    return this.#localDescription();
  }

  /**
   * Hands bytes to the data channel, first waiting for room when it holds more than the high mark.
   * Fails at once on a channel that is not open, and when the channel closes during the wait: a
   * closed channel keeps its last buffered amount, so waiting for it to drain would never end.
   * The bytes are read when they go, and a data channel copies what `send` is given (WebRTC's
   * does; a substitute must too), so the caller may reuse their buffer once this completes.
   * @param {Uint8Array} bytes sent as they are: a view sends its own range only
   */
  async send(bytes) {
    const channel = this.#sendableChannel();
    if (channel.bufferedAmount > HIGH_WATER_MARK) await this.#drained(channel);
    this.#sendableChannel().send(bytes);
  }

  /**
   * Puts a call's tracks on the connection, or takes them off when `stream` is null. The first
   * track of a kind adds a sender (and so a renegotiation); later ones replace in place.
   * @param {MediaStream|null} stream
   */
  setLocalMedia(stream) {
    for (const kind of MEDIA_KINDS) {
      const track = stream?.getTracks().find((candidate) => candidate.kind === kind) ?? null;
      const sender = this.#senders.get(kind);
      if (sender) sender.replaceTrack(track).catch(noop);
      else if (track) this.#senders.set(kind, this.#pc.addTrack(track, stream));
    }
  }

  /**
   * Swaps only the video being sent: a camera, a shared screen, or nothing.
   * @param {MediaStreamTrack|null} track
   * @param {MediaStream|null} stream
   */
  async setVideoTrack(track, stream) {
    const sender = this.#senders.get("video");
    if (sender) {
      await sender.replaceTrack(track);
    } else if (track) {
      this.#senders.set("video", this.#pc.addTrack(track, stream));
    }
  }

  /** @returns {{creator: string, joiner: string}} both ends' fingerprint texts */
  fingerprints() {
    const local = fingerprint(this.#pc.localDescription?.sdp ?? "");
    const remote = fingerprint(this.#pc.remoteDescription?.sdp ?? "");
    return this.#role === "creator" ? { creator: local, joiner: remote } : { creator: remote, joiner: local };
  }

  /** Silences every callback, then closes the channel and the peer connection. */
  close() {
    this.#handlers = SILENT_HANDLERS;
    this.#finish();
    const pc = this.#pc;
    pc.onicecandidate = null;
    pc.onconnectionstatechange = null;
    pc.ontrack = null;
    pc.ondatachannel = null;
    pc.onnegotiationneeded = null;
    this.#channel?.close();
    pc.close();
  }

  /** Completes when the channel's buffer falls to the low mark, when it closes, or at `close`. */
  #drained(channel) {
    return new Promise((resolve) => {
      const done = () => {
        channel.removeEventListener("bufferedamountlow", done);
        channel.removeEventListener("close", done);
        this.#wakeSend = null;
        resolve();
      };
      this.#wakeSend = done;
      channel.addEventListener("bufferedamountlow", done);
      channel.addEventListener("close", done);
    });
  }

  #sendableChannel() {
    const channel = this.#channel;
    if (!channel) throw new Error("No data channel");
    if (this.#finished || channel.readyState !== "open") {
      throw new DOMException("The data channel is not open", "InvalidStateError");
    }
    return channel;
  }

  /** Nothing more goes out: a send waiting for room is woken to find the channel gone. */
  #finish() {
    this.#finished = true;
    this.#wakeSend?.();
  }

  async #apply(signal) {
    if (signal?.sdp) {
      const pc = this.#pc;
      if (pc.remoteDescription) return;  // only the one exchange this chat needs
      const expected = this.#role === "creator" ? "answer" : "offer";
      if (signal.sdp.type !== expected) throw new Error("Unexpected description");
      this.#describing = this.#takeDescription(signal.sdp);
      try {
        await this.#describing;
      } finally {
        this.#describing = null;
      }
    } else if (signal?.candidate) {
      // An end-of-candidates mark (an empty candidate line) carries nothing to apply.
      if (!signal.candidate.candidate) return;
      if (this.#remoteCandidates >= MAX_REMOTE_CANDIDATES) return;
      this.#remoteCandidates += 1;
      await this.#pc.addIceCandidate(signal.candidate);
    }
  }

  async #takeDescription({ type, sdp }) {
    await this.#pc.setRemoteDescription({ type, sdp });
    if (type === "offer") {
      await this.#pc.setLocalDescription();
      this.#signalLocalDescription();
    }
    this.#handlers.onDescribed();
  }

  /**
   * A section their offer brings, of a kind this side sends nothing of yet, is answered as
   * sending too, with no track for now. A later track of ours then goes out on it with no change
   * of direction, which not every peer can renegotiate (the desktop program's cannot).
   */
  #takeOfferedSections() {
    for (const transceiver of this.#pc.getTransceivers?.() ?? []) {
      const kind = transceiver.receiver.track?.kind;
      if (!MEDIA_KINDS.includes(kind) || this.#senders.has(kind)) continue;
      if (transceiver.currentDirection !== null || transceiver.direction !== "recvonly") continue;
      transceiver.direction = "sendrecv";
      this.#senders.set(kind, transceiver.sender);
    }
  }

  #localDescription() {
    const { type, sdp } = this.#pc.localDescription;
    return { type, sdp };
  }

  #signalLocalDescription() {
    this.#handlers.onSignal({ sdp: this.#localDescription() });
  }

  #attach(channel) {
    this.#channel = channel;
    channel.binaryType = "arraybuffer";
    channel.bufferedAmountLowThreshold = LOW_WATER_MARK;
    channel.onopen = () => {
      // WebRTC may report the open before the description it is applying shows on the peer
      // connection. The handshake binds both ends' fingerprints, so the open waits for it; a
      // description that fails ends the chat through the signal chain instead.
      const describing = this.#describing;
      if (describing) describing.then(() => this.#handlers.onOpen(), noop);
      else this.#handlers.onOpen();
    };
    channel.onmessage = (event) => {
      // Text messages are not part of the protocol.
      if (event.data instanceof ArrayBuffer) this.#handlers.onFrame(new Uint8Array(event.data));
    };
    channel.onclose = () => {
      this.#finish();
      this.#markClosed();
      this.#handlers.onClose();
    };
  }
}

/**
 * The fingerprint text of one SDP: each "a=fingerprint:" line as the algorithm in lower case, a
 * space and the value in upper case; duplicates dropped, sorted by character codes, joined by ",".
 * @param {string} sdp
 * @returns {string}
 */
function fingerprint(sdp) {
  const entries = new Set();
  for (const line of String(sdp).split(/\r?\n/)) {
    if (!line.startsWith("a=fingerprint:")) continue;
    const fields = line.slice("a=fingerprint:".length).trim().split(/\s+/);
    if (fields.length < 2 || fields[0] === "") throw new Error("Malformed fingerprint line");
    entries.add(`${fields[0].toLowerCase()} ${fields[1].toUpperCase()}`);
  }
  return [...entries].sort(compareCodes).join(",");
}

function compareCodes(a, b) {
  if (a === b) return 0;
  return a < b ? -1 : 1;
}

export { Peer, fingerprint, HIGH_WATER_MARK, LOW_WATER_MARK, MAX_REMOTE_CANDIDATES };
