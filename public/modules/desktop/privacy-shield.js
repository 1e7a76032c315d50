// The privacy shield: while the window is in the background the chat can be covered and blurred,
// so a glance at the screen shows nothing. Coming back does not lower it; the next click or key
// press does, and does nothing else, so that it cannot press anything in the chat by accident.

import { onAppBackground } from "../alerts.js";

/**
 * @param {() => boolean} wanted whether the person asked for the blur (the last saved setting)
 */
function wirePrivacyShield(wanted) {
  const shield = document.getElementById("privacyShield");
  const root = document.documentElement;
  let shielded = false;

  const setShielded = (up) => {
    shielded = up;
    shield.hidden = !up;
    root.classList.toggle("shielded", up);
  };

  onAppBackground(() => {
    if (wanted()) setShielded(true);
  });

  // On the window in the capturing phase, so the event is stopped before the document or any
  // element (a dialog's button, the message box) sees it.
  const reveal = (event) => {
    if (!shielded) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    setShielded(false);
  };
  globalThis.addEventListener("click", reveal, true);
  globalThis.addEventListener("keydown", reveal, true);
}

export { wirePrivacyShield };
