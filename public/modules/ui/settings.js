// The settings dialog: disappearing messages for this chat, the background alerts of this
// device, and the two privacy preferences.

import { notificationsBlocked, preferences, preview, setNotify, setSound, setTone, tone } from "../alerts.js";
import { element, show } from "./elements.js";
import { raise } from "./handlers.js";
import { closeAllDialogs, openDialog } from "./layers.js";
import {
  autoLoadMediaPreference,
  readReceiptsPreference,
  setAutoLoadMediaPreference,
  setReadReceiptsPreference,
} from "./prefs.js";

// The chat's current setting as the controller last reported it; the radios always show this.
let disappearing = 0;

function disappearRadios() {
  return element("disappearGroup").querySelectorAll('input[name="disappear"]');
}

/**
 * Checks the choice for `seconds`; none when no choice has that value.
 * @param {number} seconds
 */
function setDisappearing(seconds) {
  disappearing = seconds;
  for (const radio of disappearRadios()) radio.checked = Number(radio.value) === seconds;
}

/** Closes every dialog, then opens Settings. */
function openSettings() {
  closeAllDialogs();
  openDialog(element("settingsDialog"));
}

function showNotificationState(on) {
  element("notifyToggle").checked = on;
  show(element("notifyNote"), notificationsBlocked());
}

function wireAlerts() {
  const sound = element("soundToggle");
  const toneList = element("toneSelect");
  const notify = element("notifyToggle");
  sound.checked = preferences().sound;
  toneList.value = tone();
  showNotificationState(preferences().notify);

  sound.addEventListener("change", () => setSound(sound.checked));
  toneList.addEventListener("change", () => {
    setTone(toneList.value);
    preview();
  });
  notify.addEventListener("change", async () => {
    showNotificationState(await setNotify(notify.checked));
  });
}

function wirePrivacy() {
  const receipts = element("readReceiptsToggle");
  const autoLoad = element("autoLoadMediaToggle");
  receipts.checked = readReceiptsPreference();
  autoLoad.checked = autoLoadMediaPreference();
  receipts.addEventListener("change", () => {
    setReadReceiptsPreference(receipts.checked);
    raise("onReadReceipts", receipts.checked);
  });
  autoLoad.addEventListener("change", () => setAutoLoadMediaPreference(autoLoad.checked));
}

function wireDisappearing() {
  for (const radio of disappearRadios()) {
    radio.addEventListener("change", () => {
      const seconds = Number(radio.value);
      // The radios follow the chat's setting, which the controller reports back.
      setDisappearing(disappearing);
      raise("onDisappear", seconds);
    });
  }
}

function wireSettings() {
  element("settingsButton").addEventListener("click", () => openDialog(element("settingsDialog")));
  wireDisappearing();
  wireAlerts();
  wirePrivacy();
}

export { setDisappearing, openSettings, readReceiptsPreference, wireSettings };
