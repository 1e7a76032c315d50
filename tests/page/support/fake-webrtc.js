// Stand-ins for the browser's RTCPeerConnection, RTCDataChannel and WebSocket, and a clock the
// tests move by hand. The fakes keep WebRTC's observable rules that the peer link relies on:
// descriptions by signalling state, channel open/message/close events, buffered amounts.

import { usePeerConnectionFactory } from "../../../public/modules/platform.js";

let fingerprintCounter = 0;

/** An SDP whose only interesting line is its certificate fingerprint. */
export function sdpWith(fingerprintValue, type = "offer") {
  return `v=0\r\no=- ${type} 2 IN IP4 127.0.0.1\r\ns=-\r\na=fingerprint:sha-256 ${fingerprintValue}\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n`;
}

export function freshFingerprint() {
  fingerprintCounter += 1;
  return Array.from({ length: 32 }, (_, i) => ((i * 7 + fingerprintCounter) % 256).toString(16).padStart(2, "0")).join(":");
}

export class FakeChannel extends EventTarget {
  readyState = "connecting";
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  binaryType = "blob";
  onopen = null;
  onmessage = null;
  onclose = null;
  /** @type {Uint8Array[]} */
  sent = [];
  /** @type {FakeChannel|null} the other end, when linked */
  remote = null;

  constructor(label) {
    super();
    this.label = label;
  }

  send(bytes) {
    if (this.readyState !== "open") throw new DOMException("Channel is not open", "InvalidStateError");
    const copy = new Uint8Array(bytes);
    this.sent.push(copy);
    const remote = this.remote;
    if (remote) queueMicrotask(() => remote.receive(copy));
  }

  open() {
    this.readyState = "open";
    this.onopen?.();
  }

  receive(bytes) {
    if (this.readyState !== "open") return;
    const data = typeof bytes === "string" ? bytes : bytes.slice().buffer;
    this.onmessage?.({ data });
  }

  close() {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    // As in browsers, the close is reported later, and the other end closes too.
    queueMicrotask(() => {
      this.onclose?.();
      this.dispatchEvent(new Event("close"));
      this.remote?.close();
    });
  }

  drain(amount) {
    this.bufferedAmount = amount;
    this.dispatchEvent(new Event("bufferedamountlow"));
  }
}

export class FakePeerConnection {
  localDescription = null;
  remoteDescription = null;
  signalingState = "stable";
  connectionState = "new";
  onicecandidate = null;
  onconnectionstatechange = null;
  ontrack = null;
  ondatachannel = null;
  onnegotiationneeded = null;
  /** @type {FakeChannel[]} */
  channels = [];
  candidates = [];
  closed = false;
  /** Set to an Error to make the next setLocalDescription fail. */
  failLocal = null;

  constructor(configuration) {
    this.configuration = configuration;
    this.fingerprint = freshFingerprint();
    if (!Array.isArray(configuration.iceServers)) throw new TypeError("iceServers must be a list");
  }

  createDataChannel(label) {
    const channel = new FakeChannel(label);
    this.channels.push(channel);
    return channel;
  }

  async setLocalDescription() {
    await Promise.resolve();
    if (this.failLocal) throw this.failLocal;
    const type = this.signalingState === "have-remote-offer" ? "answer" : "offer";
    this.localDescription = { type, sdp: sdpWith(this.fingerprint, type) };
    this.signalingState = type === "offer" ? "have-local-offer" : "stable";
  }

  async setRemoteDescription({ type, sdp }) {
    await Promise.resolve();
    if (type === "answer" && this.signalingState !== "have-local-offer") {
      throw new DOMException("No offer to answer", "InvalidStateError");
    }
    if (typeof sdp !== "string" || !sdp.startsWith("v=0")) throw new DOMException("Bad SDP", "OperationError");
    this.remoteDescription = { type, sdp };
    this.signalingState = type === "offer" ? "have-remote-offer" : "stable";
  }

  async addIceCandidate(candidate) {
    await Promise.resolve();
    this.candidates.push(candidate);
  }

  addTrack(track) {
    return { track, replaceTrack: async (next) => { this.replaced = next; } };
  }

  close() {
    this.closed = true;
    this.signalingState = "closed";
    for (const channel of this.channels) channel.close();
  }

  /** Test side: announce a data channel from the other end. */
  announce(channel) {
    this.channels.push(channel);
    this.ondatachannel?.({ channel });
  }

  setConnectionState(state) {
    this.connectionState = state;
    this.onconnectionstatechange?.();
  }
}

/** Makes every peer link built from now on use a fake; returns the list of fakes made. */
export function installFakePeerConnections() {
  const made = [];
  usePeerConnectionFactory((configuration) => {
    const pc = new FakePeerConnection(configuration);
    made.push(pc);
    return pc;
  });
  return made;
}

/** Joins the creator's channel to a new one announced at the joiner, and opens both. */
export function linkChannels(creatorPc, joinerPc) {
  const creatorChannel = creatorPc.channels[0];
  const joinerChannel = new FakeChannel(creatorChannel.label);
  creatorChannel.remote = joinerChannel;
  joinerChannel.remote = creatorChannel;
  joinerPc.announce(joinerChannel);
  creatorChannel.open();
  joinerChannel.open();
  return { creatorChannel, joinerChannel };
}

/** Timers that run only when the test moves the clock. */
export class FakeTimers {
  now = 0;
  #tasks = new Map();
  #nextId = 1;

  setTimeout(callback, ms = 0) {
    const id = this.#nextId++;
    this.#tasks.set(id, { at: this.now + ms, callback });
    return id;
  }

  clearTimeout(id) {
    this.#tasks.delete(id);
  }

  get pending() {
    return this.#tasks.size;
  }

  advance(ms) {
    const target = this.now + ms;
    for (;;) {
      let next = null;
      for (const [id, task] of this.#tasks) {
        if (task.at <= target && (next === null || task.at < next[1].at)) next = [id, task];
      }
      if (!next) break;
      this.#tasks.delete(next[0]);
      this.now = next[1].at;
      next[1].callback();
    }
    this.now = target;
  }
}

/** A WebSocket stand-in; the test opens, feeds and closes it. */
export class FakeWebSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  /** @type {FakeWebSocket[]} */
  static made = [];

  readyState = FakeWebSocket.CONNECTING;
  sent = [];
  onopen = null;
  onmessage = null;
  onclose = null;
  onerror = null;

  constructor(url) {
    this.url = url;
    FakeWebSocket.made.push(this);
  }

  send(text) {
    if (this.readyState !== FakeWebSocket.OPEN) throw new DOMException("Not open", "InvalidStateError");
    this.sent.push(text);
  }

  close() {
    if (this.readyState === FakeWebSocket.CLOSED) return;
    this.readyState = FakeWebSocket.CLOSED;
    queueMicrotask(() => this.onclose?.({ code: 1000 }));
  }

  serverOpen() {
    this.readyState = FakeWebSocket.OPEN;
    this.onopen?.();
  }

  serverSend(data) {
    this.onmessage?.({ data });
  }

  serverClose() {
    this.readyState = FakeWebSocket.CLOSED;
    this.onerror?.({});
    this.onclose?.({ code: 1006 });
  }
}

/** Waits (on real time) until `predicate` holds, failing after `ms`. */
export async function waitFor(predicate, ms = 3000) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`Timed out waiting for ${predicate}`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}
