// The image viewer's geometry and texts, apart from the elements: fitting a picture into the
// stage, keeping a zoomed picture on screen, zooming about a point, the click and wheel zoom
// steps, and the line under the picture.

/** The largest zoom, relative to the fitted picture. */
const MAX_SCALE = 4;
/** A press that moves less than this, in pixels, is a click rather than a drag. */
const DRAG_PX = 4;
/** Zoom per pixel of wheel movement, as an exponent. */
const WHEEL_STEP = 0.002;
/** A wheel that reports lines instead of pixels moves this many pixels per line. */
const LINE_PX = 16;
const DOM_DELTA_LINE = 1;

/**
 * @typedef {{scale: number, x: number, y: number}} View scale 1 is fitted; x and y offset the
 *   picture's centre from the stage's centre, in pixels
 * @typedef {{width: number, height: number}} Size
 */

/** @type {Readonly<View>} */
const FITTED = Object.freeze({ scale: 1, x: 0, y: 0 });

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

/**
 * The picture's size when it fills as much of the room as it can without cropping.
 * @param {Size} natural the picture's own pixels; 0 before it has loaded
 * @param {Size} room the stage less what is kept free around the picture
 * @returns {Size}
 */
function fitSize(natural, room) {
  if (natural.width <= 0 || natural.height <= 0) return { width: 0, height: 0 };
  const ratio = Math.max(0, Math.min(room.width / natural.width, room.height / natural.height));
  return { width: natural.width * ratio, height: natural.height * ratio };
}

/**
 * Keeps the picture from sliding off the stage: a side that is wider than the stage may move
 * until its edge meets the stage's edge; a side that fits stays centred.
 * @param {View} view
 * @param {Size} fitted
 * @param {Size} stage
 * @returns {View}
 */
function clampView({ scale, x, y }, fitted, stage) {
  const maxX = Math.max(0, (fitted.width * scale - stage.width) / 2);
  const maxY = Math.max(0, (fitted.height * scale - stage.height) / 2);
  // `+ 0` turns the -0 a clamp can give into 0, so a fitted view compares equal to FITTED.
  return { scale, x: clamp(x, -maxX, maxX) + 0, y: clamp(y, -maxY, maxY) + 0 };
}

/**
 * Zooms to `scale` so that the point under the pointer stays where it is.
 * @param {View} view the current view
 * @param {number} scale the new scale
 * @param {{x: number, y: number}} point the pointer less the stage's centre
 * @returns {View} before clamping
 */
function zoomAt(view, scale, point) {
  const ratio = scale / view.scale;
  return {
    scale,
    x: point.x - (point.x - view.x) * ratio,
    y: point.y - (point.y - view.y) * ratio,
  };
}

/**
 * The scale a click zooms to: the picture's own pixels, or twice the fitted size when that is
 * more, never beyond MAX_SCALE.
 * @param {number} naturalWidth
 * @param {number} fittedWidth
 * @returns {number}
 */
function clickScale(naturalWidth, fittedWidth) {
  const own = fittedWidth > 0 ? naturalWidth / fittedWidth : MAX_SCALE;
  return clamp(own, 2, MAX_SCALE);
}

/**
 * The scale after one wheel event: down shrinks, up grows, smoothly, within 1 and MAX_SCALE.
 * @param {number} scale the current scale
 * @param {number} deltaY the wheel's vertical movement
 * @param {number} deltaMode 0 pixels, 1 lines
 * @returns {number}
 */
function wheelScale(scale, deltaY, deltaMode) {
  const pixels = deltaMode === DOM_DELTA_LINE ? deltaY * LINE_PX : deltaY;
  return clamp(scale * Math.exp(-pixels * WHEEL_STEP), 1, MAX_SCALE);
}

/**
 * @param {number} dx
 * @param {number} dy
 * @returns {boolean} whether a press has moved far enough to be a drag
 */
function isDrag(dx, dy) {
  return Math.hypot(dx, dy) >= DRAG_PX;
}

/**
 * The line under the picture: who sent it, when, and where it stands among the chat's images.
 * @param {{mine: boolean, time: string, index: number, count: number}} facts `index` counts from 0
 * @returns {string} such as "Them · 14:05 · 2 of 3"
 */
function infoLine({ mine, time, index, count }) {
  const parts = [mine ? "You" : "Them"];
  if (time) parts.push(time);
  if (count > 1) parts.push(`${index + 1} of ${count}`);
  return parts.join(" \u00b7 ");
}

export {
  MAX_SCALE,
  DRAG_PX,
  WHEEL_STEP,
  LINE_PX,
  FITTED,
  fitSize,
  clampView,
  zoomAt,
  clickScale,
  wheelScale,
  isDrag,
  infoLine,
};
