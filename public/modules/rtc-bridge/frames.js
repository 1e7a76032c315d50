// Video frames from the native side, as `rtc_frames` answers with them: one or more frames, each a
// 24-byte header (little-endian: the transceiver's number, width, height and the picture's byte
// length as unsigned 32-bit numbers, then its time in microseconds as an unsigned 64-bit number)
// followed by the picture as RGBA rows without padding, ready for a canvas's image data.

const HEADER_SIZE = 24;
const BYTES_PER_PIXEL = 4;
/** Larger than any camera or screen a call sends; the native side never packs more. */
const MAX_SIDE = 4096;

/**
 * @typedef {object} VideoFrame
 * @property {number} transceiver the native transceiver the picture arrived on
 * @property {number} width
 * @property {number} height
 * @property {number} time microseconds, on the native side's clock
 * @property {Uint8ClampedArray} pixels width × height RGBA pixels, a view into the packet
 */

/**
 * The frames of one packet. A frame whose sizes do not agree with its byte length, or that runs
 * past the end, ends the reading: what came before it is kept.
 * @param {Uint8Array} packet
 * @returns {VideoFrame[]}
 */
function unpackFrames(packet) {
  const view = new DataView(packet.buffer, packet.byteOffset, packet.byteLength);
  const frames = [];
  for (let at = 0; packet.byteLength - at >= HEADER_SIZE; ) {
    const width = view.getUint32(at + 4, true);
    const height = view.getUint32(at + 8, true);
    const length = view.getUint32(at + 12, true);
    const start = at + HEADER_SIZE;
    const fits = width > 0 && height > 0 && width <= MAX_SIDE && height <= MAX_SIDE;
    if (!fits || length !== width * height * BYTES_PER_PIXEL || start + length > packet.byteLength) break;
    frames.push({
      transceiver: view.getUint32(at, true),
      width,
      height,
      time: Number(view.getBigUint64(at + 16, true)),
      pixels: new Uint8ClampedArray(packet.buffer, packet.byteOffset + start, length),
    });
    at = start + length;
  }
  return frames;
}

export { unpackFrames, HEADER_SIZE };
