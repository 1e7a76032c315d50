// Where the page runs, as far as the interface cares.

import { appInvoke, commandBridge } from "../platform.js";

/** @returns {boolean} true inside one of the apps, which bring the shell's command bridge */
function inApp() {
  return commandBridge() !== null;
}

/** @returns {boolean} true inside the Windows desktop program */
function inWindowsApp() {
  return inApp() && globalThis.__KORVEL_OS__ === "windows";
}

export { inApp, inWindowsApp, appInvoke };
