// One end of the chat's encrypted channel: a three-message handshake that agrees keys with the
// other device, then a record layer that seals and opens every chat message.
//
// The creator commits to its public key (hello) before it sees the joiner's (key), and reveals
// it only afterwards (reveal), so nobody in the middle can pick keys that make both verification
// codes agree. Keys come from HKDF with the invite secret as salt and a transcript of the room id,
// both public keys and both DTLS fingerprints as info. Each direction numbers its records, and the
// number is the nonce, so a replayed, dropped or reordered record never opens.

/** Protocol version, sent in hello and part of every record's associated data. */
const VERSION = 2;
/** First byte of a handshake frame. */
const FRAME_HANDSHAKE = 1;
/** First byte of a record frame. */
const FRAME_RECORD = 2;
/** Handshake message types. */
const HELLO = 1;
const KEY = 2;
const REVEAL = 3;
/** First plaintext byte of the ready record. */
const READY = 0;
/** An uncompressed P-256 point: 0x04, X, Y. */
const PUBLIC_KEY_LENGTH = 65;
/** Largest frame accepted, inclusive. */
const MAX_FRAME_SIZE = 64 * 1024;

const RECORD_AAD = Uint8Array.of(FRAME_RECORD, VERSION);
const PROTOCOL_LABEL = "korvel/v2";
const CREATOR_TO_JOINER = "creator to joiner";
const JOINER_TO_CREATOR = "joiner to creator";
const VERIFICATION_CODE = "verification code";
const HASH_LENGTH = 32;
const SECRET_LENGTH = 16;
const NONCE_LENGTH = 12;
const TAG_BITS = 128;
const CODE_MODULUS = 1000000;
const CODE_DIGITS = 6;

const ECDH = { name: "ECDH", namedCurve: "P-256" };
const AES_KEY = { name: "AES-GCM", length: 256 };

const textEncoder = new TextEncoder();

/** A refusal by the secure channel; its text is for diagnosis only and never shown. */
class HandshakeError extends Error {
  /** @param {string} message */
  constructor(message) {
    super(message);
    this.name = "HandshakeError";
  }
}

/**
 * @typedef {object} ChannelResult
 * @property {Uint8Array[]} [send] frames to put on the data channel, in list order
 * @property {{sas: string}} [ready] set once the other side's ready record was accepted
 * @property {Uint8Array} [message] the plaintext of a chat record
 */

class SecureChannel {
  #role;
  #roomId;
  #secret;
  #fingerprints;
  #state = "new";
  // start() and every receive() run on this chain in call order; #failure poisons it for good.
  #queue = Promise.resolve();
  #failure = null;
  #sendCounter = 0;
  #receiveCounter = 0;
  #keyPair = null;
  #publicKey = null;
  #commitment = null;
  #transcript = null;
  #sendKey = null;
  #receiveKey = null;
  #sas = "";

  /**
   * @param {object} options
   * @param {"creator"|"joiner"} options.role
   * @param {string} options.roomId
   * @param {Uint8Array} options.secret the 16-byte invite secret
   * @param {{creator: string, joiner: string}} options.fingerprints DTLS fingerprint texts of both ends
   */
  constructor({ role, roomId, secret, fingerprints }) {
    if (role !== "creator" && role !== "joiner") throw new TypeError(`Unknown role: ${role}`);
    if (typeof fingerprints?.creator !== "string" || typeof fingerprints?.joiner !== "string") {
      throw new TypeError("Both fingerprint texts are required");
    }
    this.#role = role;
    this.#roomId = String(roomId);
    this.#secret = copyBytes(secret);
    this.#fingerprints = { creator: fingerprints.creator, joiner: fingerprints.joiner };
  }

  /** @returns {"creator"|"joiner"} */
  get role() {
    return this.#role;
  }

  /** One of new, awaiting-hello, awaiting-key, awaiting-reveal, awaiting-ready, ready. */
  get state() {
    return this.#state;
  }

  /** The six-digit verification code; empty until the handshake is done. */
  get sas() {
    return this.#state === "ready" ? this.#sas : "";
  }

  /**
   * Generates the key pair; the creator's result sends hello, the joiner's sends nothing.
   * @returns {Promise<ChannelResult>}
   */
  start() {
    return this.#enqueue(() => this.#start());
  }

  /**
   * Handles one binary data-channel message, after every frame given before it. The frame is
   * read when its turn comes, so it must stay unchanged until then.
   * @param {ArrayBuffer|ArrayBufferView} frame
   * @returns {Promise<ChannelResult>}
   */
  receive(frame) {
    // Read at the frame's turn, not copied: a 61 KB copy per file chunk was a large part of the
    // receiver's work. The caller hands the frame over and leaves it alone (the peer link gives
    // every data-channel message a buffer of its own); a frame changed before its turn could
    // only fail to authenticate, never pass for another.
    const bytes = isBinary(frame) ? bytesOf(frame) : null;
    return this.#enqueue(() => this.#receive(bytes));
  }

  /**
   * Seals one chat message. The nonce is taken at the call, so frames must be sent in call order.
   * The plaintext is read at the call as well (Web Crypto takes its copy before it returns), so
   * its buffer may be reused as soon as this returns.
   * @param {Uint8Array} plaintext
   * @param {Uint8Array} [into] a buffer to write the frame into when it fits, instead of a new
   *   one; the frame is then a view of it, which stays valid only while the caller leaves it alone
   * @returns {Promise<Uint8Array>} the record frame
   */
  async seal(plaintext, into) {
    if (this.#failure) throw this.#failure;
    if (this.#state !== "ready") throw new HandshakeError("Channel is not ready");
    return this.#sealRecord(plaintext, into);
  }

  #enqueue(task) {
    const run = this.#queue.then(() => {
      if (this.#failure) throw this.#failure;
      return task();
    });
    // The chain itself never rejects; the recorded failure is what fails every later task.
    this.#queue = run.catch((error) => {
      this.#failure ??= error;
    });
    return run;
  }

  async #start() {
    if (this.#state !== "new") throw new Error("The channel has already started");
    this.#keyPair = await subtle().generateKey(ECDH, false, ["deriveBits"]);
    this.#publicKey = new Uint8Array(await subtle().exportKey("raw", this.#keyPair.publicKey));
    if (this.#role === "joiner") {
      this.#state = "awaiting-hello";
      return { send: [] };
    }
    const commitment = await sha256(this.#publicKey);
    this.#state = "awaiting-key";
    return { send: [handshakeFrame(HELLO, concatBytes([Uint8Array.of(VERSION), commitment]))] };
  }

  async #receive(frame) {
    if (frame === null) throw new HandshakeError("Unknown frame");
    if (frame.length < 2 || frame.length > MAX_FRAME_SIZE) throw new HandshakeError("Bad frame size");
    switch (frame[0]) {
      case FRAME_HANDSHAKE:
        return this.#handshake(frame[1], frame.subarray(2));
      case FRAME_RECORD:
        return this.#open(frame.subarray(1));
      default:
        throw new HandshakeError("Unknown frame");
    }
  }

  #handshake(type, body) {
    if (this.#role === "joiner" && this.#state === "awaiting-hello" && type === HELLO) return this.#onHello(body);
    if (this.#role === "creator" && this.#state === "awaiting-key" && type === KEY) return this.#onKey(body);
    if (this.#role === "joiner" && this.#state === "awaiting-reveal" && type === REVEAL) return this.#onReveal(body);
    throw new HandshakeError("Unexpected handshake message");
  }

  #onHello(body) {
    if (body.length !== 1 + HASH_LENGTH || body[0] !== VERSION) throw new HandshakeError("Unsupported version");
    this.#commitment = body.slice(1);
    this.#state = "awaiting-reveal";
    return { send: [handshakeFrame(KEY, this.#publicKey)] };
  }

  async #onKey(body) {
    await this.#deriveKeys(body);
    this.#state = "awaiting-ready";
    return { send: [handshakeFrame(REVEAL, this.#publicKey), await this.#sealReady()] };
  }

  async #onReveal(body) {
    if (!constantTimeEqual(await sha256(body), this.#commitment)) {
      throw new HandshakeError("Key does not match its commitment");
    }
    await this.#deriveKeys(body);
    this.#state = "awaiting-ready";
    return { send: [await this.#sealReady()] };
  }

  async #deriveKeys(peerPublicKey) {
    if (peerPublicKey.length !== PUBLIC_KEY_LENGTH) throw new HandshakeError("Bad public key");
    const { privateKey } = this.#keyPair;
    // The private key serves exactly one derivation; the field lets go of it at once.
    this.#keyPair = null;
    const peerKey = await subtle().importKey("raw", peerPublicKey, ECDH, false, []);
    const shared = new Uint8Array(await subtle().deriveBits({ name: "ECDH", public: peerKey }, privateKey, 256));
    let material;
    try {
      const creatorKey = this.#role === "creator" ? this.#publicKey : peerPublicKey;
      const joinerKey = this.#role === "creator" ? peerPublicKey : this.#publicKey;
      this.#transcript = await transcriptHash(this.#roomId, creatorKey, joinerKey, this.#fingerprints);
      material = await subtle().importKey("raw", shared, "HKDF", false, ["deriveKey", "deriveBits"]);
    } finally {
      shared.fill(0);
    }
    const toJoiner = this.#hkdf(CREATOR_TO_JOINER);
    const toCreator = this.#hkdf(JOINER_TO_CREATOR);
    const [sending, receiving] = this.#role === "creator" ? [toJoiner, toCreator] : [toCreator, toJoiner];
    this.#sendKey = await subtle().deriveKey(sending, material, AES_KEY, false, ["encrypt"]);
    this.#receiveKey = await subtle().deriveKey(receiving, material, AES_KEY, false, ["decrypt"]);
    const code = await subtle().deriveBits(this.#hkdf(VERIFICATION_CODE), material, 32);
    this.#sas = String(new DataView(code).getUint32(0) % CODE_MODULUS).padStart(CODE_DIGITS, "0");
  }

  #hkdf(label) {
    const info = concatBytes([textEncoder.encode(label), this.#transcript]);
    return { name: "HKDF", hash: "SHA-256", salt: this.#secret, info };
  }

  #sealReady() {
    return this.#sealRecord(concatBytes([Uint8Array.of(READY), this.#transcript]));
  }

  async #sealRecord(plaintext, into) {
    const iv = recordNonce(this.#sendCounter++);
    const sealed = await subtle().encrypt(recordCipher(iv), this.#sendKey, plaintext);
    const length = 1 + sealed.byteLength;
    const frame = into && into.length >= length ? into.subarray(0, length) : new Uint8Array(length);
    frame[0] = FRAME_RECORD;
    frame.set(new Uint8Array(sealed), 1);
    return frame;
  }

  async #open(sealed) {
    if (!this.#receiveKey) throw new HandshakeError("Record before handshake");
    const iv = recordNonce(this.#receiveCounter++);
    const plaintext = new Uint8Array(await subtle().decrypt(recordCipher(iv), this.#receiveKey, sealed));
    if (this.#state === "awaiting-ready") {
      if (plaintext[0] !== READY || !constantTimeEqual(plaintext.subarray(1), this.#transcript)) {
        throw new HandshakeError("Transcripts differ");
      }
      this.#state = "ready";
      return { ready: { sas: this.#sas } };
    }
    if (this.#state !== "ready" || plaintext.length === 0 || plaintext[0] === READY) {
      throw new HandshakeError("Unexpected record");
    }
    return { message: plaintext };
  }
}

function subtle() {
  return globalThis.crypto.subtle;
}

async function sha256(bytes) {
  return new Uint8Array(await subtle().digest("SHA-256", bytes));
}

/** SHA-256 over the six transcript fields, each as a 4-byte big-endian length and its bytes. */
function transcriptHash(roomId, creatorKey, joinerKey, fingerprints) {
  const fields = [
    textEncoder.encode(PROTOCOL_LABEL),
    textEncoder.encode(roomId),
    creatorKey,
    joinerKey,
    textEncoder.encode(fingerprints.creator),
    textEncoder.encode(fingerprints.joiner),
  ];
  const parts = [];
  for (const field of fields) {
    const length = new Uint8Array(4);
    new DataView(length.buffer).setUint32(0, field.length);
    parts.push(length, field);
  }
  return sha256(concatBytes(parts));
}

/** Four zero bytes, then the record number as a 64-bit big-endian unsigned number. */
function recordNonce(counter) {
  const nonce = new Uint8Array(NONCE_LENGTH);
  const view = new DataView(nonce.buffer);
  view.setUint32(4, Math.floor(counter / 2 ** 32));
  view.setUint32(8, counter >>> 0);
  return nonce;
}

function recordCipher(iv) {
  return { name: "AES-GCM", iv, additionalData: RECORD_AAD, tagLength: TAG_BITS };
}

function handshakeFrame(type, body) {
  return concatBytes([Uint8Array.of(FRAME_HANDSHAKE, type), body]);
}

/** Compares in time that depends only on the lengths, so a mismatch leaks nothing of where it is. */
function constantTimeEqual(a, b) {
  if (a.length !== b.length) return false;
  let difference = 0;
  for (let i = 0; i < a.length; i++) difference |= a[i] ^ b[i];
  return difference === 0;
}

function concatBytes(parts) {
  const result = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let offset = 0;
  for (const part of parts) {
    result.set(part, offset);
    offset += part.length;
  }
  return result;
}

function isBinary(value) {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

/** The bytes of a buffer or view, without copying them. */
function bytesOf(value) {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
}

function copyBytes(value) {
  if (value instanceof ArrayBuffer) return new Uint8Array(value.slice(0));
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength).slice();
  throw new TypeError("Expected binary data");
}

/** @returns {Uint8Array} 16 bytes from the platform's secure random generator. */
function randomSecret() {
  return globalThis.crypto.getRandomValues(new Uint8Array(SECRET_LENGTH));
}

export {
  SecureChannel,
  HandshakeError,
  randomSecret,
  VERSION,
  FRAME_HANDSHAKE,
  FRAME_RECORD,
  HELLO,
  KEY,
  REVEAL,
  READY,
  PUBLIC_KEY_LENGTH,
  MAX_FRAME_SIZE,
};
