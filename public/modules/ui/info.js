// The "How it works" dialog. Inside the apps the site pages live on the configured server and
// open in the browser, and the app does not offer itself as a download.

import { serverOrigin } from "../platform.js";
import { element } from "./elements.js";
import { inApp } from "./env.js";
import { openDialog } from "./layers.js";

function wireInfo() {
  element("infoButton").addEventListener("click", () => openDialog(element("infoDialog")));
  if (!inApp()) return;
  element("aboutLink").href = `${serverOrigin()}/about`;
  element("downloadLink").remove();
  document.querySelector("#infoDialog .info-separator")?.remove();
}

export { wireInfo };
