// File-transfer bookkeeping that doesn't depend on the interface: cutting a file into chunks,
// making names safe, measuring a transfer's rate, and the receiving side's limits and order rules.

import {
  CHUNK_SIZE,
  INLINE_AUDIO_TYPES,
  INLINE_IMAGE_TYPES,
  MAX_FILE_SIZE,
  MAX_INCOMING_TOTAL,
  MAX_INCOMING_TRANSFERS,
} from "./config.js";
import { ProtocolError } from "./messages.js";

const METER_WINDOW_MS = 3000;
const MAX_EXTENSION_LENGTH = 15;
const MAX_SAFE_NAME_LENGTH = 120;
const DOWNLOAD_TYPE = "application/octet-stream";
// Controls, characters that act as paths or wildcards, and the invisible marks and direction
// overrides that can hide a name's real extension.
const UNSAFE_NAME_CHARACTERS = /[\u0000-\u001f\u007f-\u009f<>:"/\\|?*\u200b-\u200f\u202a-\u202e\u2066-\u2069]/g;
// Every other invisible format character (byte order marks, the Arabic letter mark, word
// joiners, tag characters …) and the line and paragraph separators go without a trace: they
// show as nothing, or break the line, and so can make one name look like another.
const INVISIBLE_NAME_CHARACTERS = /[\p{Cf}\u{e0000}-\u{e007f}\u2028\u2029]/gu;
const NAME_EDGES =
  /^[\u0020\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff.]+|[\u0020\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000\ufeff.]+$/g;
// Names Windows keeps for its devices, alone or before any extension: saving "nul.txt" there
// writes nowhere, and "CON" cannot be a file at all.
const RESERVED_NAME = /^(?:con|prn|aux|nul|com[0-9\u00b9\u00b2\u00b3]|lpt[0-9\u00b9\u00b2\u00b3])(?:[ ]*\.|[ ]*$)/i;
/**
 * Each offer counts at least this much against the chat's budget: a card with its name and
 * caption takes memory even for an empty file.
 */
const MIN_FILE_COST = 16 * 1024;

/**
 * The file's bytes in consecutive chunks of CHUNK_SIZE, each read only when asked for, so the
 * sender holds one chunk at a time. An empty file yields nothing.
 * @param {Blob} blob
 * @returns {AsyncGenerator<Uint8Array>}
 */
async function* readChunks(blob) {
  for (let offset = 0; offset < blob.size; offset += CHUNK_SIZE) {
    yield new Uint8Array(await blob.slice(offset, offset + CHUNK_SIZE).arrayBuffer());
  }
}

/**
 * A name that keeps only the file's extension, since a real file name can carry personal details.
 * @param {string} base e.g. "video"
 * @param {string|null|undefined} originalName
 * @param {string} fallbackExtension used when the name has no usable extension
 * @returns {string}
 */
function genericName(base, originalName, fallbackExtension) {
  const name = originalName == null ? "" : String(originalName);
  const dot = name.lastIndexOf(".");
  const hasExtension = dot > 0 && name.length - dot - 1 <= MAX_EXTENSION_LENGTH;
  const extension = hasExtension ? name.slice(dot + 1).toLowerCase().replace(/[^a-z0-9]/g, "") : "";
  return `${base}.${extension || fallbackExtension}`;
}

/**
 * A name from the other person made safe to show and to use as a download name.
 * @param {string} name
 * @returns {string}
 */
function safeFileName(name) {
  let safe = String(name ?? "")
    .replace(UNSAFE_NAME_CHARACTERS, "_")
    .replace(INVISIBLE_NAME_CHARACTERS, "")
    .replace(NAME_EDGES, "");
  if (RESERVED_NAME.test(safe)) safe = `_${safe}`;
  return cutWhole(safe, MAX_SAFE_NAME_LENGTH) || "file";
}

/**
 * The text's first `length` UTF-16 code units, one fewer where the cut would split a surrogate
 * pair: half a character is not text, and cannot be a file name.
 * @param {string} text
 * @param {number} length
 * @returns {string}
 */
function cutWhole(text, length) {
  if (text.length <= length) return text;
  const unit = text.charCodeAt(length - 1);
  return text.slice(0, unit >= 0xd800 && unit <= 0xdbff ? length - 1 : length);
}

/**
 * The line shown for a file too large to send, in the composer and after preparing alike.
 * @param {string} name
 * @param {(bytes: number) => string} formatBytes the interface's way of writing sizes
 * @returns {string}
 */
function tooLargeText(name, formatBytes) {
  return `\u201c${name}\u201d is larger than ${formatBytes(MAX_FILE_SIZE)}, so it can\u2019t be sent.`;
}

/** A transfer's rate over the last few seconds, so it follows changes without jumping per chunk. */
class TransferMeter {
  #total;
  #window;
  #samples;

  /**
   * @param {number} total the file's size in bytes
   * @param {number} now the current monotonic time in ms
   * @param {number} [window] how far back the rate looks, in ms
   */
  constructor(total, now, window = METER_WINDOW_MS) {
    this.#total = total;
    this.#window = window;
    this.#samples = [{ time: now, bytes: 0 }];
  }

  get total() {
    return this.#total;
  }

  get window() {
    return this.#window;
  }

  /**
   * @param {number} bytes bytes done so far
   * @param {number} now the current monotonic time in ms
   * @returns {{rate: number, secondsLeft: number}} bytes per second, and seconds left (Infinity while the rate is 0)
   */
  update(bytes, now) {
    const samples = this.#samples;
    samples.push({ time: now, bytes });
    // One sample from before the window stays, so the rate spans the whole window once it can.
    while (samples.length > 2 && samples[1].time <= now - this.#window) samples.shift();
    const first = samples[0];
    const seconds = (now - first.time) / 1000;
    const rate = seconds > 0 ? (bytes - first.bytes) / seconds : 0;
    const secondsLeft = rate > 0 ? (this.#total - bytes) / rate : Infinity;
    return { rate, secondsLeft };
  }
}

/**
 * The text shown after a transfer's rate, such as "20 s left".
 * @param {number} seconds
 * @returns {string}
 */
function timeLeft(seconds) {
  const whole = Math.max(1, Math.ceil(seconds));
  if (whole < 60) return `${whole} s left`;
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 90) return `${minutes} min left`;
  return `${Math.round(seconds / 3600)} h left`;
}

/**
 * @typedef {object} IncomingTransfer
 * @property {string} id
 * @property {string} name the offered name made safe
 * @property {number} size
 * @property {string} caption
 * @property {number} expiresIn
 * @property {"image"|"audio"|"file"} kind how it will be shown
 * @property {string} type the MIME type of the assembled file
 * @property {Uint8Array[]} parts
 * @property {number} received
 * @property {number} total chunks expected
 */

/**
 * The receiving side's file transfers in one chat. Received files stay in memory until the chat
 * ends, so the bytes accepted only grow; past the chat's budget, offers are declined.
 */
class IncomingTransfers {
  #maxConcurrent;
  #maxFileSize;
  #maxTotalBytes;
  #minFileCost;
  #accepted = 0;
  /** @type {Map<string, IncomingTransfer>} */
  #transfers = new Map();

  /**
   * @param {object} [limits]
   * @param {number} [limits.maxConcurrent]
   * @param {number} [limits.maxFileSize]
   * @param {number} [limits.maxTotalBytes]
   * @param {number} [limits.minFileCost] the least one accepted offer counts against the budget
   */
  constructor({
    maxConcurrent = MAX_INCOMING_TRANSFERS,
    maxFileSize = MAX_FILE_SIZE,
    maxTotalBytes = MAX_INCOMING_TOTAL,
    minFileCost = MIN_FILE_COST,
  } = {}) {
    this.#maxConcurrent = maxConcurrent;
    this.#maxFileSize = maxFileSize;
    this.#maxTotalBytes = maxTotalBytes;
    this.#minFileCost = minFileCost;
  }

  get maxConcurrent() {
    return this.#maxConcurrent;
  }

  get maxFileSize() {
    return this.#maxFileSize;
  }

  get maxTotalBytes() {
    return this.#maxTotalBytes;
  }

  /** Bytes counted so far in this chat, cancelled transfers included; small files count at least `minFileCost`. */
  get accepted() {
    return this.#accepted;
  }

  /** The transfers under way, by id. */
  get transfers() {
    return this.#transfers;
  }

  /**
   * @param {{id: string, name: string, size: number, mime: string, kind: string, caption: string, expiresIn?: number}} offer a decoded FILE_OFFER
   * @returns {{transfer: IncomingTransfer, done: boolean, blob?: Blob}|{declined: true}}
   * @throws {ProtocolError} "Duplicate transfer", "Too many transfers at once" or "File too large"
   */
  offer(offer) {
    if (this.#transfers.has(offer.id)) throw new ProtocolError("Duplicate transfer");
    if (this.#transfers.size >= this.#maxConcurrent) throw new ProtocolError("Too many transfers at once");
    if (offer.size > this.#maxFileSize) throw new ProtocolError("File too large");
    // A flood of empty files would otherwise cost nothing while each one keeps a card.
    const cost = Math.max(offer.size, this.#minFileCost);
    if (this.#accepted + cost > this.#maxTotalBytes) return { declined: true };
    this.#accepted += cost;
    const type = baseType(offer.mime);
    const kind = shownKind(offer.kind, type);
    const transfer = {
      id: offer.id,
      name: safeFileName(offer.name),
      size: offer.size,
      caption: offer.caption,
      expiresIn: offer.expiresIn ?? 0,
      kind,
      type: kind === "file" ? DOWNLOAD_TYPE : type,
      parts: [],
      received: 0,
      total: Math.ceil(offer.size / CHUNK_SIZE),
    };
    this.#transfers.set(transfer.id, transfer);
    return this.#progress(transfer);
  }

  /**
   * @param {string} id
   * @param {number} index
   * @param {Uint8Array} data
   * @returns {{transfer: IncomingTransfer, done: boolean, blob?: Blob}|null} null for a transfer not under way
   * @throws {ProtocolError} "Chunk out of order" or "Wrong chunk size"
   */
  chunk(id, index, data) {
    const transfer = this.#transfers.get(id);
    // Chunks can still be in flight after a cancel; they are dropped.
    if (!transfer) return null;
    if (index !== transfer.parts.length) throw new ProtocolError("Chunk out of order");
    if (data.byteLength !== Math.min(CHUNK_SIZE, transfer.size - transfer.received)) {
      throw new ProtocolError("Wrong chunk size");
    }
    transfer.parts.push(data);
    transfer.received += data.byteLength;
    return this.#progress(transfer);
  }

  /** @returns {boolean} whether a transfer under way was removed */
  cancel(id) {
    return this.#transfers.delete(id);
  }

  /** Forgets every transfer and the budget; the connection does this when it closes. */
  clear() {
    this.#transfers.clear();
    this.#accepted = 0;
  }

  #progress(transfer) {
    if (transfer.parts.length < transfer.total) return { transfer, done: false };
    this.#transfers.delete(transfer.id);
    const blob = new Blob(transfer.parts, { type: transfer.type });
    transfer.parts = [];
    return { transfer, done: true, blob };
  }
}

/** The MIME type up to its first ";", trimmed and in lower case. */
function baseType(mime) {
  return String(mime).split(";", 1)[0].trim().toLowerCase();
}

// Only the inline types are ever shown or played inside the page; everything else is a download.
function shownKind(offeredKind, type) {
  if (offeredKind === "image" && INLINE_IMAGE_TYPES.includes(type)) return "image";
  if (offeredKind === "audio" && INLINE_AUDIO_TYPES.includes(type)) return "audio";
  return "file";
}

export { readChunks, genericName, safeFileName, cutWhole, tooLargeText, TransferMeter, timeLeft, IncomingTransfers, MIN_FILE_COST };
