// The other person's typing indicator: a few pairs of hex digits that keep changing, as if a
// cipher were at work. The digits are decoration and carry no meaning.

import { el } from "../dom.js";
import { element, show } from "./elements.js";
import { refreshTypingNeighbour } from "./list-neighbours.js";

const HEX = "0123456789abcdef";
const CIPHER_PAIRS = 3;
const CIPHER_STEP_MS = 85;
// Two classes with the same flash, used in turn: switching between them restarts the flash
// without forcing a layout.
const FLASHES = Object.freeze(["flash-a", "flash-b"]);

/** @type {ReturnType<typeof setInterval>|null} */
let cipherTimer = null;

function randomPair() {
  const digit = () => HEX[Math.floor(Math.random() * HEX.length)];
  return digit() + digit();
}

function reducedMotion() {
  return globalThis.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;
}

function fillCipher() {
  const parts = [];
  for (let i = 0; i < CIPHER_PAIRS; i++) {
    if (i > 0) parts.push(el("span", { className: "cipher-dot" }, ["\u00b7"]));
    parts.push(el("span", { className: "cipher-pair" }, [randomPair()]));
  }
  element("typingCipher").replaceChildren(...parts);
}

function step() {
  const pairs = element("typingCipher").getElementsByClassName("cipher-pair");
  const pair = pairs[Math.floor(Math.random() * pairs.length)];
  if (!pair) return;
  pair.textContent = randomPair();
  const next = pair.classList.contains(FLASHES[0]) ? FLASHES[1] : FLASHES[0];
  pair.classList.remove(...FLASHES);
  pair.classList.add(next);
}

function stopCipher() {
  clearInterval(cipherTimer);
  cipherTimer = null;
}

/**
 * Shows or hides the indicator. A call that changes nothing does nothing, so repeated typing
 * signals do not restart it.
 * @param {boolean} typing
 */
function showTyping(typing) {
  const indicator = element("typingIndicator");
  if (indicator.hidden === !typing) return;
  show(indicator, typing);
  refreshTypingNeighbour();
  if (!typing) {
    stopCipher();
    return;
  }
  fillCipher();
  if (!reducedMotion()) cipherTimer = setInterval(step, CIPHER_STEP_MS);
}

function wireTyping() {
  element("typingCipher").setAttribute("aria-hidden", "true");
}

export { showTyping, wireTyping };
