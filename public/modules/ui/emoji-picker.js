// The emoji picker above the message box: a tab for the emoji used lately and one per category.
// Recent emoji are kept in local storage, newest first; the picker stays open while the person
// picks, so several can go in a row.

import { noop } from "../callbacks.js";
import { el } from "../dom.js";
import { CATEGORIES, isPickerEmoji } from "../emoji.js";
import { element, show } from "./elements.js";
import { closePopup, isPopupOpen } from "./layers.js";
import { pickerPosition } from "./message-rules.js";

const RECENT_EMOJI = 16;
const STORAGE_KEY = "recentEmoji";
const RECENT_TAB = Object.freeze({ name: "Recent", icon: "\u{1F558}" });
const EMPTY_RECENT = "Emoji you use show up here.";

/** The tab shown when the picker opens: its name, "Recent" or a category's. */
let currentTab = CATEGORIES[0].name;
/** @type {(emoji: string) => void} */
let insert = noop;

function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;  // reading localStorage itself throws where storage is switched off
  }
}

/**
 * The recent emoji, newest first: only the picker's own, at most 16. Anything unreadable gives
 * an empty list.
 * @param {Storage|null} [storage]
 * @returns {string[]}
 */
function readRecents(storage = defaultStorage()) {
  try {
    const stored = JSON.parse(storage?.getItem(STORAGE_KEY) ?? "[]");
    if (!Array.isArray(stored)) return [];
    return stored.filter(isPickerEmoji).slice(0, RECENT_EMOJI);
  } catch {
    return [];
  }
}

/**
 * Puts an emoji at the front of the recent list. A storage failure is ignored: the picker just
 * won't remember it.
 * @param {string} emoji
 * @param {Storage|null} [storage]
 */
function saveRecent(emoji, storage = defaultStorage()) {
  const recents = [emoji, ...readRecents(storage).filter((other) => other !== emoji)].slice(0, RECENT_EMOJI);
  try {
    storage?.setItem(STORAGE_KEY, JSON.stringify(recents));
  } catch {
    // Nothing else changes.
  }
}

function picker() {
  return element("emojiPicker");
}

function emojiOf(tab) {
  if (tab === RECENT_TAB.name) return readRecents();
  return CATEGORIES.find((category) => category.name === tab)?.emoji ?? [];
}

function choose(emoji) {
  insert(emoji);
  saveRecent(emoji);
}

function showTab(tab) {
  currentTab = tab;
  for (const button of element("emojiTabs").children) {
    button.ariaSelected = String(button.dataset.tab === tab);
  }
  const list = emojiOf(tab);
  const grid = element("emojiGrid");
  if (list.length === 0) {
    grid.replaceChildren(el("p", { className: "emoji-empty" }, [EMPTY_RECENT]));
    return;
  }
  grid.replaceChildren(...list.map((emoji) => el("button", {
    type: "button",
    className: "emoji-choice",
    ariaLabel: emoji,
    onclick: () => choose(emoji),
  }, [emoji])));
}

function openPicker() {
  showTab(currentTab);
  const popup = picker();
  show(popup, true);
  const button = element("emojiButton").getBoundingClientRect();
  const { left, top } = pickerPosition({
    button: { top: button.top, right: button.right },
    picker: { width: popup.offsetWidth, height: popup.offsetHeight },
    viewport: { width: globalThis.innerWidth },
  });
  popup.style.left = `${left}px`;
  popup.style.top = `${top}px`;
  element("emojiGrid").querySelector("button")?.focus({ preventScroll: true });
}

function closePicker() {
  const hadFocus = picker().contains(document.activeElement);
  closePopup(picker());
  if (hadFocus) element("messageInput").focus();
}

function togglePicker() {
  if (isPopupOpen(picker())) closePicker();
  else openPicker();
}

/**
 * @param {(emoji: string) => void} onChoose puts a chosen emoji into the message box
 */
function wireEmojiPicker(onChoose) {
  insert = onChoose;
  currentTab = readRecents().length > 0 ? RECENT_TAB.name : CATEGORIES[0].name;
  const tabs = [RECENT_TAB, ...CATEGORIES].map(({ name, icon }) => el("button", {
    type: "button",
    className: "emoji-tab",
    role: "tab",
    title: name,
    ariaLabel: name,
    dataset: { tab: name },
    onclick: () => showTab(name),
  }, [icon]));
  element("emojiTabs").replaceChildren(...tabs);
  element("emojiButton").addEventListener("click", togglePicker);
  globalThis.addEventListener("pointerdown", (event) => {
    if (!isPopupOpen(picker())) return;
    const inside = picker().contains(event.target) || element("emojiButton").contains(event.target);
    if (!inside) closePicker();
  }, true);
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || !isPopupOpen(picker())) return;
    event.preventDefault();
    closePicker();
  }, true);
}

export { RECENT_EMOJI, readRecents, saveRecent, wireEmojiPicker };
