// Cleaning a photo before it leaves: it is decoded (upright, as its own orientation mark says),
// drawn once onto a fresh canvas no larger than IMAGE_MAX_DIMENSION on its longer side, and
// encoded anew. The redraw drops everything the file carried besides the picture — location,
// camera, the orientation mark itself — and, for an animation, every frame but one.

import { IMAGE_MAX_DIMENSION } from "./config.js";

/** Input types that can carry transparency, and so are tested for it. */
const MAY_HAVE_TRANSPARENCY = Object.freeze(["image/png", "image/gif", "image/webp", "image/avif"]);
const JPEG_QUALITY = 0.85;

/**
 * The canvas size for an image: never enlarged, the longer side at most IMAGE_MAX_DIMENSION,
 * each side rounded to the nearest whole pixel (halves upwards) and at least 1.
 * @param {number} width
 * @param {number} height
 * @returns {{width: number, height: number}}
 */
function scaledSize(width, height) {
  const scale = Math.min(1, IMAGE_MAX_DIMENSION / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/**
 * PNG only when the input may be transparent and is; JPEG otherwise.
 * @param {string} inputType
 * @param {boolean} transparent whether any drawn pixel has alpha below 255
 * @returns {"image/png"|"image/jpeg"}
 */
function outputType(inputType, transparent) {
  return MAY_HAVE_TRANSPARENCY.includes(inputType) && transparent ? "image/png" : "image/jpeg";
}

/** @param {Uint8ClampedArray} rgba */
function hasTransparentPixel(rgba) {
  for (let alpha = 3; alpha < rgba.length; alpha += 4) {
    if (rgba[alpha] < 255) return true;
  }
  return false;
}

/** A 2-D canvas of the given size: an offscreen one where the platform has it. */
function makeCanvas(width, height) {
  if (typeof globalThis.OffscreenCanvas === "function") return new OffscreenCanvas(width, height);
  const canvas = globalThis.document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

/** @returns {Promise<Blob|null>} */
function encodeCanvas(canvas, type, quality) {
  if (typeof canvas.convertToBlob === "function") return canvas.convertToBlob({ type, quality });
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality));
}

/**
 * Decodes, shrinks and re-encodes an image, leaving its metadata behind.
 * @param {Blob} file with the type the person's system gave it
 * @returns {Promise<{blob: Blob, type: "image/png"|"image/jpeg", name: string}>}
 * @throws when the image can't be decoded or encoded
 */
async function cleanImage(file) {
  const bitmap = await createImageBitmap(file, { imageOrientation: "from-image" });
  try {
    const { width, height } = scaledSize(bitmap.width, bitmap.height);
    const canvas = makeCanvas(width, height);
    const context = canvas.getContext("2d");
    if (!context) throw new Error("Could not draw image");
    context.drawImage(bitmap, 0, 0, width, height);
    const inputType = String(file.type).split(";", 1)[0].trim().toLowerCase();
    const mayBeTransparent = MAY_HAVE_TRANSPARENCY.includes(inputType);
    const transparent = mayBeTransparent && hasTransparentPixel(context.getImageData(0, 0, width, height).data);
    const type = outputType(inputType, transparent);
    const blob = await encodeCanvas(canvas, type, JPEG_QUALITY);
    if (!blob || blob.size === 0) throw new Error("Could not encode image");
    return { blob, type, name: type === "image/png" ? "photo.png" : "photo.jpg" };
  } finally {
    bitmap.close();
  }
}

export { cleanImage, scaledSize, outputType, MAY_HAVE_TRANSPARENCY, JPEG_QUALITY };
