// Formatted message text as elements. The formatter gives plain records; each becomes an element
// through `el`, and every piece of text a text node, so nothing anyone typed is parsed as markup.
// Links never open directly: the person is asked first and shown the real host.

import { el } from "../dom.js";
import { parse } from "../format.js";
import { choose } from "./choice.js";

const WRAPPERS = Object.freeze({ bold: "strong", italic: "em", strike: "s" });

const LINK_QUESTION = Object.freeze({
  title: "Open this link?",
  text: "It opens in your browser, outside the chat. The site will see your IP address. Only open links you trust.",
  confirm: "Open link",
  cancel: "Stay in chat",
});

const MIDDLE_BUTTON = 1;

/**
 * The host to show before opening an address: as the URL parser gives it, so an international
 * domain reads in its punycode form and a look-alike cannot hide.
 * @param {string} href
 * @returns {string}
 */
function linkHost(href) {
  try {
    return new URL(href).host;
  } catch {
    return href;
  }
}

/**
 * Asks before opening an address, then opens it outside the chat with no way back to it.
 * @param {string} href an http or https address from the formatter
 */
async function askToOpen(href) {
  const { confirmed } = await choose({ ...LINK_QUESTION, detail: linkHost(href) });
  if (confirmed) globalThis.open(href, "_blank", "noopener,noreferrer");
}

function linkElement({ href, text }) {
  const ask = (event) => {
    event.preventDefault();
    askToOpen(href);
  };
  return el("a", {
    className: "msg-link",
    href,
    target: "_blank",
    rel: "noopener noreferrer",
    referrerPolicy: "no-referrer",
    onclick: ask,
    onauxclick: (event) => {
      if (event.button === MIDDLE_BUTTON) ask(event);
    },
  }, [text]);
}

/**
 * @param {import("../format.js").Segment} segment
 * @returns {Node|string}
 */
function segmentNode(segment) {
  switch (segment.type) {
    case "text":
      return segment.text;
    case "code":
      return el("code", { className: "inline-code" }, [segment.text]);
    case "pre":
      return el("pre", { className: "code-block" }, [segment.text]);
    case "link":
      return linkElement(segment);
    default:
      return el(WRAPPERS[segment.type], {}, segment.children.map(segmentNode));
  }
}

/**
 * The formatted text of a message or caption.
 * @param {string} text
 * @returns {HTMLElement} an element of class `msg-text`
 */
function formattedText(text) {
  return el("div", { className: "msg-text" }, parse(text).map(segmentNode));
}

export { formattedText, linkHost, askToOpen };
