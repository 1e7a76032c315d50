// The two builders every element of the interface is made with. Text only ever becomes text
// nodes and icons are assembled node by node, so nothing a person or the other side supplied can
// be parsed as markup; the page runs with trusted types required and no policy at all.

const SVG_NS = "http://www.w3.org/2000/svg";

// Property names that would parse a string as markup. Trusted types would stop them anyway; this
// makes the mistake loud at the call that made it.
const MARKUP_SINKS = new Set(["innerHTML", "outerHTML", "srcdoc"]);

/**
 * Creates an element, assigns properties to it and appends children.
 *
 * Properties are assigned as element properties (`className`, `hidden`, `title`, `ariaLabel`,
 * `onclick` …), except two records that are merged instead: `dataset` into the data attributes
 * and `style` into the inline style through the style object (custom properties included), which
 * the content security policy allows where a style attribute would not be.
 *
 * @param {string} tag
 * @param {Record<string, unknown>} [props]
 * @param {Array<Node|string|number|null|undefined|false>} [children] text becomes a text node;
 *   null, undefined and false are skipped so that optional children can be written inline
 * @returns {HTMLElement}
 */
function el(tag, props = {}, children = []) {
  const element = document.createElement(tag);
  assignProperties(element, props);
  append(element, children);
  return element;
}

/**
 * A vector icon: one path per path-data text, hidden from assistive technology (whatever holds
 * the icon carries the accessible name).
 * @param {string} viewBox
 * @param {...string} paths
 * @returns {SVGSVGElement}
 */
function icon(viewBox, ...paths) {
  const svg = document.createElementNS(SVG_NS, "svg");
  svg.setAttribute("viewBox", viewBox);
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("focusable", "false");
  svg.setAttribute("class", "icon");
  for (const data of paths) {
    const path = document.createElementNS(SVG_NS, "path");
    path.setAttribute("d", data);
    svg.append(path);
  }
  return svg;
}

/**
 * Replaces all children of an element.
 * @param {Element} element
 * @param {Array<Node|string|number|null|undefined|false>} children
 */
function replaceChildren(element, children) {
  element.replaceChildren();
  append(element, children);
}

function assignProperties(element, props) {
  for (const [name, value] of Object.entries(props)) {
    if (MARKUP_SINKS.has(name)) throw new TypeError(`el: ${name} would parse markup`);
    if (name === "dataset") {
      Object.assign(element.dataset, value);
    } else if (name === "style") {
      for (const [property, styleValue] of Object.entries(value)) {
        element.style.setProperty(cssName(property), String(styleValue));
      }
    } else {
      element[name] = value;
    }
  }
}

function append(element, children) {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

// `minHeight` → `min-height`; custom properties (`--progress`) pass unchanged.
function cssName(property) {
  return property.startsWith("--") ? property : property.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`);
}

export { el, icon, replaceChildren };
