// Files staged for sending, from the chooser, a paste or a drop anywhere on the page, shown as a
// row of chips above the message box. Images get a preview; a file too large to send is turned
// away with a line in the conversation instead.

import { el } from "../dom.js";
import { MAX_FILE_SIZE } from "../config.js";
import { formatBytes } from "./bytes.js";
import { element, show } from "./elements.js";
import { namedIcon } from "./icons.js";
import { addSystem } from "./list-order.js";
import { tooLargeText } from "../transfer.js";
import { objectUrl, revoke } from "./urls.js";

/** @typedef {{file: File, url: string|null}} Staged */

/** @type {Staged[]} in the order they were added */
let staged = [];
/** Nesting of drag-enter and drag-leave events carrying files. */
let dragDepth = 0;
/** @type {() => boolean} */
let composerEnabled = () => false;

function chip(item) {
  const name = item.file.name || "file";
  const preview = item.url
    ? el("img", { className: "chip-preview", src: item.url, alt: "" })
    : el("span", { className: "chip-preview chip-file" }, [namedIcon("file")]);
  return el("div", { className: "attachment-chip" }, [
    preview,
    el("span", { className: "chip-text" }, [
      el("span", { className: "chip-name", title: name }, [name]),
      el("span", { className: "chip-size" }, [formatBytes(item.file.size)]),
    ]),
    el("button", {
      type: "button",
      className: "icon-button small-icon-button chip-remove",
      ariaLabel: `Remove ${name}`,
      title: `Remove ${name}`,
      onclick: () => unstage(item),
    }, ["\u2715"]),
  ]);
}

function redraw() {
  element("attachmentList").replaceChildren(...staged.map(chip));
  show(element("attachments"), staged.length > 0);
  show(element("originalRow"), staged.some((item) => item.url !== null));
  show(element("fileDetailsNote"), staged.some((item) => item.url === null));
}

function unstage(item) {
  staged = staged.filter((other) => other !== item);
  if (item.url) revoke(item.url);
  redraw();
  element("messageInput").focus();
}

/**
 * Stages files in order; a file too large to send gets a line in the conversation instead.
 * @param {Iterable<File>} files
 */
function stageFiles(files) {
  for (const file of files) {
    if (file.size > MAX_FILE_SIZE) {
      addSystem(tooLargeText(file.name, formatBytes));
      continue;
    }
    staged.push({ file, url: file.type.startsWith("image/") ? objectUrl(file) : null });
  }
  redraw();
  element("messageInput").focus();
}

/** @returns {boolean} */
function hasStaged() {
  return staged.length > 0;
}

/**
 * Takes the staged files for sending and clears the tray: previews revoked, the original-files
 * box unchecked.
 * @returns {{files: File[], original: boolean}}
 */
function takeStaged() {
  const files = staged.map((item) => item.file);
  const original = element("originalToggle").checked;
  discardStaged();
  return { files, original };
}

/** Drops everything staged. */
function discardStaged() {
  for (const item of staged) {
    if (item.url) revoke(item.url);
  }
  staged = [];
  element("originalToggle").checked = false;
  redraw();
}

function carriesFiles(event) {
  return Array.from(event.dataTransfer?.types ?? []).includes("Files");
}

function showDropOverlay(visible) {
  show(element("dropOverlay"), visible);
}

function wireDragAndDrop() {
  globalThis.addEventListener("dragenter", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    dragDepth += 1;
    showDropOverlay(composerEnabled());
  });
  globalThis.addEventListener("dragover", (event) => {
    if (carriesFiles(event)) event.preventDefault();
  });
  globalThis.addEventListener("dragleave", (event) => {
    if (!carriesFiles(event)) return;
    dragDepth = Math.max(0, dragDepth - 1);
    if (dragDepth === 0) showDropOverlay(false);
  });
  // Files dropped anywhere never make the page navigate away, even while nothing can be sent.
  globalThis.addEventListener("drop", (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    dragDepth = 0;
    showDropOverlay(false);
    if (composerEnabled()) stageFiles(event.dataTransfer.files);
  });
}

/**
 * @param {() => boolean} isEnabled whether the composer takes input now
 */
function wireAttachments(isEnabled) {
  composerEnabled = isEnabled;
  const chooser = element("fileInput");
  element("attachButton").addEventListener("click", () => chooser.click());
  chooser.addEventListener("change", () => {
    const files = Array.from(chooser.files ?? []);
    // Reset, so that the same file can be chosen again.
    chooser.value = "";
    if (composerEnabled()) stageFiles(files);
  });
  document.addEventListener("paste", (event) => {
    const files = Array.from(event.clipboardData?.files ?? []);
    if (!composerEnabled() || files.length === 0) return;
    event.preventDefault();
    stageFiles(files);
  });
  wireDragAndDrop();
}

export { stageFiles, hasStaged, takeStaged, discardStaged, wireAttachments };
