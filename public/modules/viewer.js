// The full-window image viewer. A thumbnail in the chat opens its picture as large as the window
// allows, with its name and size above and who sent it below; a click zooms in on that spot and
// a second click fits it again; while zoomed, dragging moves it and the wheel zooms; the arrow
// keys and two side buttons step through the chat's other images.
//
// It only ever shows the page's own object URLs: a thumbnail whose address is not in the URL
// registry is never registered, so nothing the other person names can be loaded from here.

import { element, show } from "./ui/elements.js";
import { closeDialog, openDialog } from "./ui/layers.js";
import { blobFor } from "./ui/urls.js";
import { FITTED, clampView, clickScale, fitSize, infoLine, isDrag, wheelScale, zoomAt } from "./viewer/view.js";

/**
 * @typedef {{url: string, name: string, size: string}} ImageInfo `size` already formatted
 * @typedef {import("./viewer/view.js").View} View
 */

/** @type {Map<HTMLElement, ImageInfo>} each thumbnail in the chat and what it opens */
const images = new Map();
/** @type {HTMLElement|null} the thumbnail being shown */
let current = null;
/** @type {HTMLElement|null} the thumbnail the viewer was opened from; focus goes back to it */
let opener = null;
/** @type {View} */
let view = FITTED;
/** @type {{id: number, startX: number, startY: number, x: number, y: number, moved: boolean}|null} */
let press = null;
/** The shown picture's size when fitted; nothing until it has loaded. */
let fitted = { width: 0, height: 0 };
let loaded = false;
/** @type {((url: string, name: string) => void)|null} replaces the download link's own saving */
let save = null;
let wired = false;

const dialog = () => element("viewer");
const stage = () => element("viewerStage");
const picture = () => element("viewerImage");
const closeButton = () => dialog().querySelector(".viewer-close");

/** @returns {HTMLElement[]} the registered thumbnails in the chat, oldest first */
function chatImages() {
  return [...element("messages").querySelectorAll(".image-button")].filter((button) => images.has(button));
}

/** The stage less the room its padding keeps free around the picture. */
function room() {
  const box = stage();
  const style = getComputedStyle(box);
  return {
    width: box.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
    height: box.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom),
  };
}

/**
 * Every change of zoom or offset goes through here, so the picture never slides off the stage.
 * @param {View} next
 */
function setView(next) {
  const box = stage();
  view = clampView(next, fitted, { width: box.clientWidth, height: box.clientHeight });
  const image = picture();
  if (view.scale === 1) image.style.removeProperty("transform");
  else image.style.transform = `translate(${view.x}px, ${view.y}px) scale(${view.scale})`;
  image.classList.toggle("zoomed", view.scale > 1);
}

/** Sizes the picture to fit the stage and applies the current view to it again. */
function fit() {
  const image = picture();
  fitted = loaded ? fitSize({ width: image.naturalWidth, height: image.naturalHeight }, room()) : { width: 0, height: 0 };
  image.style.width = `${fitted.width}px`;
  image.style.height = `${fitted.height}px`;
  setView(view);
}

/** The pointer's position relative to the stage's centre. */
function fromCentre(event) {
  const box = stage().getBoundingClientRect();
  return { x: event.clientX - (box.left + box.width / 2), y: event.clientY - (box.top + box.height / 2) };
}

/** The info line and the side buttons for where the current image stands in the chat. */
function showPosition() {
  if (!current) return;
  const list = chatImages();
  const index = list.indexOf(current);
  const row = current.closest(".msg-row");
  element("viewerInfo").textContent = infoLine({
    mine: row?.classList.contains("me") ?? false,
    time: row?.querySelector(".msg-meta time")?.textContent ?? "",
    index,
    count: list.length,
  });
  const several = list.length >= 2;
  show(element("viewerPrev"), several);
  show(element("viewerNext"), several);
  element("viewerPrev").disabled = index <= 0;
  element("viewerNext").disabled = index === -1 || index >= list.length - 1;
}

/**
 * Makes a thumbnail the current image.
 * @param {HTMLElement} button
 */
function showImage(button) {
  const info = images.get(button);
  current = button;
  loaded = false;
  press = null;
  view = FITTED;
  const image = picture();
  image.classList.remove("dragging");
  image.alt = info.name;
  image.src = info.url;
  fit();
  const download = element("viewerDownload");
  download.href = info.url;
  download.download = info.name;
  element("viewerName").textContent = info.name;
  element("viewerSize").textContent = info.size;
  showPosition();
}

/**
 * Opens the viewer on a thumbnail, from a press on it.
 * @param {HTMLElement} button
 */
function openFrom(button) {
  const info = images.get(button);
  // The address must still be one this page made and has not let go of.
  if (!info || !blobFor(info.url)) return;
  opener = button;
  showImage(button);
  if (dialog().open) return;
  openDialog(dialog());
  closeButton().focus();
}

/** Shows the image before (-1) or after (+1) the current one; at either end nothing happens. */
function step(direction) {
  if (!current) return;
  const list = chatImages();
  const index = list.indexOf(current);
  const next = list[index + direction];
  if (index === -1 || !next) return;
  showImage(next);
  // A side button that just became disabled loses the focus; keep it inside the viewer.
  const focused = document.activeElement;
  if (!dialog().contains(focused) || focused.disabled) closeButton().focus();
}

/** Lets go of the picture and the download link. */
function letGo() {
  const image = picture();
  image.removeAttribute("src");
  image.alt = "";
  image.style.removeProperty("width");
  image.style.removeProperty("height");
  const download = element("viewerDownload");
  download.removeAttribute("href");
  download.removeAttribute("download");
}

/** After the dialog closed, however it was closed. */
function closed() {
  // Opened again before this event arrived: that opening stands.
  if (dialog().open) return;
  current = null;
  endPress();
  loaded = false;
  view = FITTED;
  setView(FITTED);
  letGo();
  const back = opener;
  opener = null;
  if (back?.isConnected) back.focus({ preventScroll: true });
}

function endPress() {
  press = null;
  picture().classList.remove("dragging");
}

function onPointerDown(event) {
  if (event.button !== 0) return;
  event.preventDefault();
  picture().setPointerCapture(event.pointerId);
  press = { id: event.pointerId, startX: event.clientX, startY: event.clientY, x: view.x, y: view.y, moved: false };
}

function onPointerMove(event) {
  if (press?.id !== event.pointerId) return;
  const dx = event.clientX - press.startX;
  const dy = event.clientY - press.startY;
  if (!press.moved && !isDrag(dx, dy)) return;
  press.moved = true;
  if (view.scale === 1) return;
  picture().classList.add("dragging");
  setView({ scale: view.scale, x: press.x + dx, y: press.y + dy });
}

function onPointerUp(event) {
  if (press?.id !== event.pointerId) return;
  const { moved } = press;
  endPress();
  if (moved || !loaded) return;
  if (view.scale > 1) setView(FITTED);
  else setView(zoomAt(view, clickScale(picture().naturalWidth, fitted.width), fromCentre(event)));
}

function onPointerCancel(event) {
  if (press?.id === event.pointerId) endPress();
}

function onWheel(event) {
  // The page behind never scrolls from here.
  event.preventDefault();
  if (!loaded) return;
  const scale = wheelScale(view.scale, event.deltaY, event.deltaMode);
  if (scale === 1) setView(FITTED);
  else if (scale !== view.scale) setView(zoomAt(view, scale, fromCentre(event)));
}

function onKeyDown(event) {
  if (!dialog().open || (event.key !== "ArrowLeft" && event.key !== "ArrowRight")) return;
  event.preventDefault();
  step(event.key === "ArrowLeft" ? -1 : 1);
}

/** A click on the dark area around the picture closes the viewer; one on the picture does not. */
function onDialogClick(event) {
  if (event.target === dialog() || event.target === stage()) closeDialog(dialog());
}

function onDownload(event) {
  if (!save || !current) return;
  event.preventDefault();
  const { url, name } = images.get(current);
  save(url, name);
}

function onLoad() {
  if (!current) return;
  loaded = picture().naturalWidth > 0;
  fit();
}

/**
 * Wires the viewer once.
 * @param {{save?: (url: string, name: string) => void}} [options] `save` replaces the download
 *   link's own saving (the phone app saves through the phone)
 */
function initViewer({ save: saveHook } = {}) {
  save = saveHook ?? null;
  if (wired) return;
  wired = true;
  const image = picture();
  image.addEventListener("pointerdown", onPointerDown);
  image.addEventListener("pointermove", onPointerMove);
  image.addEventListener("pointerup", onPointerUp);
  image.addEventListener("pointercancel", onPointerCancel);
  image.addEventListener("dragstart", (event) => event.preventDefault());
  image.addEventListener("load", onLoad);
  stage().addEventListener("wheel", onWheel, { passive: false });
  dialog().addEventListener("click", onDialogClick);
  dialog().addEventListener("close", closed);
  document.addEventListener("keydown", onKeyDown);
  element("viewerPrev").addEventListener("click", () => step(-1));
  element("viewerNext").addEventListener("click", () => step(1));
  element("viewerDownload").addEventListener("click", onDownload);
  window.addEventListener("resize", () => {
    if (current) fit();
  });
}

/**
 * Registers a thumbnail: pressing it opens the viewer on its picture. A thumbnail whose address
 * is not one of this page's object URLs is left as it is.
 * @param {HTMLElement} button
 * @param {ImageInfo} info
 */
function addImage(button, { url, name, size }) {
  if (!blobFor(url)) return;
  images.set(button, { url, name, size });
  button.addEventListener("click", () => openFrom(button));
  // A picture that arrives while the viewer is open joins the steps. Its card registers it before
  // putting it into the list, which happens in the same task: count once it is there.
  if (current) queueMicrotask(showPosition);
}

/**
 * Forgets the thumbnails of these URLs (their message was deleted or vanished) and closes the
 * viewer if it shows one of them.
 * @param {Iterable<string>} urls
 */
function forgetImages(urls) {
  const gone = new Set(urls);
  if (gone.size === 0) return;
  const shown = current ? images.get(current)?.url : null;
  for (const [button, info] of images) {
    if (gone.has(info.url)) images.delete(button);
  }
  if (shown && gone.has(shown)) closeDialog(dialog());
  else showPosition();
}

/** Closes the viewer and forgets every thumbnail; the conversation was cleared. */
function resetViewer() {
  closeDialog(dialog());
  images.clear();
  current = null;
  opener = null;
  endPress();
  view = FITTED;
  setView(FITTED);
  letGo();
  for (const id of ["viewerName", "viewerSize", "viewerInfo"]) element(id).textContent = "";
}

export { initViewer, addImage, forgetImages, resetViewer };
