// Where the page runs, as far as the interface cares.

import { appInvoke, appOs, inApp, inPhoneApp } from "../platform.js";

/** @returns {boolean} true inside the Windows desktop program */
function inWindowsApp() {
  return appOs() === "windows";
}

export { inApp, inPhoneApp, inWindowsApp, appInvoke };
