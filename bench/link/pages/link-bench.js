// Bench-only driver, loaded from /bench/link-bench.html by bench/link/run.js. One page is one
// person. It streams chunk messages either through a Connection (opened through the signaling
// server, as the chat does) or through a bare RTCDataChannel with the same flow control, and
// times the stream where it arrives.

import { Connection } from "/modules/connection.js";
import { ChunkEncoder, MessageType, randomId } from "/modules/messages.js";
import { HIGH_WATER_MARK, LOW_WATER_MARK } from "/modules/peer.js";
import { decodeBase64Url, encodeBase64Url } from "/modules/base64url.js";
import { randomSecret } from "/modules/secure-channel.js";
import { connectSignaling } from "/modules/signaling.js";

/** Milliseconds on a clock both pages share, so times can be compared across them. */
const now = () => performance.timeOrigin + performance.now();

const times = { peerJoined: 0, opened: 0 };
const received = { count: 0, bytes: 0, first: 0, last: 0, outOfOrder: 0 };
let connection = null;
let signaling = null;
let ended = null;
let opened = null;
let finished = null;
let expected = Infinity;

/**
 * The sender's view of who sets the pace: how much the data channel still held at each send. A
 * sender that keeps up refills the buffer as soon as it has drained to the low mark, so even its
 * lowest levels stay near 256 KiB; one that falls behind finds it run down far below that.
 */
function bufferLevels(levels) {
  const sorted = [...levels].sort((a, b) => a - b);
  return {
    median: sorted[Math.floor(sorted.length / 2)],
    low: sorted[Math.floor(sorted.length / 20)],
  };
}

/** A promise with its settle functions, for events node waits on with one evaluate. */
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  promise.catch(() => {});
  return { promise, resolve, reject };
}
opened = deferred();
finished = deferred();

function arrived(bytes, index) {
  const at = now();
  if (received.count === 0) received.first = at;
  if (index !== received.count) received.outOfOrder += 1;
  received.count += 1;
  received.bytes += bytes;
  received.last = at;
  if (received.count >= expected) finished.resolve({ ...received });
}

function fail(reason) {
  ended = reason;
  opened.reject(new Error(`link ended: ${reason}`));
  finished.reject(new Error(`link ended: ${reason} after ${received.count} messages`));
}

// ---------------------------------------------------------------------------------------------
// Through Connection, as the chat controller uses it

function build(role, roomId, secret, iceServers) {
  connection = new Connection({
    role,
    roomId,
    secret,
    iceServers,
    sendSignal: (signal) => signaling.send({ type: "signal", signal }),
    onOpen: () => {
      times.opened = now();
      opened.resolve({ ...times });
    },
    onMessage: (message) => {
      if (message.type === MessageType.FILE_CHUNK) arrived(message.data.length, message.index);
    },
    onClose: fail,
    onStateChange: () => {},
  });
}

function listen(role, secret, roomIdOf, onCreated) {
  return (message) => {
    if (connection?.state === "open" || ended) return;
    const iceServers = Array.isArray(message.iceServers) ? message.iceServers : [];
    if (message.type === "created") onCreated(message.roomId);
    else if (message.type === "peer-joined") {
      times.peerJoined = now();
      build(role, roomIdOf(), secret, iceServers);
    } else if (message.type === "joined") build(role, roomIdOf(), secret, iceServers);
    else if (message.type === "signal" && typeof message.signal === "object") connection?.handleSignal(message.signal);
    else if (message.type === "peer-left" || message.type === "error") fail(message.code ?? message.type);
  };
}

function connect(role, secret, roomIdOf, onCreated) {
  signaling = connectSignaling({
    onMessage: listen(role, secret, roomIdOf, onCreated),
    onClose: () => {
      if (connection?.state !== "open") fail("server-lost");
    },
  });
}

// ---------------------------------------------------------------------------------------------
// Through a bare data channel with the link's water marks

let raw = null;

function rawPeer() {
  raw = { pc: new RTCPeerConnection({ iceServers: [] }), channel: null };
  return raw.pc;
}

/** Applies the local description and returns it once every candidate is in it (no trickle). */
async function describe(pc) {
  const complete = new Promise((resolve) => {
    pc.addEventListener("icegatheringstatechange", () => {
      if (pc.iceGatheringState === "complete") resolve();
    });
  });
  await pc.setLocalDescription();
  if (pc.iceGatheringState !== "complete") await complete;
  const { type, sdp } = pc.localDescription;
  return { type, sdp };
}

function useRawChannel(channel) {
  raw.channel = channel;
  channel.binaryType = "arraybuffer";
  channel.bufferedAmountLowThreshold = LOW_WATER_MARK;
  channel.onmessage = (event) => arrived(event.data.byteLength, received.count);
  channel.onclose = () => fail("raw channel closed");
}

window.linkBench = {
  /** Creator: makes a room and resolves with its invite. */
  create() {
    const secret = randomSecret();
    let roomId = "";
    return new Promise((resolve) => {
      connect("creator", secret, () => roomId, (id) => {
        roomId = id;
        resolve({ roomId, secret: encodeBase64Url(secret) });
      });
      signaling.send({ type: "create", relay: false });
    });
  },

  join(roomId, secretText) {
    connect("joiner", decodeBase64Url(secretText), () => roomId);
    signaling.send({ type: "join", roomId, relay: false });
  },

  /** Resolves with this page's peer-joined (creator only) and open times once the link is open. */
  opened: () => opened.promise,

  /** Resolves with the receiving figures once `count` messages have arrived. */
  finished(count) {
    expected = count;
    if (received.count >= count) finished.resolve({ ...received });
    return finished.promise;
  },

  /** Sends `count` chunks of `size` bytes, each awaited, as the controller sends a file. */
  async streamChunks(count, size) {
    const id = randomId();
    const data = crypto.getRandomValues(new Uint8Array(size));
    const chunks = new ChunkEncoder();
    const channel = connection.peer.channel;
    const levels = [];
    for (let index = 0; index < count; index++) {
      levels.push(channel.bufferedAmount);
      await connection.send(chunks.encode(id, index, data));
    }
    return bufferLevels(levels);
  },

  async rawOffer() {
    const pc = rawPeer();
    useRawChannel(pc.createDataChannel("bench"));
    return describe(pc);
  },

  async rawAnswer(offer) {
    const pc = rawPeer();
    pc.ondatachannel = (event) => useRawChannel(event.channel);
    await pc.setRemoteDescription(offer);
    return describe(pc);
  },

  async rawAccept(answer) {
    await raw.pc.setRemoteDescription(answer);
    if (raw.channel.readyState !== "open") {
      await new Promise((resolve) => raw.channel.addEventListener("open", resolve, { once: true }));
    }
  },

  /** Sends `count` messages of `size` bytes with the link's flow control, each in turn. */
  async rawStream(count, size) {
    const channel = raw.channel;
    const message = crypto.getRandomValues(new Uint8Array(size));
    const levels = [];
    for (let index = 0; index < count; index++) {
      levels.push(channel.bufferedAmount);
      if (channel.bufferedAmount > HIGH_WATER_MARK) {
        await new Promise((resolve) => {
          channel.onbufferedamountlow = resolve;
        });
      }
      channel.send(message);
    }
    return bufferLevels(levels);
  },
};
