// The texts the desktop program's page side puts on screen, and the small rules that choose
// between them. Pure: nothing here touches the page.

const BACKGROUND_LEGEND = "When the window is in the background";

/** Replaces "Start with Windows" on Linux; the small note after it stays. */
const LINUX_LAUNCH_LABEL = "Start when you log in ";

const SHARING = "You're sharing your screen";
const SHARING_HIDDEN = "You're sharing your screen \u00b7 Korvel itself stays hidden from it";

const UPDATE_DOWNLOADING = "Downloading the update\u2026";
const UPDATE_FAILED = "The update couldn\u2019t be installed. It will be offered again later.";
/** The bar's ✕ while the update downloads (it stops the download), and at any other time. */
const UPDATE_CANCEL_LABEL = "Cancel the update";
const UPDATE_LATER_LABEL = "Remind me later";

/** The app questions: title, text and the confirming button. */
const QUESTIONS = Object.freeze({
  quit: Object.freeze([
    "End this chat and quit?",
    "The chat ends for both of you and its messages are cleared.",
    "End chat and quit",
  ]),
  newChat: Object.freeze([
    "Start a new chat?",
    "This chat ends for both of you and its messages are cleared.",
    "End chat and start new",
  ]),
  update: Object.freeze([
    "Update now?",
    "The app restarts to update, which ends this chat for both of you.",
    "End chat and update",
  ]),
});

/**
 * The screen-sharing note. Only Windows can keep the window out of a capture; elsewhere the
 * setting does nothing, so the note never claims it.
 * @param {string|null} os the app's system name
 * @param {boolean} blockScreenshots
 * @returns {string}
 */
function sharingNoteText(os, blockScreenshots) {
  return blockScreenshots && os !== "linux" ? SHARING_HIDDEN : SHARING;
}

/**
 * The update bar's text for an offer from the shell.
 * @param {unknown} update what the shell handed over
 * @returns {string|null} null when it names no version, so nothing is offered
 */
function updateOfferText(update) {
  const version = typeof update === "object" && update !== null ? update.version : undefined;
  if (typeof version !== "string" || version.trim() === "") return null;
  return `Version ${version} of Korvel is ready.`;
}

/**
 * The desktop program's keyboard shortcuts: Ctrl with the comma or the N key, and no other
 * modifier.
 * @param {{key: string, ctrlKey: boolean, altKey: boolean, shiftKey: boolean, metaKey: boolean}} event
 * @returns {"settings"|"new-chat"|null}
 */
function shortcutOf(event) {
  if (!event.ctrlKey || event.altKey || event.shiftKey || event.metaKey) return null;
  if (event.key === ",") return "settings";
  if (event.key === "n" || event.key === "N") return "new-chat";
  return null;
}

export {
  BACKGROUND_LEGEND,
  LINUX_LAUNCH_LABEL,
  UPDATE_DOWNLOADING,
  UPDATE_FAILED,
  UPDATE_CANCEL_LABEL,
  UPDATE_LATER_LABEL,
  QUESTIONS,
  sharingNoteText,
  updateOfferText,
  shortcutOf,
};
