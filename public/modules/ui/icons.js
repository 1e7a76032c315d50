// The interface's icons as path data, drawn with `icon` so that no markup is ever parsed. Line
// icons use a 24 × 24 box and are stroked (class `line-icon`); the window buttons use a 10 × 10
// box with thin strokes, like the system's own (class `window-icon`).

import { icon } from "../dom.js";
import { element } from "./elements.js";

const LINE = "0 0 24 24";
const WINDOW = "0 0 10 10";
const CIRCLE = "M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18z";

/** Icon name → view box and path data. */
const ICONS = Object.freeze({
  phone: [LINE, "M5.5 3.5h3l1.8 4.6-2.3 1.4a11.5 11.5 0 0 0 6.5 6.5l1.4-2.3 4.6 1.8v3a2 2 0 0 1-2 2A16.5 16.5 0 0 1 3.5 5.5a2 2 0 0 1 2-2z"],
  video: [LINE, "M3 7.5a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z", "M16 10.5l5-3v9l-5-3"],
  videoOff: [LINE, "M3 7.5a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z", "M16 10.5l5-3v9l-5-3", "M2 2l20 20"],
  settings: [LINE, "M4 7h9", "M17 7h3", "M4 17h3", "M11 17h9", "M15 5v4", "M9 15v4"],
  info: [LINE, CIRCLE, "M12 11v5.5", "M12 7.6v.2"],
  minimize: [WINDOW, "M0 5.5h10"],
  maximize: [WINDOW, "M.5.5h9v9h-9z"],
  restore: [WINDOW, "M.5 2.5h7v7h-7z", "M2.5 2.5V.5h7v7h-2"],
  close: [WINDOW, "M.5.5l9 9", "M9.5.5l-9 9"],
  attach: [LINE, "M20.5 11.5l-8.3 8.3a5 5 0 0 1-7.1-7.1l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4l7.8-7.8"],
  emoji: [LINE, CIRCLE, "M8.5 14.5a4.2 4.2 0 0 0 7 0", "M9 9.5v.5", "M15 9.5v.5"],
  mic: [LINE, "M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3z", "M5.5 11a6.5 6.5 0 0 0 13 0", "M12 17.5V21"],
  micOff: [LINE, "M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3z", "M5.5 11a6.5 6.5 0 0 0 13 0", "M12 17.5V21", "M3 3l18 18"],
  screen: [LINE, "M3 5h18v11H3z", "M8 20h8", "M12 16v4", "M12 13V8", "M9.5 10.5L12 8l2.5 2.5"],
  hangUp: [LINE, "M2.5 14.2c5.2-4.6 13.8-4.6 19 0l-1.9 2.9-3.8-1.3v-2.5a11 11 0 0 0-7.6 0v2.5l-3.8 1.3z"],
  eye: [LINE, "M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z", "M12 9a3 3 0 1 0 0 6a3 3 0 1 0 0-6z"],
  file: [LINE, "M14 3H6.5a1.5 1.5 0 0 0-1.5 1.5v15A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V8z", "M14 3v5h5"],
  lock: [LINE, "M5.5 11h13v10h-13z", "M8.5 11V7.5a3.5 3.5 0 0 1 7 0V11"],
  download: [LINE, "M12 4v11", "M7 10.5l5 5 5-5", "M5 20h14"],
  dismiss: [LINE, "M6 6l12 12", "M18 6L6 18"],
  previous: [LINE, "M15 18l-6-6 6-6"],
  next: [LINE, "M9 6l6 6-6 6"],
});

/**
 * Builds a named icon.
 * @param {keyof typeof ICONS} name
 * @param {string} [className] added to the icon's own class
 * @returns {SVGSVGElement}
 */
function namedIcon(name, className = "") {
  const [viewBox, ...paths] = ICONS[name];
  const svg = icon(viewBox, ...paths);
  svg.classList.add(viewBox === WINDOW ? "window-icon" : "line-icon");
  if (className) svg.classList.add(...className.split(" "));
  return svg;
}

// Element id → the icons it shows. Where a button has several, the style sheet shows the one
// that matches its state (pressed, maximized). The theme button draws its own (theme.js).
const BUTTON_ICONS = Object.freeze({
  voiceCallButton: [["phone"]],
  videoCallButton: [["video"]],
  settingsButton: [["settings"]],
  infoButton: [["info"]],
  attachButton: [["attach"]],
  emojiButton: [["emoji"]],
  micButton: [["mic"]],
  muteButton: [["mic", "unpressed-icon"], ["micOff", "pressed-icon"]],
  cameraButton: [["video", "unpressed-icon"], ["videoOff", "pressed-icon"]],
  shareButton: [["screen"]],
  hangUpButton: [["hangUp"]],
  privacyShield: [["eye", "privacy-icon"]],
  viewerDownload: [["download"]],
  viewerPrev: [["previous"]],
  viewerNext: [["next"]],
});

/** Puts the icons into the page's fixed buttons, ahead of any text they hold. */
function decorateButtons() {
  for (const [id, icons] of Object.entries(BUTTON_ICONS)) {
    element(id).prepend(...icons.map(([name, className]) => namedIcon(name, className)));
  }
  for (const button of document.querySelectorAll("[data-window-action]")) {
    const action = button.dataset.windowAction;
    if (action === "minimize") button.append(namedIcon("minimize"));
    if (action === "close") button.append(namedIcon("close"));
    if (action === "toggle-maximize") {
      button.append(namedIcon("maximize", "maximize-icon"), namedIcon("restore", "restore-icon"));
    }
  }
  document.querySelector(".viewer-close")?.append(namedIcon("dismiss"));
  document.querySelector(".call-avatar")?.append(namedIcon("phone"));
  document.querySelector(".brand-mark")?.append(namedIcon("lock"));
}

export { ICONS, namedIcon, decorateButtons };
