// The chat messages carried inside secure-channel records: one type byte, then a body.
// Everything decode() reads came from the other person, so every field is checked against exact
// bounds and only the named fields are passed on. A type this version doesn't know decodes to
// null and is skipped: the record was authenticated, and a newer version may have sent it.

import { CHUNK_SIZE, MAX_FILE_SIZE, MAX_TEXT_LENGTH } from "./config.js";

/** The numbered chat message types, one byte at the head of every record's plaintext. */
const MessageType = Object.freeze({
  TEXT: 1,
  RECEIPT: 2,
  TYPING: 3,
  VERIFIED: 4,
  BYE: 5,
  FILE_OFFER: 6,
  FILE_CHUNK: 7,
  FILE_CANCEL: 8,
  REACTION: 9,
  DELETE: 10,
  SETTINGS: 11,
  CALL: 12,
  RTC: 13,
  EDIT: 14,
  PREFS: 15,
  SEEN: 16,
  PADDED: 17,
});

/** Optional abilities a side announces in SETTINGS. */
const FEATURES = Object.freeze(["edit", "seen", "screen", "pad"]);
/** Announced only by a side that can't take calls. */
const NO_CALLS = "no-calls";
/** The only reactions accepted, in the order they are offered. */
const REACTIONS = Object.freeze(["\u{1F44D}", "\u2764\uFE0F", "\u{1F602}", "\u{1F62E}", "\u{1F622}", "\u{1F64F}"]);
/** Disappearing-message times in seconds; 0 is off. */
const DISAPPEAR_OPTIONS = Object.freeze([0, 30, 300, 3600]);
const CALL_ACTIONS = Object.freeze(["invite", "accept", "decline", "end", "busy", "screen-on", "screen-off"]);
/** Longest SDP text accepted, in UTF-16 code units. */
const MAX_SDP = 32 * 1024;
/** Largest settings version accepted. */
const MAX_VERSION = 10 ** 9;
/** Padded block sizes in bytes, smallest first. */
const PAD_BUCKETS = Object.freeze([256, 1024, 4096]);
/** Bytes in front of a padded message: the type byte and the inner length. */
const PAD_HEADER = 5;
/** Bytes in front of a chunk's data: the type byte, the 16 id bytes and the index. */
const CHUNK_HEADER = 21;
/** A message id: 32 lower-case hex digits, nothing else. */
const ID = /^[0-9a-f]{32}$/;

const ID_BYTES = 16;
const MAX_NAME_LENGTH = 255;
const MAX_MIME_LENGTH = 100;
const MAX_FEATURES = 32;
const MAX_FEATURE_LENGTH = 32;
const MAX_INDEX = 2 ** 32 - 1;
// Known names in the order a decoded feature list gives them; unknown names are dropped.
const KNOWN_FEATURES = Object.freeze([...FEATURES, NO_CALLS]);
const FILE_KINDS = Object.freeze(["image", "file", "audio"]);
const BYE_REASONS = Object.freeze(["ended", "mismatch"]);
const DESCRIPTION_TYPES = Object.freeze(["offer", "answer"]);

const textEncoder = new TextEncoder();
// fatal: an invalid UTF-8 sequence is an error rather than a replacement character.
const strictDecoder = new TextDecoder("utf-8", { fatal: true });

/** A message from the other person that breaks the protocol's rules. */
class ProtocolError extends Error {
  /** @param {string} message */
  constructor(message) {
    super(message);
    this.name = "ProtocolError";
  }
}

/** @returns {string} a new message id from 16 secure random bytes */
function randomId() {
  return toHex(globalThis.crypto.getRandomValues(new Uint8Array(ID_BYTES)));
}

/**
 * The type byte, then the body as compact JSON in UTF-8. Keys keep the order given; fields that
 * are undefined or null are left out, because an absent field is never written as null.
 * @param {number} type a MessageType
 * @param {object} body
 * @returns {Uint8Array}
 */
function encode(type, body) {
  checkType(type);
  const fields = Object.fromEntries(Object.entries(body).filter(([, value]) => value !== undefined && value !== null));
  const json = textEncoder.encode(JSON.stringify(fields));
  const bytes = new Uint8Array(1 + json.length);
  bytes[0] = type;
  bytes.set(json, 1);
  return bytes;
}

/** @param {boolean} typing @returns {Uint8Array} */
function encodeTyping(typing) {
  return Uint8Array.of(MessageType.TYPING, typing ? 1 : 0);
}

/** @returns {Uint8Array} */
function encodeVerified() {
  return Uint8Array.of(MessageType.VERIFIED);
}

/**
 * @param {string} id the file's message id
 * @param {number} index the chunk's number, from 0
 * @param {Uint8Array} data the chunk's bytes
 * @returns {Uint8Array}
 */
function encodeChunk(id, index, data) {
  checkChunk(id, index);
  return writeChunk(new Uint8Array(CHUNK_HEADER + data.length), id, index, data);
}

/**
 * Encodes one file's chunks, one after another, into a single buffer it keeps. In the browser a
 * new 61 KB buffer per chunk costs far more than copying into one already in use, and a file's
 * chunks go strictly one at a time anyway. Each result is a view of that one buffer and is
 * overwritten by the next `encode`: hand it on and wait until it has been taken (the connection's
 * `send` has completed, by which time the chunk is sealed) before encoding the next one.
 */
class ChunkEncoder {
  #buffer = new Uint8Array(CHUNK_HEADER + CHUNK_SIZE);

  /**
   * The same bytes as `encodeChunk`, in the encoder's buffer.
   * @param {string} id the file's message id
   * @param {number} index the chunk's number, from 0
   * @param {Uint8Array} data the chunk's bytes
   * @returns {Uint8Array} valid until the next call
   */
  encode(id, index, data) {
    checkChunk(id, index);
    const length = CHUNK_HEADER + data.length;
    if (this.#buffer.length < length) this.#buffer = new Uint8Array(length);
    return writeChunk(this.#buffer.subarray(0, length), id, index, data);
  }
}

function checkChunk(id, index) {
  if (!isId(id)) throw new TypeError("Chunk id must be a message id");
  if (!Number.isInteger(index) || index < 0 || index > MAX_INDEX) throw new RangeError("Chunk index out of range");
}

/** Writes the chunk layout into `bytes`, which is exactly as long as header and data. */
function writeChunk(bytes, id, index, data) {
  bytes[0] = MessageType.FILE_CHUNK;
  bytes.set(fromHex(id), 1);
  view(bytes).setUint32(1 + ID_BYTES, index);
  bytes.set(data, CHUNK_HEADER);
  return bytes;
}

/**
 * Places a message in the smallest block that holds it, so short messages all look alike in size
 * on the wire. Longer messages, and ones that already are padded blocks, are returned unchanged.
 * @param {Uint8Array} bytes
 * @returns {Uint8Array}
 */
function pad(bytes) {
  const bucket = PAD_BUCKETS.find((size) => size >= PAD_HEADER + bytes.length);
  if (bucket === undefined || bytes[0] === MessageType.PADDED) return bytes;
  const block = new Uint8Array(bucket);
  block[0] = MessageType.PADDED;
  new DataView(block.buffer).setUint32(1, bytes.length);
  block.set(bytes, PAD_HEADER);
  return block;
}

/**
 * @param {Uint8Array|ArrayBuffer} input a record's plaintext
 * @returns {object|null} the decoded message, or null for a type this version doesn't know
 * @throws {ProtocolError} "Malformed message" or "Invalid message"
 */
function decode(input) {
  const bytes = input instanceof ArrayBuffer ? new Uint8Array(input) : input;
  if (!(bytes instanceof Uint8Array) || bytes.length === 0) invalid();
  const type = bytes[0];
  switch (type) {
    case MessageType.PADDED:
      return decodePadded(bytes);
    case MessageType.TYPING:
      check(bytes.length === 2 && (bytes[1] === 0 || bytes[1] === 1));
      return { type, typing: bytes[1] === 1 };
    case MessageType.VERIFIED:
      check(bytes.length === 1);
      return { type };
    case MessageType.FILE_CHUNK:
      return decodeChunk(bytes);
    default: {
      const readFields = JSON_TYPES.get(type);
      return readFields ? { type, ...readFields(parseBody(bytes)) } : null;
    }
  }
}

function decodePadded(bytes) {
  check(bytes.length >= PAD_HEADER);
  const length = view(bytes).getUint32(1);
  check(length >= 1 && length <= bytes.length - PAD_HEADER);
  const inner = bytes.subarray(PAD_HEADER, PAD_HEADER + length);
  check(inner[0] !== MessageType.PADDED);
  return decode(inner);
}

function decodeChunk(bytes) {
  check(bytes.length > CHUNK_HEADER && bytes.length <= CHUNK_HEADER + CHUNK_SIZE);
  return {
    type: MessageType.FILE_CHUNK,
    id: toHex(bytes.subarray(1, 1 + ID_BYTES)),
    index: view(bytes).getUint32(1 + ID_BYTES),
    data: bytes.subarray(CHUNK_HEADER),
  };
}

function parseBody(bytes) {
  let body;
  try {
    // The decoder skips a leading byte-order mark.
    body = JSON.parse(strictDecoder.decode(bytes.subarray(1)));
  } catch {
    throw new ProtocolError("Malformed message");
  }
  check(typeof body === "object" && body !== null && !Array.isArray(body));
  return body;
}

// Field checks of the JSON types; each returns exactly the fields a decoded message carries.
const JSON_TYPES = new Map([
  [MessageType.TEXT, (body) => ({
    id: requireId(body, "id"),
    text: requireText(body, "text", 1, MAX_TEXT_LENGTH),
    replyTo: has(body, "replyTo") ? requireId(body, "replyTo") : null,
    expiresIn: readExpiresIn(body),
  })],
  [MessageType.RECEIPT, readId],
  [MessageType.BYE, (body) => ({ reason: requireOneOf(body, "reason", BYE_REASONS) })],
  [MessageType.FILE_OFFER, (body) => ({
    id: requireId(body, "id"),
    name: requireText(body, "name", 1, MAX_NAME_LENGTH),
    size: requireWhole(body, "size", MAX_FILE_SIZE),
    mime: requireText(body, "mime", 0, MAX_MIME_LENGTH),
    kind: requireOneOf(body, "kind", FILE_KINDS),
    caption: requireText(body, "caption", 0, MAX_TEXT_LENGTH),
    expiresIn: readExpiresIn(body),
  })],
  [MessageType.FILE_CANCEL, readId],
  [MessageType.REACTION, (body) => ({
    id: requireId(body, "id"),
    emoji: requireOneOf(body, "emoji", REACTIONS),
    on: requireBoolean(body, "on"),
  })],
  [MessageType.DELETE, readId],
  [MessageType.SETTINGS, (body) => {
    const settings = {
      disappearAfter: requireOneOf(body, "disappearAfter", DISAPPEAR_OPTIONS),
      version: requireWhole(body, "version", MAX_VERSION),
    };
    if (has(body, "features")) settings.features = readFeatures(body.features);
    return settings;
  }],
  [MessageType.CALL, (body) => ({
    action: requireOneOf(body, "action", CALL_ACTIONS),
    video: requireBoolean(body, "video"),
  })],
  [MessageType.RTC, (body) => {
    const description = own(body, "description");
    check(typeof description === "object" && description !== null && !Array.isArray(description));
    return {
      description: {
        type: requireOneOf(description, "type", DESCRIPTION_TYPES),
        sdp: requireText(description, "sdp", 1, MAX_SDP),
      },
    };
  }],
  [MessageType.EDIT, (body) => ({
    id: requireId(body, "id"),
    text: requireText(body, "text", 1, MAX_TEXT_LENGTH),
  })],
  [MessageType.PREFS, (body) => ({ readReceipts: requireBoolean(body, "readReceipts") })],
  [MessageType.SEEN, readId],
]);

function readId(body) {
  return { id: requireId(body, "id") };
}

function readExpiresIn(body) {
  return has(body, "expiresIn") ? requireOneOf(body, "expiresIn", DISAPPEAR_OPTIONS) : 0;
}

function readFeatures(list) {
  check(Array.isArray(list) && list.length <= MAX_FEATURES);
  for (const name of list) check(isText(name, 1, MAX_FEATURE_LENGTH));
  return KNOWN_FEATURES.filter((name) => list.includes(name));
}

// A field counts as present when the object has it as its own, whatever its value (null too).
function has(body, field) {
  return Object.hasOwn(body, field);
}

function own(body, field) {
  return has(body, field) ? body[field] : undefined;
}

function requireId(body, field) {
  const value = own(body, field);
  check(isId(value));
  return value;
}

function requireText(body, field, min, max) {
  const value = own(body, field);
  check(isText(value, min, max));
  return value;
}

function requireWhole(body, field, max) {
  const value = own(body, field);
  check(Number.isInteger(value) && value >= 0 && value <= max);
  return value;
}

function requireBoolean(body, field) {
  const value = own(body, field);
  check(typeof value === "boolean");
  return value;
}

// Numbers are compared by value, texts exactly; includes() does both.
function requireOneOf(body, field, allowed) {
  const value = own(body, field);
  check(allowed.includes(value));
  return value;
}

/** Text whose length in UTF-16 code units lies within the bounds. */
function isText(value, min, max) {
  return typeof value === "string" && value.length >= min && value.length <= max;
}

function isId(value) {
  return typeof value === "string" && ID.test(value);
}

function check(condition) {
  if (!condition) invalid();
}

function invalid() {
  throw new ProtocolError("Invalid message");
}

function checkType(type) {
  if (!Number.isInteger(type) || type < 1 || type > 255) throw new RangeError(`Bad message type: ${type}`);
}

function view(bytes) {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

function toHex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

function fromHex(hex) {
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = Number.parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return bytes;
}

export {
  MessageType,
  ProtocolError,
  randomId,
  encode,
  encodeTyping,
  encodeVerified,
  encodeChunk,
  ChunkEncoder,
  pad,
  decode,
  FEATURES,
  NO_CALLS,
  REACTIONS,
  DISAPPEAR_OPTIONS,
  CALL_ACTIONS,
  MAX_SDP,
  MAX_VERSION,
  PAD_BUCKETS,
  PAD_HEADER,
  CHUNK_HEADER,
  ID,
};
