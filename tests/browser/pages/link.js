// Test-only driver of the link modules, loaded by the browser tests from /test/link.html. It
// plays the part the chat controller plays in the product: signaling, then a Connection. The
// hooks that damage frames on purpose live only here.

import { decodeBase64Url, encodeBase64Url } from "/modules/base64url.js";
import { Connection } from "/modules/connection.js";
import { MessageType, encode, encodeChunk, encodeTyping, randomId } from "/modules/messages.js";
import { FRAME_RECORD, randomSecret } from "/modules/secure-channel.js";
import { connectSignaling } from "/modules/signaling.js";

const state = {
  phase: "starting",
  sas: "",
  opened: false,
  closes: [],
  texts: [],
  chunks: { count: 0, bytes: 0, corrupt: 0, nextIndex: 0 },
  outgoingSizes: [],
  peerStates: [],
};
let connection = null;
let signaling = null;
let iceServers = [];
let flipNextRecord = false;

/** The bytes of chunk `index`: the receiver recomputes them to check the stream arrived intact. */
function chunkData(index, size) {
  const data = new Uint8Array(size);
  let x = (index + 1) * 2654435761 >>> 0;
  for (let i = 0; i < size; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    data[i] = x & 0xff;
  }
  return data;
}

function build(role, roomId, secret) {
  connection = new Connection({
    role,
    roomId,
    secret,
    iceServers,
    sendSignal: (signal) => signaling.send({ type: "signal", signal }),
    onOpen: () => {
      state.opened = true;
      state.sas = connection.sas;
      state.phase = "open";
    },
    onMessage: (message) => {
      if (message.type === MessageType.FILE_CHUNK) checkChunk(message);
      else if (message.type === MessageType.TEXT) state.texts.push({ text: message.text, afterChunks: state.chunks.count });
    },
    onClose: (reason) => {
      state.closes.push(reason);
      state.phase = "ended";
      signaling?.close();
    },
    onStateChange: (peerState) => state.peerStates.push(peerState),
  });
  // Every frame leaves through the peer link; watching here sees exactly what goes on the wire.
  const peer = connection.peer;
  const send = peer.send.bind(peer);
  peer.send = (bytes) => {
    let frame = bytes;
    if (flipNextRecord && bytes[0] === FRAME_RECORD) {
      flipNextRecord = false;
      frame = bytes.slice();
      frame[frame.length - 20] ^= 0x01;
    }
    state.outgoingSizes.push(frame.length);
    return send(frame);
  };
  state.phase = "connecting";
}

function checkChunk(message) {
  const expected = chunkData(message.index, message.data.length);
  const intact = message.index === state.chunks.nextIndex && expected.every((byte, i) => byte === message.data[i]);
  if (!intact) state.chunks.corrupt += 1;
  state.chunks.nextIndex = message.index + 1;
  state.chunks.count += 1;
  state.chunks.bytes += message.data.length;
}

function onServerMessage(role, roomId, secret, resolveCreated) {
  return (message) => {
    if (state.phase === "ended" || state.phase === "open") return;
    if (message.type === "created" && role === "creator") {
      iceServers = Array.isArray(message.iceServers) ? message.iceServers : [];
      resolveCreated(message.roomId);
    } else if (message.type === "peer-joined" && role === "creator") {
      if (Array.isArray(message.iceServers)) iceServers = message.iceServers;
      build("creator", roomId(), secret);
    } else if (message.type === "joined" && role === "joiner") {
      iceServers = Array.isArray(message.iceServers) ? message.iceServers : [];
      build("joiner", roomId(), secret);
    } else if (message.type === "signal" && connection && typeof message.signal === "object") {
      connection.handleSignal(message.signal);
    } else if (message.type === "peer-left" || message.type === "error") {
      state.closes.push(message.code ?? "peer-left");
      state.phase = "ended";
    }
  };
}

// As the chat page does: leaving the page closes the peer link at once, without a goodbye.
window.addEventListener("pagehide", () => {
  connection?.peer.close();
  signaling?.close();
});

window.linkTest = {
  state: () => JSON.parse(JSON.stringify(state)),

  create() {
    const secret = randomSecret();
    let roomId = "";
    return new Promise((resolve) => {
      signaling = connectSignaling({
        onMessage: onServerMessage("creator", () => roomId, secret, (id) => {
          roomId = id;
          state.phase = "inviting";
          resolve({ roomId, secret: encodeBase64Url(secret) });
        }),
        onClose: () => state.closes.push("server-lost"),
      });
      signaling.send({ type: "create", relay: false });
    });
  },

  join(roomId, secretText) {
    const secret = decodeBase64Url(secretText);
    state.phase = "joining";
    signaling = connectSignaling({
      onMessage: onServerMessage("joiner", () => roomId, secret),
      onClose: () => state.closes.push("server-lost"),
    });
    signaling.send({ type: "join", roomId, relay: false });
  },

  sendText(text) {
    return connection.send(encode(MessageType.TEXT, { id: randomId(), text }));
  },

  /**
   * Offers `count` empty files with captions of `captionLength` units each, one after another as
   * fast as the channel takes them, as a hostile peer would; stops when the link closes.
   * @returns {Promise<number>} how many offers went out
   */
  async floodOffers(count, captionLength) {
    const caption = "c".repeat(captionLength);
    let sent = 0;
    for (; sent < count && state.phase === "open"; sent++) {
      const offer = { id: randomId(), name: `empty${sent}.txt`, size: 0, mime: "", kind: "file", caption };
      await connection.send(encode(MessageType.FILE_OFFER, offer));
    }
    return sent;
  },

  /** Sends `count` chunks one after another, as the controller sends a file. */
  async streamChunks(count, size) {
    const id = randomId();
    for (let index = 0; index < count; index++) await connection.send(encodeChunk(id, index, chunkData(index, size)));
  },

  /** Starts a stream and returns at once; `streamDone()` waits for it. */
  startStream(count, size) {
    this.streaming = this.streamChunks(count, size);
  },
  streamDone() {
    return this.streaming;
  },

  async sendTyping() {
    connection.usePadding(true);
    const before = state.outgoingSizes.length;
    await connection.send(encodeTyping(true));
    return state.outgoingSizes.slice(before);
  },

  sayGoodbye(reason) {
    return connection.sayGoodbye(reason);
  },

  flipNextRecord() {
    flipNextRecord = true;
  },

  /** A renegotiation offer that carries a certificate other than the one the handshake bound. */
  sendForeignOffer() {
    const local = connection.peer.pc.localDescription.sdp;
    const sdp = local.replace(/a=fingerprint:(\S+) ([0-9A-Fa-f:]+)/g, (line, algorithm, value) =>
      `a=fingerprint:${algorithm} ${value.replace(/[0-9A-Fa-f]{2}$/, (last) => (last === "00" ? "01" : "00"))}`);
    return connection.send(encode(MessageType.RTC, { description: { type: "offer", sdp } }));
  },
};
