// The colour theme: the system's scheme, light or dark, chosen with the header's theme button.
// The saved choice is already on the root before the first paint (theme-boot.js); this module
// keeps the button and the root in step with the person's choice from then on.

import { icon } from "./dom.js";

/** In the order the button cycles through them. */
const THEMES = Object.freeze(["system", "light", "dark"]);

const LABELS = Object.freeze({
  system: "Theme: match system",
  light: "Theme: light",
  dark: "Theme: dark",
});

const STORAGE_KEY = "theme";

const ICON_BOX = "0 0 24 24";
// A half-filled circle, a sun and a moon, drawn as filled shapes.
const ICONS = Object.freeze({
  system: [
    "M12 3a9 9 0 1 1 0 18a9 9 0 1 1 0-18ZM12 5a7 7 0 1 0 0 14a7 7 0 1 0 0-14Z",
    // Reaches into the ring so no seam shows where the two meet.
    "M12 4.5a7.5 7.5 0 0 0 0 15Z",
  ],
  light: [
    "M12 8a4 4 0 1 1 0 8a4 4 0 1 1 0-8Z",
    "M11 2.5h2v3h-2ZM11 18.5h2v3h-2ZM2.5 11h3v2h-3ZM18.5 11h3v2h-3Z",
    "M4.58 5.99L5.99 4.58L8.11 6.7L6.7 8.11ZM15.89 17.3L17.3 15.89L19.42 18.01L18.01 19.42Z",
    "M15.89 6.7L18.01 4.58L19.42 5.99L17.3 8.11ZM4.58 18.01L6.7 15.89L8.11 17.3L5.99 19.42Z",
  ],
  dark: ["M10.83 3.08A9 9 0 1 0 20.92 13.17A7.5 7.5 0 0 1 10.83 3.08Z"],
});

/**
 * Applies the saved theme and makes the button move to the next one on each press.
 * @param {HTMLButtonElement} button the header's theme button
 */
function initTheme(button) {
  let choice = savedTheme();
  applyTheme(choice, button);
  button.addEventListener("click", () => {
    choice = nextTheme(choice);
    applyTheme(choice, button);
    storeTheme(choice);
  });
}

/** @returns {string} "light" or "dark" when saved, else "system" (also when storage fails) */
function savedTheme() {
  try {
    const saved = globalThis.localStorage.getItem(STORAGE_KEY);
    if (saved === "light" || saved === "dark") return saved;
  } catch {
    // Unreadable storage: the system's scheme.
  }
  return "system";
}

function storeTheme(choice) {
  try {
    globalThis.localStorage.setItem(STORAGE_KEY, choice);
  } catch {
    // The choice still applies until the page closes.
  }
}

/**
 * @param {string} choice
 * @returns {string} the theme after `choice`: system → light → dark → system
 */
function nextTheme(choice) {
  return THEMES[(THEMES.indexOf(choice) + 1) % THEMES.length];
}

function applyTheme(choice, button) {
  const root = document.documentElement;
  root.classList.toggle("theme-light", choice === "light");
  root.classList.toggle("theme-dark", choice === "dark");
  button.setAttribute("data-theme", choice);
  button.setAttribute("aria-label", LABELS[choice]);
  button.setAttribute("title", LABELS[choice]);
  button.replaceChildren(icon(ICON_BOX, ...ICONS[choice]));
}

export { THEMES, LABELS, initTheme, nextTheme };
