// A peer connection run by the native program, for web views that have no WebRTC of their own.
//
// `BridgePeerConnection` and `BridgeDataChannel` offer exactly the part of WebRTC's interface the
// peer link uses: one data channel, descriptions, candidates and the connection state, and for
// calls the tracks of the program's own devices (addTrack, senders with replaceTrack, ontrack and
// onnegotiationneeded; rtc-bridge/media.js). Every operation becomes a command to the native
// side; what it reports comes back as numbered events through one callback.
//
// Frames travel in batches, one command per batch in each direction, so crossing between page and
// program costs the same for one frame as for a hundred. A batch is each frame's length (unsigned
// 32-bit little-endian) followed by its bytes, nothing before, between or after.

import { noop } from "./callbacks.js";
import { BridgeRtpSender, PEER_HEADER, RemoteVideo, nativeTrackOf } from "./rtc-bridge/media.js";

const NO_CONNECTION = "The connection could not be made";
const CHANNEL_NOT_OPEN = "The data channel is not open";
const LENGTH_SIZE = 4;
/** How long this side waits for the other side's offer before making its own (see #negotiationNeeded). */
const OWN_OFFER_DELAY_MS = 1000;

// What the connection and its channel tell each other; not part of either's public face.
const command = Symbol("command");
const rawCommand = Symbol("rawCommand");
const opened = Symbol("opened");
const reportedClose = Symbol("reportedClose");
const drainedTo = Symbol("drainedTo");
const finish = Symbol("finish");

/**
 * The program's command bridge as this module uses it.
 * @typedef {object} Ipc
 * @property {(command: string, args: object) => Promise<unknown>} invoke
 * @property {(command: string, body: Uint8Array, headers: Record<string, string>) => Promise<unknown>} invokeRaw
 *   a command whose argument is a raw body; binary answers come back as a Uint8Array
 * @property {(callback: (message: {n: number, event: object}) => void) => number} listen
 * @property {(handle: number) => void} unlisten
 */

// ---------------------------------------------------------------------------------------------
// Batches

/**
 * Packs frames into one batch.
 * @param {Uint8Array[]} frames
 * @returns {Uint8Array}
 */
function packBatch(frames) {
  let size = 0;
  for (const frame of frames) size += LENGTH_SIZE + frame.byteLength;
  const batch = new Uint8Array(size);
  const view = new DataView(batch.buffer);
  let at = 0;
  for (const frame of frames) {
    view.setUint32(at, frame.byteLength, true);
    batch.set(frame, at + LENGTH_SIZE);
    at += LENGTH_SIZE + frame.byteLength;
  }
  return batch;
}

/**
 * The frames of a batch, each in an ArrayBuffer of its own. Bytes at the end too few for a length
 * are ignored; a last frame whose length runs past the end is given the bytes that are there.
 * @param {Uint8Array} batch
 * @returns {ArrayBuffer[]}
 */
function unpackBatch(batch) {
  const view = new DataView(batch.buffer, batch.byteOffset, batch.byteLength);
  const frames = [];
  let at = 0;
  while (batch.byteLength - at >= LENGTH_SIZE) {
    const length = view.getUint32(at, true);
    const start = batch.byteOffset + at + LENGTH_SIZE;
    const end = Math.min(start + length, batch.byteOffset + batch.byteLength);
    frames.push(batch.buffer.slice(start, end));
    at += LENGTH_SIZE + length;
  }
  return frames;
}

// ---------------------------------------------------------------------------------------------
// Helpers

/** A description as WebRTC shows one: its type, its SDP and a JSON form of the two. */
function description(type, sdp) {
  return Object.freeze({ type, sdp, toJSON: () => ({ type, sdp }) });
}

/** A candidate as WebRTC reports one, whose JSON form is the record the native side sent. */
function candidate(record) {
  const json = {
    candidate: String(record?.candidate ?? ""),
    sdpMid: typeof record?.sdpMid === "string" ? record.sdpMid : null,
    sdpMLineIndex: Number.isInteger(record?.sdpMLineIndex) ? record.sdpMLineIndex : null,
  };
  return Object.freeze({ ...json, toJSON: () => ({ ...json }) });
}

function checkedDescription(answer) {
  if (answer === null || typeof answer !== "object") throw new Error("The description is missing");
  const { type, sdp } = answer;
  if ((type !== "offer" && type !== "answer") || typeof sdp !== "string") throw new Error("The description is malformed");
  return description(type, sdp);
}

/** Runs an event handler; what it throws is reported without stopping the events after it. */
function call(handler, event) {
  if (typeof handler !== "function") return;
  try {
    handler(event);
  } catch (error) {
    queueMicrotask(() => {
      throw error;
    });
  }
}

function bytesOf(data) {
  if (data instanceof ArrayBuffer) return new Uint8Array(data.slice(0));
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
  throw new TypeError("Only binary data can be sent");
}

// ---------------------------------------------------------------------------------------------
// The connection

class BridgePeerConnection {
  /** The native side's number for this connection; null until `rtc_create` has answered. */
  id = null;
  /** @type {BridgeDataChannel|null} */
  channel = null;
  localDescription = null;
  remoteDescription = null;
  signalingState = "stable";
  connectionState = "new";
  isClosed = false;
  onicecandidate = null;
  onconnectionstatechange = null;
  ondatachannel = null;
  onnegotiationneeded = null;
  ontrack = null;

  /** Candidates reported before the first local description; null once released. */
  #held = [];
  /** Whether a first local description is set and its release of `#held` is on its way. */
  #releasing = false;
  #ipc;
  #events;
  #early = new Map();
  #nextEvent = 0;
  /** Descriptions on their way to the native side, and what waits for them to settle. */
  #describing = 0;
  #afterDescribing = [];
  /** Completes when `rtc_create` has answered, whatever it answered. */
  ready;
  /** The other side's video, once a track of it arrived. */
  #remoteVideo = null;
  /** Offers from the other side applied so far. */
  #remoteOffers = 0;

  /**
   * @param {{iceServers?: RTCIceServer[], iceTransportPolicy?: string}} [configuration]
   * @param {Ipc} ipc
   */
  constructor({ iceServers = [], iceTransportPolicy = "all" } = {}, ipc) {
    this.#ipc = ipc;
    this.#events = ipc.listen((message) => this.#arrived(message));
    const config = { iceServers, relayOnly: iceTransportPolicy === "relay" };
    this.ready = ipc.invoke("rtc_create", { config, events: this.#events }).then(
      (id) => {
        if (!Number.isInteger(id) || id < 0) return;
        this.id = id;
        if (this.isClosed) this.#closeNative();
      },
      noop,
    );
  }

  /** @param {string} label */
  createDataChannel(label) {
    const channel = new BridgeDataChannel(this, String(label));
    this.channel = channel;
    this[command]("rtc_create_channel", { label: channel.label }).catch(() => channel[finish]());
    return channel;
  }

  /** Makes the offer or answer the signaling state calls for, on the native side. */
  async setLocalDescription() {
    const local = checkedDescription(await this.#describe("rtc_set_local", {}));
    if (this.isClosed) return;
    this.localDescription = local;
    this.signalingState = local.type === "offer" ? "have-local-offer" : "stable";
    if (this.#held && !this.#releasing) {
      // WebRTC reports candidates only after the description is set, and the peer link signals the
      // description first; the native side gathers while setting it, so its early ones wait until
      // the caller's code after this step has run.
      this.#releasing = true;
      setTimeout(() => this.#releaseCandidates(), 0);
    }
  }

  /** @param {{type: string, sdp: string}} remote */
  async setRemoteDescription(remote) {
    const { type, sdp } = remote ?? {};
    await this.#describe("rtc_set_remote", { description: { type, sdp } });
    if (this.isClosed) return;
    this.remoteDescription = description(type, sdp);
    this.signalingState = type === "offer" ? "have-remote-offer" : "stable";
    if (type === "offer") this.#remoteOffers += 1;
  }

  /**
   * Puts a track of the program's own devices on the connection; the native side then asks for a
   * renegotiation (onnegotiationneeded) as WebRTC does.
   * @param {MediaStreamTrack} track
   * @returns {BridgeRtpSender}
   */
  addTrack(track) {
    const native = nativeTrackOf(track);
    if (native === undefined) throw new TypeError("Only tracks of the program's own devices can be sent");
    const number = this[command]("rtc_add_track", { track: native });
    // A failure shows where the sender is used; unused, it must not surface as unhandled.
    number.catch(noop);
    return new BridgeRtpSender(track, number, (sender, replacement) =>
      this[command]("rtc_replace_track", { sender, track: replacement }),
    );
  }

  /** @param {RTCIceCandidateInit} remote */
  async addIceCandidate(remote) {
    if (!remote?.candidate) return;
    await this[command]("rtc_add_candidate", {
      candidate: {
        candidate: remote.candidate,
        sdpMid: remote.sdpMid ?? null,
        sdpMLineIndex: remote.sdpMLineIndex ?? null,
      },
    });
  }

  close() {
    if (this.isClosed) return;
    this.isClosed = true;
    this.connectionState = "closed";
    this.signalingState = "closed";
    if (this.id !== null) this.#closeNative();
    this.channel?.[finish]();
    this.#remoteVideo?.stop();
    this.#ipc.unlisten(this.#events);
    this.#early.clear();
  }

  /** Sends a command once `rtc_create` has answered, with this connection's id added. */
  async [command](name, args) {
    await this.ready;
    if (this.id === null) throw new Error(NO_CONNECTION);
    return this.#ipc.invoke(name, { ...args, id: this.id });
  }

  /** Sends a raw body, naming this connection in its header. */
  async [rawCommand](name, body) {
    await this.ready;
    if (this.id === null) throw new Error(NO_CONNECTION);
    return this.#ipc.invokeRaw(name, body, { [PEER_HEADER]: String(this.id) });
  }

  /**
   * Applies a description on the native side. The native channel can open before the answer to
   * this command reaches the page, which WebRTC in a browser never shows: there the description is
   * applied before its transport can open. So an open waits until every description has settled
   * and the caller's own code after it has run, and the other side's first frames cannot reach a
   * page that has not yet seen its channel open.
   */
  async #describe(name, args) {
    this.#describing += 1;
    try {
      return await this[command](name, args);
    } finally {
      this.#describing -= 1;
      if (this.#describing === 0 && this.#afterDescribing.length > 0) {
        const waiting = this.#afterDescribing.splice(0);
        setTimeout(() => {
          for (const run of waiting) run();
        }, 0);
      }
    }
  }

  #closeNative() {
    this.#ipc.invoke("rtc_close", { id: this.id }).catch(noop);
  }

  #releaseCandidates() {
    const held = this.#held ?? [];
    this.#held = null;
    if (this.isClosed) return;
    for (const found of held) call(this.onicecandidate, { candidate: found });
  }

  /** Puts numbered events in order: an early arrival waits for those before it. */
  #arrived(message) {
    if (this.isClosed || message === null || typeof message !== "object") return;
    const { n, event } = message;
    // The transport's end marker carries no event.
    if (!Number.isInteger(n) || n < this.#nextEvent || event === null || typeof event !== "object") return;
    this.#early.set(n, event);
    while (this.#early.has(this.#nextEvent) && !this.isClosed) {
      const next = this.#early.get(this.#nextEvent);
      this.#early.delete(this.#nextEvent);
      this.#nextEvent += 1;
      this.#handle(next);
    }
  }

  #handle(event) {
    switch (event.type) {
      case "candidate": {
        const found = candidate(event.candidate);
        if (this.#held) this.#held.push(found);
        else call(this.onicecandidate, { candidate: found });
        break;
      }
      case "connectionState":
        if (typeof event.state !== "string") break;
        this.connectionState = event.state;
        call(this.onconnectionstatechange, { type: "connectionstatechange" });
        break;
      case "signalingState":
        if (typeof event.state === "string") this.signalingState = event.state;
        break;
      case "channel": {
        const channel = new BridgeDataChannel(this, String(event.label ?? ""));
        this.channel = channel;
        call(this.ondatachannel, { channel });
        break;
      }
      case "open": {
        const channel = this.channel;
        if (this.#describing > 0) this.#afterDescribing.push(() => channel?.[opened]());
        else channel?.[opened]();
        break;
      }
      case "close":
        this.channel?.[reportedClose]();
        break;
      case "drained":
        this.channel?.[drainedTo](event.total);
        break;
      case "negotiationneeded":
        this.#negotiationNeeded();
        break;
      case "track":
        this.#trackArrived(event);
        break;
      default:
        break;
    }
  }

  /**
   * The native connection answers new media sections well, but an offer of its own that adds
   * them can lose the whole connection once the other side's media starts. The other side
   * usually offers its new tracks at the same moment (both sides of a call add theirs together),
   * so this side first gives it a moment: if its offer comes, the answer carries this side's
   * tracks too, and the native side asks again only if something is still left to negotiate.
   */
  #negotiationNeeded() {
    const offersSeen = this.#remoteOffers;
    setTimeout(() => {
      if (this.isClosed || this.#remoteOffers !== offersSeen || this.signalingState !== "stable") return;
      call(this.onnegotiationneeded, { type: "negotiationneeded" });
    }, OWN_OFFER_DELAY_MS);
  }

  /**
   * A remote track: video becomes a canvas's track; sound plays natively and stays out. With no
   * handler to take the track, nothing is drawn.
   */
  #trackArrived({ kind, transceiver, mid }) {
    if (kind !== "video" || !Number.isInteger(transceiver) || typeof this.ontrack !== "function") return;
    this.#remoteVideo ??= new RemoteVideo({ fetchFrames: () => this[rawCommand]("rtc_frames", new Uint8Array(0)) });
    const track = this.#remoteVideo.trackFor(transceiver);
    call(this.ontrack, { type: "track", track, streams: [], transceiver: { mid: mid ?? null } });
  }
}

// ---------------------------------------------------------------------------------------------
// The data channel

class BridgeDataChannel {
  label;
  bufferedAmountLowThreshold = 0;
  readyState = "connecting";
  onopen = null;
  onmessage = null;
  onclose = null;
  /** Bytes given to `send` since the start. */
  handed = 0;
  /** Bytes the native side reports as passed on, since the start. */
  drained = 0;

  #connection;
  #outbox = [];
  #flushing = false;
  #listeners = new Map();

  /**
   * @param {BridgePeerConnection} connection
   * @param {string} label
   */
  constructor(connection, label) {
    this.#connection = connection;
    this.label = label;
  }

  get connection() {
    return this.#connection;
  }

  get binaryType() {
    return "arraybuffer";
  }

  set binaryType(_ignored) {
    // Frames always arrive as ArrayBuffers.
  }

  get bufferedAmount() {
    return this.handed - this.drained;
  }

  addEventListener(type, listener) {
    if (typeof listener !== "function") return;
    if (!this.#listeners.has(type)) this.#listeners.set(type, new Set());
    this.#listeners.get(type).add(listener);
  }

  removeEventListener(type, listener) {
    this.#listeners.get(type)?.delete(listener);
  }

  /**
   * Copies the bytes into the outbox; they go in the next batch. Frames leave in the order they
   * were sent: batches go one at a time, and the chat's encryption depends on that order.
   * @param {ArrayBuffer|ArrayBufferView} data
   */
  send(data) {
    if (this.readyState !== "open") throw new DOMException(CHANNEL_NOT_OPEN, "InvalidStateError");
    const bytes = bytesOf(data);
    this.handed += bytes.byteLength;
    this.#outbox.push(bytes);
    if (!this.#flushing) this.#flush();
  }

  /** The channel ends only with its connection. */
  close() {
    this.#connection.close();
  }

  async #flush() {
    this.#flushing = true;
    try {
      while (this.#outbox.length > 0 && this.readyState === "open") {
        const batch = packBatch(this.#outbox.splice(0));
        this[drainedTo](await this.#connection[rawCommand]("rtc_send", batch));
      }
    } catch {
      this[finish]();
    } finally {
      this.#flushing = false;
    }
  }

  /** A report of the running total passed on; a late one that isn't greater changes nothing. */
  [drainedTo](total) {
    if (typeof total !== "number" || !(total > this.drained)) return;
    const wasAbove = this.bufferedAmount > this.bufferedAmountLowThreshold;
    this.drained = Math.min(total, this.handed);
    if (wasAbove && this.bufferedAmount <= this.bufferedAmountLowThreshold) this.#fire("bufferedamountlow");
  }

  [opened]() {
    if (this.readyState !== "connecting") return;
    this.readyState = "open";
    call(this.onopen, { type: "open" });
    this.#receive();
  }

  /** The native side saw the channel close: an open channel ends after the frames before it. */
  [reportedClose]() {
    if (this.readyState === "connecting") this[finish]();
  }

  async #receive() {
    try {
      for (;;) {
        const batch = await this.#connection[rawCommand]("rtc_recv", new Uint8Array(0));
        if (!(batch instanceof Uint8Array) || batch.byteLength === 0) break;
        for (const data of unpackBatch(batch)) {
          if (this.readyState === "open") call(this.onmessage, { type: "message", data });
        }
      }
    } catch {
      // A failed receive ends the channel like its close.
    }
    this[finish]();
  }

  /** Closes the channel, once. */
  [finish]() {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    this.#outbox = [];
    call(this.onclose, { type: "close" });
    this.#fire("close");
  }

  #fire(type) {
    for (const listener of [...(this.#listeners.get(type) ?? [])]) call(listener, { type, target: this });
  }
}

export { BridgePeerConnection, BridgeDataChannel, packBatch, unpackBatch };
