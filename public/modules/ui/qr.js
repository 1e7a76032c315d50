// Draws the invite link as a QR Code. The encoder only decides the symbol; the drawing is ours,
// so the quiet zone and the cell size are exactly what scanners were tested with.

import qrcode from "../../vendor/qrcode.mjs";

const QUIET_ZONE = 4; // modules of white on every side
const TARGET_PIXELS = 240;
const MIN_CELL = 2;

/**
 * Pixels per module for a symbol of `count` modules a side.
 * @param {number} count
 * @returns {number}
 */
function cellSize(count) {
  return Math.max(MIN_CELL, Math.floor(TARGET_PIXELS / (count + 2 * QUIET_ZONE)));
}

/**
 * Encodes `text` in byte mode at level M in the smallest version that holds it and paints it,
 * quiet zone included, into the canvas.
 * @param {HTMLCanvasElement} canvas
 * @param {string} text plain ASCII (invite links are)
 */
function drawQr(canvas, text) {
  const symbol = qrcode(0, "M"); // version 0: the smallest that fits
  symbol.addData(text, "Byte");
  symbol.make();
  const count = symbol.getModuleCount();
  const cell = cellSize(count);
  const size = (count + 2 * QUIET_ZONE) * cell;
  canvas.width = size;
  canvas.height = size;
  const context = canvas.getContext("2d");
  context.fillStyle = "#ffffff";
  context.fillRect(0, 0, size, size);
  context.fillStyle = "#000000";
  for (let row = 0; row < count; row += 1) {
    for (let column = 0; column < count; column += 1) {
      if (symbol.isDark(row, column)) {
        context.fillRect((column + QUIET_ZONE) * cell, (row + QUIET_ZONE) * cell, cell, cell);
      }
    }
  }
}

export { cellSize, drawQr };
