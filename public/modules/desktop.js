// What only the desktop program does on the page: the title bar's window buttons, the App group
// of the settings and the first-run welcome bound to the shell's settings, the privacy shield,
// the update offer, quitting on the tray's request, two keyboard shortcuts and the web view's
// own context menu. Also the app question, put before anything that would end a chat, which
// works wherever the page runs.

import { preferences, setNotify } from "./alerts.js";
import { AppSettings } from "./desktop/app-settings.js";
import { wirePrivacyShield } from "./desktop/privacy-shield.js";
import { BACKGROUND_LEGEND, LINUX_LAUNCH_LABEL, QUESTIONS, sharingNoteText, shortcutOf } from "./desktop/wording.js";
import { wireUpdateOffer } from "./desktop/update-offer.js";
import { appInvoke, appOs } from "./platform.js";
import { closeDialog, openDialog } from "./ui.js";

// ---------------------------------------------------------------------------------------------
// The app question

/** @type {((confirmed: boolean) => void)|null} the completion of the question being asked */
let answer = null;
let askReady = false;

/**
 * Answers the open question, if any, and closes its dialog.
 * @param {boolean} value
 */
function settle(value) {
  const resolve = answer;
  answer = null;
  const dialog = document.getElementById("appConfirmDialog");
  if (dialog?.open) closeDialog(dialog);
  resolve?.(value);
}

function prepare(dialog) {
  document.getElementById("appConfirmButton").addEventListener("click", () => settle(true));
  // Any close (Cancel, Esc, the page closing every dialog) declines. A close that arrives after
  // the dialog was opened again for a newer question belongs to the older one, which is already
  // answered, so the newer question stays open.
  dialog.addEventListener("close", () => {
    if (!dialog.open) settle(false);
  });
  askReady = true;
}

/**
 * Asks the person to confirm something that would end the chat. A question still open is
 * answered false first.
 * @param {string} title
 * @param {string} text
 * @param {string} button the confirming (danger) button's text
 * @returns {Promise<boolean>} true only when the person pressed the confirming button
 */
function ask(title, text, button) {
  const dialog = document.getElementById("appConfirmDialog");
  if (!askReady) prepare(dialog);
  settle(false);
  document.getElementById("appConfirmTitle").textContent = title;
  document.getElementById("appConfirmText").textContent = text;
  document.getElementById("appConfirmButton").textContent = button;
  openDialog(dialog);
  return new Promise((resolve) => {
    answer = resolve;
  });
}

// ---------------------------------------------------------------------------------------------
// The desktop program

/**
 * @typedef {object} DesktopCallbacks
 * @property {() => boolean} busy whether a chat is starting or open, so leaving would lose it
 * @property {() => Promise<void>} leave ends the chat politely
 * @property {() => void} newChat starts over on a fresh page
 * @property {() => void} openSettings opens the settings dialog
 */

/** A shell command whose answer nobody waits for; its failure changes nothing on the page. */
function fireAndForget(command, args) {
  appInvoke(command, args).catch(() => {});
}

/** The app toggles, the same four in Settings and in the welcome dialog. */
function appToggles() {
  return /** @type {NodeListOf<HTMLInputElement>} */ (document.querySelectorAll("input[data-app-setting]"));
}

function togglesFor(name) {
  return [...appToggles()].filter((toggle) => toggle.dataset.appSetting === name);
}

function wireWindowButtons() {
  document.getElementById("windowControls").hidden = false;
  for (const button of document.querySelectorAll("[data-window-action]")) {
    button.addEventListener("click", () => fireAndForget("window_action", { action: button.dataset.windowAction }));
  }
}

/** Linux has no content protection, so the page offers none; and there the program starts at log-in. */
function adaptLabelsToLinux() {
  for (const toggle of togglesFor("blockScreenshots")) toggle.closest("label").hidden = true;
  for (const toggle of togglesFor("launchAtStartup")) {
    const label = toggle.nextElementSibling;
    const first = label?.firstChild;
    if (first?.nodeType === Node.TEXT_NODE) first.data = LINUX_LAUNCH_LABEL;
    else label?.prepend(LINUX_LAUNCH_LABEL);
  }
}

function render(settings, os) {
  for (const toggle of appToggles()) toggle.checked = settings.isOn(toggle.dataset.appSetting);
  document.getElementById("sharingNote").textContent = sharingNoteText(os, settings.isOn("blockScreenshots"));
}

function wireToggles(settings, os) {
  for (const toggle of appToggles()) {
    toggle.addEventListener("change", async () => {
      await settings.save({ [toggle.dataset.appSetting]: toggle.checked });
      render(settings, os);
    });
  }
}

function wireWelcome(settings, os) {
  const dialog = document.getElementById("welcomeDialog");
  const notify = document.getElementById("welcomeNotify");
  // Only the person's own close counts as seen: "Get started" or Esc. The page also closes every
  // dialog when a chat ends (a server that can't be reached ends it at once), and a welcome closed
  // that way was never read, so it comes back at the next start.
  let closedByPerson = false;
  document.getElementById("welcomeDone").addEventListener("click", async () => {
    closedByPerson = true;
    document.getElementById("notifyToggle").checked = await setNotify(notify.checked);
    closeDialog(dialog);
  });
  // Esc reaches the dialog (focus is inside it) before the page's own handler closes it.
  dialog.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closedByPerson = true;
  });
  dialog.addEventListener("cancel", () => {
    closedByPerson = true;
  });
  dialog.addEventListener("close", async () => {
    if (!closedByPerson) return;
    closedByPerson = false;
    await settings.save({ welcomed: true });
    render(settings, os);
  });
  if (settings.isOn("welcomed")) return;
  notify.checked = preferences().notify;
  openDialog(dialog);
}

// Where text is typed: the web view's own menu offers cut, copy and paste there.
const TEXT_FIELDS = "textarea, input:not([type=checkbox], [type=radio], [type=button], [type=submit], "
  + "[type=reset], [type=file], [type=image], [type=range], [type=color])";

/** Whether a right-click keeps the web view's own menu: for editing, or to copy a selection. */
function keepsOwnMenu(event) {
  if (event.defaultPrevented) return true;
  const target = event.target instanceof Element ? event.target : null;
  if (target?.closest(TEXT_FIELDS)) return true;
  return String(globalThis.getSelection?.() ?? "") !== "";
}

/**
 * Starts the page side of the desktop program. Called once by the controller at start-up.
 * @param {DesktopCallbacks} callbacks
 * @returns {Promise<void>} completes once every step has run; without the shell's settings it
 *   stops after the labels
 */
async function initDesktop({ busy, leave, newChat, openSettings }) {
  const os = appOs();
  wireWindowButtons();
  document.getElementById("appSettings").hidden = false;
  document.getElementById("backgroundLegend").textContent = BACKGROUND_LEGEND;
  if (os === "linux") adaptLabelsToLinux();

  const settings = new AppSettings(appInvoke);
  try {
    await settings.load();
  } catch {
    // Without the settings nothing else is set up; the shell then quits without asking.
    return;
  }
  render(settings, os);
  wireToggles(settings, os);
  wireWelcome(settings, os);

  /** Asks `question` when a chat would be lost, then ends it politely; false when declined. */
  const leaveIfBusy = async ([title, text, button]) => {
    if (!busy()) return true;
    if (!(await ask(title, text, button))) return false;
    try {
      await leave();
    } catch {
      // The person chose to go on; the chat ends with the page either way.
    }
    return true;
  };

  wirePrivacyShield(() => settings.isOn("privacyBlur"));
  wireUpdateOffer(leaveIfBusy);

  document.addEventListener("contextmenu", (event) => {
    if (!keepsOwnMenu(event)) event.preventDefault();
  });

  globalThis.korvelRequestQuit = async () => {
    if (await leaveIfBusy(QUESTIONS.quit)) fireAndForget("quit_app");
  };
  globalThis.korvelOpenSettings = openSettings;

  document.addEventListener("keydown", async (event) => {
    const shortcut = shortcutOf(event);
    if (shortcut === null) return;
    event.preventDefault();
    if (shortcut === "settings") openSettings();
    else if (await leaveIfBusy(QUESTIONS.newChat)) newChat();
  });
}

export { ask, initDesktop };
