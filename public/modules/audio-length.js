// How long a voice message lasts, read from the recording's own bytes. Players can't always
// tell: some recorders write a WebM duration of 0 or none at all, and some players learn the
// length only by playing to the end.
//
// The bytes come from the other person, so this only reads, never indexes outside the bytes it
// was given, and never throws: whatever it can't make sense of gives null. WebM is read in one
// forward pass that enters the few containers it needs instead of skipping them (recorders
// leave a segment's or a cluster's size open), so every step moves forward by at least an
// element's id and size, and nesting costs nothing. Ogg is read by one backward scan that stops
// at the first page with a usable granule position.

/** A recording's last block holds one 20 ms Opus frame, which ends after the block's time. */
const LAST_FRAME = 0.02;
/** Ogg Opus granule positions count samples at 48 kHz. */
const OPUS_RATE = 48000;

// WebM element ids as written in the file, length marker included.
const SEGMENT = 0x18538067;
const INFO = 0x1549a966;
const CLUSTER = 0x1f43b675;
const BLOCK_GROUP = 0xa0;
const TIMECODE_SCALE = 0x2ad7b1;
const DURATION = 0x4489;
const TIMECODE = 0xe7;
const SIMPLE_BLOCK = 0xa3;
const BLOCK = 0xa1;

const CONTAINERS = new Set([SEGMENT, INFO, CLUSTER, BLOCK_GROUP]);

const EBML_MAGIC = [0x1a, 0x45, 0xdf, 0xa3];
const OGG_MAGIC = [0x4f, 0x67, 0x67, 0x53];
/** "OggS" and stream structure version 0: where a page starts. */
const OGG_PAGE_START = [0x4f, 0x67, 0x67, 0x53, 0x00];
const OPUS_HEAD = [0x4f, 0x70, 0x75, 0x73, 0x48, 0x65, 0x61, 0x64];
/** The fixed part of an Ogg page header, before its segment table. */
const OGG_HEADER_SIZE = 27;

const DEFAULT_SCALE = 1000000;
const NANOSECONDS_PER_SECOND = 1000000000;
/** What a variable-length integer's length reads as when it can't be one. */
const INVALID_LENGTH = 9;
const UNKNOWN_SIZE = -1;
const EMPTY = new Uint8Array(0);

/**
 * How long a WebM or Ogg Opus recording lasts, from its bytes alone. Anything else — another
 * format, a file cut short before the length shows, garbage — gives null.
 * @param {ArrayBuffer|ArrayBufferView} bytes the whole recording, already read (a Blob is not
 *   read here and gives null)
 * @returns {number|null} the length in seconds, a positive finite number, or null
 */
function audioLength(bytes) {
  const data = byteView(bytes);
  if (startsWith(data, 0, EBML_MAGIC)) return webmLength(data);
  if (startsWith(data, 0, OGG_MAGIC)) return oggLength(data);
  return null;
}

/** The bytes as a Uint8Array without copying; anything that isn't bytes reads as none. */
function byteView(bytes) {
  // A detached buffer reports 0 bytes, and making a view of it would throw.
  if (ArrayBuffer.isView(bytes)) {
    return bytes.byteLength === 0 ? EMPTY : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }
  if (bytes instanceof ArrayBuffer) return bytes.byteLength === 0 ? EMPTY : new Uint8Array(bytes);
  return EMPTY;
}

/** @param {Uint8Array} data @param {number} at @param {number[]} expected */
function startsWith(data, at, expected) {
  if (at + expected.length > data.length) return false;
  for (let i = 0; i < expected.length; i++) if (data[at + i] !== expected[i]) return false;
  return true;
}

/** @param {Uint8Array} data */
function webmLength(data) {
  const end = data.length;
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  let scale = DEFAULT_SCALE;
  let duration = 0;
  let clusterTime = 0;
  let lastBlockTime = -1;
  let position = 0;
  while (position < end) {
    const idLength = vintLength(data, position);
    if (idLength > 4 || position + idLength > end) break;
    const id = unsignedNumber(data, position, idLength);
    const sizeAt = position + idLength;
    const sizeLength = vintLength(data, sizeAt);
    if (sizeLength > 8 || sizeAt + sizeLength > end) break;
    const size = elementSize(data, sizeAt, sizeLength);
    const dataStart = sizeAt + sizeLength;
    // Entered whatever their size says: their children are read next, as if they followed.
    if (CONTAINERS.has(id)) {
      position = dataStart;
      continue;
    }
    // A cut-off file stops here, keeping what came before the cut.
    if (size === UNKNOWN_SIZE || dataStart + size > end) break;
    if (id === TIMECODE_SCALE) scale = unsignedNumber(data, dataStart, size);
    else if (id === DURATION && size === 4) duration = view.getFloat32(dataStart);
    else if (id === DURATION && size === 8) duration = view.getFloat64(dataStart);
    else if (id === TIMECODE) clusterTime = unsignedNumber(data, dataStart, size);
    else if (id === SIMPLE_BLOCK || id === BLOCK) {
      // Only the track number's length matters. Within the element's size, which fits, it also
      // fits in the bytes.
      const trackLength = vintLength(data, dataStart);
      if (trackLength <= 8 && trackLength + 2 <= size) {
        const blockTime = clusterTime + view.getInt16(dataStart + trackLength);
        lastBlockTime = Math.max(lastBlockTime, blockTime);
      }
    }
    position = dataStart + size;
  }
  let seconds = 0;
  if (duration > 0) seconds = (duration * scale) / NANOSECONDS_PER_SECOND;
  else if (lastBlockTime >= 0) seconds = (lastBlockTime * scale) / NANOSECONDS_PER_SECOND + LAST_FRAME;
  // An infinite duration gives none; one that is not a number, or negative, let the blocks decide.
  return Number.isFinite(seconds) && seconds > 0 ? seconds : null;
}

/**
 * The length of the EBML variable-length integer at `at`: 1 plus the leading zero bits of its
 * first byte, or INVALID_LENGTH for a first byte of 0 or a position at or past the end.
 */
function vintLength(data, at) {
  if (at >= data.length || data[at] === 0) return INVALID_LENGTH;
  return Math.clz32(data[at]) - 23;
}

/**
 * An element size of `length` bytes that fit: the value bits after the length marker, or
 * UNKNOWN_SIZE when all of them are 1. Kept in a double, so an overlong size loses precision
 * rather than wrapping around.
 */
function elementSize(data, at, length) {
  const mask = 0xff >> length;
  const first = data[at] & mask;
  let allOnes = first === mask;
  let value = first;
  for (let i = 1; i < length; i++) {
    allOnes &&= data[at + i] === 0xff;
    value = value * 256 + data[at + i];
  }
  return allOnes ? UNKNOWN_SIZE : value;
}

/** A big-endian unsigned number of `count` bytes that fit (0 bytes give 0), kept in a double. */
function unsignedNumber(data, at, count) {
  let value = 0;
  for (let i = 0; i < count; i++) value = value * 256 + data[at + i];
  return value;
}

/** @param {Uint8Array} data */
function oggLength(data) {
  const end = data.length;
  const payload = OGG_HEADER_SIZE + (end >= OGG_HEADER_SIZE ? data[OGG_HEADER_SIZE - 1] : 0);
  if (!startsWith(data, payload, OPUS_HEAD)) return null;
  const preSkip = byteOrZero(data, payload + 10) + byteOrZero(data, payload + 11) * 256;
  // Position 0 is the header page, whose granule position is 0. Every position examined leaves
  // a whole page header inside the bytes.
  for (let at = end - OGG_HEADER_SIZE; at >= 1; at--) {
    if (!startsWith(data, at, OGG_PAGE_START)) continue;
    const low = uint32le(data, at + 6);
    const high = uint32le(data, at + 10);
    // All ones: no packet ends on this page, so the page before it decides.
    if (low === 0xffffffff && high === 0xffffffff) continue;
    const seconds = (high * 4294967296 + low - preSkip) / OPUS_RATE;
    return seconds > 0 ? seconds : null;
  }
  return null;
}

function byteOrZero(data, at) {
  return at < data.length ? data[at] : 0;
}

function uint32le(data, at) {
  return (data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) | (data[at + 3] << 24)) >>> 0;
}

export { audioLength };
