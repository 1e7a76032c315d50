// The update bar under the header: offers an update the shell found, installs it on request and
// says when that failed. The shell offers again at its next check.

import { appInvoke } from "../platform.js";
import { QUESTIONS, UPDATE_DOWNLOADING, UPDATE_FAILED, updateOfferText } from "./wording.js";

/**
 * Defines `window.korvelUpdateAvailable`, asks the shell for an update it found before the page
 * loaded, and wires the bar's two buttons.
 * @param {(question: readonly string[]) => Promise<boolean>} leaveIfBusy asks the question when
 *   a chat would be lost and ends it politely; false when the person declined
 */
function wireUpdateOffer(leaveIfBusy) {
  const bar = document.getElementById("updateBar");
  const text = document.getElementById("updateText");
  const install = document.getElementById("updateInstall");
  const later = document.getElementById("updateLater");
  let installing = false;

  const offer = (update) => {
    const offerText = updateOfferText(update);
    // While an install runs the bar shows only its progress.
    if (offerText === null || installing) return;
    text.textContent = offerText;
    install.hidden = false;
    later.hidden = false;
    bar.hidden = false;
  };

  globalThis.korvelUpdateAvailable = offer;
  appInvoke("get_update").then((update) => {
    if (update != null) offer(update);
  }, () => {
    // No update to offer now; the shell's next check may find one.
  });

  later.addEventListener("click", () => {
    bar.hidden = true;
  });
  install.addEventListener("click", async () => {
    if (installing || !(await leaveIfBusy(QUESTIONS.update))) return;
    installing = true;
    text.textContent = UPDATE_DOWNLOADING;
    install.hidden = true;
    later.hidden = true;
    try {
      // On success the program restarts and this page goes away.
      await appInvoke("install_update");
    } catch {
      text.textContent = UPDATE_FAILED;
      later.hidden = false;
      installing = false;
    }
  });
}

export { wireUpdateOffer };
