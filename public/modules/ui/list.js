// The message list as far as the chat screen needs it today: system lines and clearing. Rows,
// grouping, ticks, the menu and scroll pinning belong here as well when they arrive.

import { el } from "../dom.js";
import { element, show } from "./elements.js";
import { revokeAll } from "./urls.js";

/**
 * Appends a centred one-line notice to the list.
 * @param {string|Array<string|Node>} content a text, or texts and elements such as a link button
 */
function addSystem(content) {
  const line = el("div", { className: "system-message" }, Array.isArray(content) ? content : [content]);
  insertIntoList(line);
  return line;
}

/**
 * Inserts an element at the end of the conversation: the typing indicator and the jump button
 * always stay last.
 * @param {HTMLElement} item
 */
function insertIntoList(item) {
  element("messages").insertBefore(item, element("typingIndicator"));
  scrollToBottom();
}

function scrollToBottom() {
  const list = element("messages");
  list.scrollTop = list.scrollHeight;
}

/** Empties the conversation: every line, the typing indicator, the input and all file data. */
function clearConversation() {
  const list = element("messages");
  const keep = new Set([element("typingIndicator"), element("jumpButton")]);
  for (const child of [...list.children]) {
    if (!keep.has(child)) child.remove();
  }
  show(element("typingIndicator"), false);
  show(element("jumpButton"), false);
  element("messageInput").value = "";
  revokeAll();
}

export { addSystem, insertIntoList, scrollToBottom, clearConversation };
