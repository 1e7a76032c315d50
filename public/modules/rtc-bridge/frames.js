// Video frames from the native side, as `rtc_frames` answers with them: one or more frames, each a
// 24-byte header (little-endian: the transceiver's number, width, height and the picture's byte
// length as unsigned 32-bit numbers, then its time in microseconds as an unsigned 64-bit number)
// followed by the picture as I420 without padding: `height` rows of `width` bytes of luma, then
// the blue and the red difference planes, each ⌈height / 2⌉ rows of ⌈width / 2⌉ bytes. That is
// what the native decoder gives and what a VideoFrame takes as it is, in under half the bytes of
// RGBA; the engine converts it for the canvas in its own code.

const HEADER_SIZE = 24;
/** Larger than any camera or screen a call sends; the native side never packs more. */
const MAX_SIDE = 4096;
/** The colours of VP8 and of the camera's I420: BT.601, studio range. */
const BT601 = { primaries: "smpte170m", transfer: "smpte170m", matrix: "smpte170m", fullRange: false };

/**
 * @typedef {object} NativeFrame
 * @property {number} transceiver the native transceiver the picture arrived on
 * @property {number} width
 * @property {number} height
 * @property {number} time microseconds, on the native side's clock
 * @property {Uint8Array} pixels the picture's three planes, a view into the packet
 */

/**
 * The bytes of an I420 picture of that size.
 * @param {number} width
 * @param {number} height
 */
function i420Size(width, height) {
  return width * height + 2 * Math.ceil(width / 2) * Math.ceil(height / 2);
}

/**
 * The frames of one packet. A frame whose sizes do not agree with its byte length, or that runs
 * past the end, ends the reading: what came before it is kept.
 * @param {Uint8Array} packet
 * @returns {NativeFrame[]}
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
    if (!fits || length !== i420Size(width, height) || start + length > packet.byteLength) break;
    frames.push({
      transceiver: view.getUint32(at, true),
      width,
      height,
      time: Number(view.getBigUint64(at + 16, true)),
      pixels: new Uint8Array(packet.buffer, packet.byteOffset + start, length),
    });
    at = start + length;
  }
  return frames;
}

/**
 * A frame as something a canvas draws.
 * @param {NativeFrame} frame
 * @returns {VideoFrame}
 */
function pictureOf({ width, height, time, pixels }) {
  return new VideoFrame(pixels, { format: "I420", codedWidth: width, codedHeight: height, timestamp: time, colorSpace: BT601 });
}

/**
 * Draws a frame on a canvas, which takes the frame's size: a shared screen can change its shape,
 * and the video showing the canvas follows.
 * @param {HTMLCanvasElement} canvas
 * @param {NativeFrame} frame
 * @param {(frame: NativeFrame) => {close(): void}} [makePicture]
 */
function drawFrame(canvas, frame, makePicture = pictureOf) {
  if (canvas.width !== frame.width) canvas.width = frame.width;
  if (canvas.height !== frame.height) canvas.height = frame.height;
  const picture = makePicture(frame);
  try {
    canvas.getContext("2d").drawImage(picture, 0, 0);
  } finally {
    // A VideoFrame holds its copy of the picture until it is closed.
    picture.close();
  }
}

export { unpackFrames, drawFrame, i420Size, HEADER_SIZE };
