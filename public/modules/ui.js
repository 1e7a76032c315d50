// The chat interface. The controller drives the screen only through the operations exported
// here and hears from it only through the callbacks it hands to `init`. Each area of the screen
// keeps its code in its own file under ui/; this file wires them together and is the module's
// only public surface.

import { decorateButtons } from "./ui/icons.js";
import { setHandlers } from "./ui/handlers.js";
import { closeDialog, closeTopLayer, openDialog, wireLayers } from "./ui/layers.js";
import {
  hideOverlays,
  openChat,
  setChatControls,
  setStatus,
  showEnded,
  showInvite,
  showInvitePending,
  showJoin,
  wireScreen,
} from "./ui/screen.js";
import { setVerification, wireVerification } from "./ui/verify.js";
import { choose, wireChoice } from "./ui/choice.js";
import { openSettings, readReceiptsPreference, setDisappearing, wireSettings } from "./ui/settings.js";
import { wireInfo } from "./ui/info.js";
import { addSystem } from "./ui/list.js";
import { formatBytes } from "./ui/bytes.js";
import { objectUrl, revoke } from "./ui/urls.js";

let initialised = false;

/**
 * Keeps the controller's callbacks and wires every control of the page. Called once, before
 * any other operation.
 * @param {Record<string, Function>} callbacks the 21 callbacks, all required
 */
function init(callbacks) {
  if (initialised) throw new Error("The interface is already set up");
  setHandlers(callbacks);
  initialised = true;
  decorateButtons();
  wireLayers();
  wireScreen();
  wireVerification();
  wireChoice();
  wireSettings();
  wireInfo();
}

export {
  init,
  // chat screen, status and overlays
  setStatus,
  setChatControls,
  showInvitePending,
  showInvite,
  showJoin,
  hideOverlays,
  openChat,
  showEnded,
  closeTopLayer,
  // dialogs
  setVerification,
  choose,
  setDisappearing,
  readReceiptsPreference,
  openSettings,
  openDialog,
  closeDialog,
  // message list
  addSystem,
  // helpers
  formatBytes,
  objectUrl,
  revoke,
};
