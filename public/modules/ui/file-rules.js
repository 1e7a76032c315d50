// The file cards' rules that need no page to decide: the status text of a transfer and how often
// it and the bar may change, whether a finished file shows its content at once or waits behind a
// button, and the texts a card ends with. Kept apart from the elements so that each rule can be
// checked with an injected clock.

import { TransferMeter, timeLeft } from "../transfer.js";
import { formatBytes } from "./bytes.js";

/** The status text changes at most this often; the bar follows every report that moves it. */
const PROGRESS_TEXT_MS = 250;
/** The widest a card's progress bar is drawn, in CSS pixels: no card is wider than 320. */
const BAR_MAX_PX = 320;
/** Speed and time left show only once the transfer has run this long. */
const RATE_AFTER_MS = 1000;

const SEPARATOR = " \u00b7 ";

/**
 * The part of a file record that the progress text works from.
 * @typedef {object} ProgressState
 * @property {boolean} mine true when you are sending the file
 * @property {number} size the file's size in bytes
 * @property {TransferMeter} meter
 * @property {number} startedAt when the card was made, on the monotonic clock, in ms
 * @property {number} textAt when the status text last changed; minus infinity at first
 * @property {number} barStep the device pixel of the widest bar that the drawn bar ends on
 */

/**
 * A fresh progress state for a card made at `now`.
 * @param {boolean} mine
 * @param {number} size
 * @param {number} now monotonic time in ms
 * @returns {ProgressState}
 */
function startProgress(mine, size, now) {
  return { mine, size, meter: new TransferMeter(size, now), startedAt: now, textAt: -Infinity, barStep: 0 };
}

/**
 * Whether a report moves the bar by a device pixel or more, and so is worth writing to it. A file
 * makes a report per chunk, several times the pixels of the widest bar, and every write makes the
 * page draw again: in the desktop program's web view, which draws without a graphics card, those
 * redraws were a real share of the work on each chunk sent (bench/README.md, "Desktop program's
 * native link"). A report that would not move even the widest bar by a pixel is left out; the bar
 * drawn is the same.
 * @param {ProgressState} state `barStep` moves on when the bar is to be written
 * @param {number} fraction of the bytes done, 0 to 1
 * @param {number} pixelRatio device pixels per CSS pixel
 * @returns {boolean}
 */
function barMoves(state, fraction, pixelRatio) {
  const steps = Math.ceil(BAR_MAX_PX * Math.max(1, pixelRatio || 1));
  const step = Math.floor(Math.min(1, Math.max(0, fraction)) * steps);
  if (step === state.barStep) return false;
  state.barStep = step;
  return true;
}

/** "Sending…" or "Receiving…", before the first report. */
function waitingText(mine) {
  return mine ? "Sending\u2026" : "Receiving\u2026";
}

/**
 * Feeds one progress report to the meter and says what the status text becomes.
 * @param {ProgressState} state `textAt` moves on when the text changes
 * @param {number} fraction of the bytes done, 0 to 1
 * @param {number} now monotonic time in ms
 * @returns {string|null} the new text, or null while the last one is too recent to replace
 */
function progressText(state, fraction, now) {
  const { rate, secondsLeft } = state.meter.update(fraction * state.size, now);
  if (now - state.textAt < PROGRESS_TEXT_MS) return null;
  state.textAt = now;
  const parts = [`${state.mine ? "Sending" : "Receiving"} ${Math.floor(fraction * 100)}%`];
  if (now - state.startedAt >= RATE_AFTER_MS && rate > 0) {
    parts.push(`${formatBytes(Math.round(rate))}/s`, timeLeft(secondsLeft));
  }
  return parts.join(SEPARATOR);
}

/**
 * Whether a finished file shows its real content now rather than behind a button. Images and
 * voice messages from the other person wait to be tapped unless the person chose otherwise: a
 * flaw in an image or audio decoder is the classic way in for a file someone sends.
 * @param {{mine: boolean, url: string|null, kind: string, autoLoad: boolean}} facts
 * @returns {boolean}
 */
function showsAtOnce({ mine, url, kind, autoLoad }) {
  return mine || !url || (kind !== "image" && kind !== "audio") || autoLoad;
}

/**
 * The text of the button that stands in for media not loaded yet.
 * @param {"image"|"audio"} kind
 * @param {number} size in bytes
 * @returns {string}
 */
function tapText(kind, size) {
  return kind === "image" ? `Show image (${formatBytes(size)})` : "Load voice message";
}

/**
 * The status text of a transfer that ended without being sent.
 * @param {string} state `cancelled` when you cancelled it; anything else was them
 * @returns {string}
 */
function cancelledText(state) {
  return state === "cancelled" ? "Cancelled" : "Cancelled by them";
}

export {
  barMoves,
  PROGRESS_TEXT_MS,
  RATE_AFTER_MS,
  startProgress,
  waitingText,
  progressText,
  showsAtOnce,
  tapText,
  cancelledText,
};
