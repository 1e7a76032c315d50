// Stand-ins for what a call touches: the page's call elements (enough of the DOM for the real
// call view), media tracks and streams, the media requests, the ringing, and a connection whose
// peer link is the real `Peer` over a fake peer connection. `callPair` links two calls the way
// the encrypted channel does: each side's CALL messages reach the other in order, when the test
// lets them.

import { Call } from "../../../public/modules/call.js";
import { callView } from "../../../public/modules/call/view.js";
import { MessageType, decode } from "../../../public/modules/messages.js";
import { Peer } from "../../../public/modules/peer.js";
import { FakeTimers, installFakePeerConnections } from "./fake-webrtc.js";

export const settle = () => new Promise((resolve) => setImmediate(resolve));

// ---------------------------------------------------------------------------------------------
// Elements

class FakeClassList {
  #names = new Set();

  add(...names) {
    for (const name of names) this.#names.add(name);
  }

  remove(...names) {
    for (const name of names) this.#names.delete(name);
  }

  toggle(name, force = !this.#names.has(name)) {
    if (force) this.#names.add(name);
    else this.#names.delete(name);
    return force;
  }

  contains(name) {
    return this.#names.has(name);
  }

  get names() {
    return [...this.#names].sort();
  }
}

export class FakeElement extends EventTarget {
  hidden = false;
  textContent = "";
  title = "";
  className = "";
  style = {};
  srcObject = null;
  /** What `after` placed right after this element, until it was removed. */
  followedBy = null;
  #before = null;
  classList = new FakeClassList();
  attributes = new Map();
  plays = 0;
  /** @type {Map<string, FakeElement>} */
  children = new Map();

  constructor(id) {
    super();
    this.id = id;
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }

  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }

  querySelector(selector) {
    return this.children.get(selector) ?? null;
  }

  play() {
    this.plays += 1;
    return Promise.reject(new DOMException("Autoplay refused", "NotAllowedError"));
  }

  click() {
    this.dispatchEvent(new Event("click"));
  }

  after(node) {
    node.remove?.();
    this.followedBy = node;
    node.placedAfter?.(this);
  }

  /** @param {FakeElement} element */
  placedAfter(element) {
    this.#before = element;
  }

  remove() {
    if (this.#before?.followedBy === this) this.#before.followedBy = null;
    this.#before = null;
  }

  getContext() {
    return null;
  }
}

const CALL_IDS = Object.freeze([
  "callBanner", "callBannerText", "callAccept", "callDecline", "callScreen", "remoteVideo", "localVideo",
  "callStatus", "sharingNote", "muteButton", "cameraButton", "shareButton", "hangUpButton",
]);

/** The call's elements as the page starts with them. */
export function fakeCallDocument() {
  const elements = new Map(CALL_IDS.map((id) => [id, new FakeElement(id)]));
  const get = (id) => elements.get(id);
  for (const id of ["callBanner", "callScreen", "sharingNote", "shareButton"]) get(id).hidden = true;
  get("callBannerText").textContent = "Incoming call";
  const avatar = new FakeElement("");
  avatar.hidden = true;
  get("callScreen").children.set(".call-avatar", avatar);
  for (const [id, label] of [["muteButton", "Mute"], ["cameraButton", "Turn camera off"], ["shareButton", "Share your screen"]]) {
    get(id).setAttribute("aria-label", label);
    get(id).title = label;
  }
  return { getElementById: (id) => elements.get(id) ?? null, get, avatar };
}

// ---------------------------------------------------------------------------------------------
// Media

let trackCounter = 0;

export class FakeTrack extends EventTarget {
  enabled = true;
  readyState = "live";

  constructor(kind, label = kind) {
    super();
    trackCounter += 1;
    this.id = `track-${trackCounter}`;
    this.kind = kind;
    this.label = label;
  }

  stop() {
    this.readyState = "ended";
  }

  /** Test side: the platform's own control ended the capture. */
  endByPlatform() {
    this.readyState = "ended";
    this.dispatchEvent(new Event("ended"));
  }
}

export class FakeStream {
  #tracks;

  constructor(tracks = []) {
    this.#tracks = [...tracks];
  }

  getTracks() {
    return [...this.#tracks];
  }

  getAudioTracks() {
    return this.#tracks.filter((track) => track.kind === "audio");
  }

  getVideoTracks() {
    return this.#tracks.filter((track) => track.kind === "video");
  }

  addTrack(track) {
    this.#tracks.push(track);
  }
}

/**
 * Media requests the test controls: what the devices offer, and whether an answer waits until
 * the test releases it.
 */
export class FakeMedia {
  microphone = true;
  camera = true;
  /** When set, requests wait until `release()`. */
  hold = false;
  screenRefused = false;
  /** @type {Array<{video: boolean}|"screen">} */
  requests = [];
  /** @type {FakeStream[]} every stream handed out */
  streams = [];
  #waiting = [];

  getCallMedia = (video) => {
    this.requests.push({ video });
    return this.#answer(() => {
      if (!this.microphone) throw new DOMException("Permission denied", "NotAllowedError");
      const tracks = [new FakeTrack("audio", "microphone")];
      if (video && this.camera) tracks.push(new FakeTrack("video", "camera"));
      return tracks;
    });
  };

  getScreenMedia = () => {
    this.requests.push("screen");
    return this.#answer(() => {
      if (this.screenRefused) throw new DOMException("Picker closed", "NotAllowedError");
      return [new FakeTrack("video", "screen")];
    });
  };

  /** Answers every waiting request. */
  release() {
    for (const answer of this.#waiting.splice(0)) answer();
  }

  #answer(makeTracks) {
    return new Promise((resolve, reject) => {
      const answer = () => {
        try {
          const stream = new FakeStream(makeTracks());
          this.streams.push(stream);
          resolve(stream);
        } catch (error) {
          reject(error);
        }
      };
      if (this.hold) this.#waiting.push(answer);
      else answer();
    });
  }

  /** Tracks handed out that are still live. */
  get liveTracks() {
    return this.streams.flatMap((stream) => stream.getTracks()).filter((track) => track.readyState === "live");
  }
}

export class FakeRinging {
  ringing = false;
  starts = 0;

  start = () => {
    this.ringing = true;
    this.starts += 1;
  };

  stop = () => {
    this.ringing = false;
  };
}

// ---------------------------------------------------------------------------------------------
// Connection

/**
 * A connection as a call sees it: CALL messages decoded into `sent`, renegotiation switched on,
 * and the real peer link over a fake peer connection whose senders keep their tracks.
 */
export class FakeCallConnection {
  /** @type {Array<{action: string, video: boolean}>} */
  sent = [];
  renegotiationEnabled = false;
  /** How many senders were added: each makes WebRTC ask for a renegotiation. */
  negotiations = 0;
  senders = [];
  /** @type {(message: object) => void} */
  onSent = () => {};

  constructor(role = "creator") {
    const made = installFakePeerConnections();
    this.peer = new Peer({
      role,
      iceServers: [],
      onSignal() {},
      onOpen() {},
      onFrame() {},
      onClose() {},
      onStateChange() {},
    });
    const pc = made[0];
    pc.addTrack = (track) => {
      const sender = { track, replaceTrack: async (next) => { sender.track = next; } };
      this.senders.push(sender);
      this.negotiations += 1;
      return sender;
    };
  }

  async send(bytes) {
    const message = decode(bytes);
    if (message.type !== MessageType.CALL) throw new Error(`a call sent message type ${message.type}`);
    const { action, video } = message;
    this.sent.push({ action, video });
    this.onSent({ action, video });
  }

  enableRenegotiation() {
    this.renegotiationEnabled = true;
  }

  /** What each sender carries now, oldest sender first: a track's label, or null for none. */
  sending() {
    return this.senders.map((sender) => sender.track?.label ?? null);
  }

  get actions() {
    return this.sent.map(({ action }) => action);
  }
}

// ---------------------------------------------------------------------------------------------
// Calls

/**
 * One side of a call with every collaborator a stand-in.
 * @param {object} [options]
 * @param {FakeTimers} [options.clock] shared by both sides of a pair
 * @param {string} [options.role]
 * @param {boolean} [options.displayCapture]
 * @param {number} [options.lateness] how late every timer fires, as a busy page's do
 */
export function callSide({ clock = new FakeTimers(), role = "creator", displayCapture = true, lateness = 0 } = {}) {
  const doc = fakeCallDocument();
  const media = new FakeMedia();
  const ringing = new FakeRinging();
  const connection = new FakeCallConnection(role);
  const lines = [];
  const busy = [];
  const call = new Call({
    connection,
    onSystem: (text) => lines.push(text),
    onBusyChange: (value) => busy.push(value),
    permissionHint: "Check this site\u2019s permissions in your browser.",
    view: callView(doc),
    media,
    displayCapture,
    clock: {
      now: () => clock.now,
      setTimeout: (callback, ms) => clock.setTimeout(callback, ms + lateness),
      clearTimeout: (id) => clock.clearTimeout(id),
    },
    ringing,
    createStream: () => new FakeStream(),
  });
  return { call, doc, media, ringing, connection, lines, busy, clock };
}

/**
 * Two calls linked as over the encrypted channel: what one sends is queued for the other, in
 * order, and delivered by `deliver` (everything queued, until nothing more comes).
 */
export function callPair() {
  const clock = new FakeTimers();
  const a = callSide({ clock, role: "creator" });
  const b = callSide({ clock, role: "joiner" });
  const queue = [];
  a.connection.onSent = (message) => queue.push([b, message]);
  b.connection.onSent = (message) => queue.push([a, message]);

  /** Delivers queued messages, one at a time with the event loop turning between, until none are left. */
  async function deliver() {
    await settle();
    while (queue.length > 0) {
      const [to, message] = queue.shift();
      to.call.handleMessage({ type: MessageType.CALL, ...message });
      await settle();
    }
  }

  /** Moves the shared clock, then lets what that caused happen. */
  async function advance(ms) {
    clock.advance(ms);
    await settle();
  }

  return { a, b, clock, queue, deliver, advance };
}
