// Where the page runs, as far as the interface cares.

import { appInvoke, inApp, inPhoneApp } from "../platform.js";

/** @returns {boolean} true inside the desktop program (Windows or Linux), not the phone app */
function inDesktopApp() {
  return inApp() && !inPhoneApp();
}

export { inApp, inPhoneApp, inDesktopApp, appInvoke };
