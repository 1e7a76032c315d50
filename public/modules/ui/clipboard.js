// The one copy routine of the page (the invite link and a message's text). In the desktop
// program the shell copies, which keeps the text out of clipboard history (on Windows also out of
// the cloud clipboard; on Linux it is marked as a secret, which clipboard managers leave out of
// their history); if it fails the copy fails, and the web clipboard is deliberately not tried,
// since that would put the text exactly where the shell was keeping it out of.

import { appInvoke, inDesktopApp } from "./env.js";

/**
 * @param {string} text
 * @returns {Promise<boolean>} whether the text is on the clipboard
 */
async function copyText(text) {
  try {
    if (inDesktopApp()) {
      await appInvoke("copy_text", { text });
    } else {
      await navigator.clipboard.writeText(text);
    }
    return true;
  } catch {
    return false;
  }
}

export { copyText };
