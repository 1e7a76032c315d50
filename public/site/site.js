// What the site pages share: the theme button, the brand mark, and links that reach the server
// wherever the page is shown. Nothing happens on import; each page's entry calls `initSite`.

import { serverOrigin } from "../modules/platform.js";
import { initTheme } from "../modules/theme.js";
import { namedIcon } from "../modules/ui/icons.js";

/** Sets up the header of a site page. */
function initSite() {
  initTheme(document.getElementById("themeToggle"));
  document.querySelector(".site-brand .brand-mark")?.append(namedIcon("lock"));
  pointLinksAtServer(serverOrigin());
}

/**
 * Served by the server, the pages' links are right as written. Carried inside the desktop
 * program, the pages sit on the app's own origin, which holds no chat to start and no /about:
 * there the links lead to the server, and the program opens them in the browser.
 * @param {string} origin the server's origin
 */
function pointLinksAtServer(origin) {
  if (origin === globalThis.location.origin) return;
  for (const link of document.querySelectorAll("a[data-site-path]")) link.href = origin + link.dataset.sitePath;
}

export { initSite };
