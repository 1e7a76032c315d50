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
import { addSystem } from "./ui/list-order.js";
import {
  addMessage,
  clearSeen,
  editMessage,
  markDeleted,
  markDelivered,
  markSeen,
  markSent,
  removeMessage,
  setReactions,
  updateQuotes,
} from "./ui/message-rows.js";
import { setFeatures, wireMenu } from "./ui/message-menu.js";
import { newestInView, wireScroll } from "./ui/scroll.js";
import { showTyping, wireTyping } from "./ui/typing.js";
import { noteIncoming, wireUnread } from "./ui/unread.js";
import {
  clearEdit,
  clearReply,
  setComposerEnabled,
  setRecordingTime,
  setReply,
  showRecording,
  startEdit,
  startReply,
  wireComposer,
} from "./ui/composer.js";
import { addFile, completeFile, setFileProgress, setFileState } from "./ui/file-cards.js";
import { initViewer } from "./viewer.js";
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
  wireScroll();
  wireTyping();
  wireMenu();
  wireUnread();
  wireComposer();
  // The desktop app saves through the download link itself, so no save hook here.
  initViewer();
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
  addMessage,
  editMessage,
  markSent,
  markDelivered,
  markSeen,
  clearSeen,
  newestInView,
  markDeleted,
  removeMessage,
  setReactions,
  updateQuotes,
  showTyping,
  addSystem,
  noteIncoming,
  setFeatures,
  // composer
  setComposerEnabled,
  startReply,
  setReply,
  clearReply,
  startEdit,
  clearEdit,
  showRecording,
  setRecordingTime,
  // file cards
  addFile,
  setFileProgress,
  completeFile,
  setFileState,
  // helpers
  formatBytes,
  objectUrl,
  revoke,
};
