// The update bar under the header: offers an update the shell found, installs it on request, lets
// the person stop its download, and says when the install failed. The shell offers again at its
// next check.

import { noop } from "../callbacks.js";
import { appInvoke } from "../platform.js";
import {
  QUESTIONS,
  UPDATE_CANCEL_LABEL,
  UPDATE_DOWNLOADING,
  UPDATE_FAILED,
  UPDATE_LATER_LABEL,
  updateOfferText,
} from "./wording.js";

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
  let cancelled = false;

  /** The ✕ dismisses the bar, or while the update downloads stops it. */
  const labelLater = (label) => {
    later.ariaLabel = label;
    later.title = label;
  };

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
    if (installing) {
      // The shell stops the download; the install under way then fails, and the bar goes.
      cancelled = true;
      appInvoke("cancel_update").catch(noop);
      return;
    }
    bar.hidden = true;
  });
  install.addEventListener("click", async () => {
    if (installing || !(await leaveIfBusy(QUESTIONS.update))) return;
    installing = true;
    cancelled = false;
    text.textContent = UPDATE_DOWNLOADING;
    install.hidden = true;
    labelLater(UPDATE_CANCEL_LABEL);
    try {
      // On success the program restarts and this page goes away.
      await appInvoke("install_update");
    } catch {
      text.textContent = UPDATE_FAILED;
      installing = false;
      labelLater(UPDATE_LATER_LABEL);
      if (cancelled) bar.hidden = true;
    }
  });
}

export { wireUpdateOffer };
