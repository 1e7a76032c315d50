// Light formatting of chat text: bold, italic, strike-through, inline code, code blocks and web
// links. The result is a list of plain records, never markup: the interface turns them into
// elements, so nothing a person types is ever parsed as HTML. Both ends of a chat get the same
// segments from the same text.

/**
 * @typedef {{type: "text"|"code"|"pre", text: string}
 *   | {type: "link", href: string, text: string}
 *   | {type: "bold"|"italic"|"strike", children: Segment[]}} Segment
 */

// Three backticks, an optional line feed, the shortest content of at least one character, an
// optional line feed and three backticks. The fence line feeds are not content.
const CODE_BLOCK = /```\n?([\s\S]+?)\n?```/g;
const INLINE_CODE = /`([^`\n]+)`/g;

// "http" or "https" in any case, starting a word. The letters are spelled out rather than left
// to a case-insensitive flag, so only ASCII letters can ever make up the scheme.
const URL_PATTERN = /(?<![A-Za-z0-9_])[Hh][Tt][Tt][Pp][Ss]?:\/\/[^\s<>"']+/g;
// The underscore is not among these: addresses can end in one.
const TRAILING_PUNCTUATION = /[.,;:!?)\]}'"*~]+$/;

const WORD = /[\p{L}\p{N}]/u;
// Without the `u` flag `\s` is exactly the Unicode space separators, tab, line feed, vertical
// tab, form feed, carriage return, U+2028, U+2029 and U+FEFF.
const SPACE = /\s/;

/** Longer markers first, so `**` is seen before `*`. */
const MARKERS = Object.freeze([
  { marker: "**", type: "bold" },
  { marker: "~~", type: "strike" },
  { marker: "*", type: "bold" },
  { marker: "_", type: "italic" },
  { marker: "~", type: "strike" },
]);

// One Extended_Pictographic code point, a flag (two regional indicators) or a keycap.
const EMOJI = /^(?:\p{Extended_Pictographic}|\p{Regional_Indicator}{2}|[#*0-9]\uFE0F?\u20E3)/u;

let graphemes = null;

/**
 * Cuts a text into formatted segments.
 * @param {string} text
 * @returns {Segment[]}
 */
function parse(text) {
  if (typeof text !== "string") throw new TypeError("parse needs a text");
  const segments = [];
  // Each layer cuts out its own kind of segment and hands the text between its matches to the
  // next layer, which never looks into what an earlier one cut out.
  const code = (match) => segments.push({ type: "code", text: match[1] });
  const pre = (match) => segments.push({ type: "pre", text: match[1] });
  cutOut(text, CODE_BLOCK, pre, (outsideBlocks) =>
    cutOut(outsideBlocks, INLINE_CODE, code, (rest) => findLinks(rest, segments)),
  );
  return segments;
}

/**
 * Runs `onMatch` for every match of `pattern` in `text` and `onBetween` for every non-empty
 * stretch before, between and after the matches, in text order.
 */
function cutOut(text, pattern, onMatch, onBetween) {
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    if (match.index > last) onBetween(text.slice(last, match.index));
    onMatch(match);
    last = match.index + match[0].length;
  }
  if (last < text.length) onBetween(text.slice(last));
}

/** The link layer: addresses become links, everything else goes on to emphasis. */
function findLinks(text, segments) {
  let last = 0;
  for (const match of text.matchAll(URL_PATTERN)) {
    const typed = match[0].replace(TRAILING_PUNCTUATION, "");
    const href = webAddress(typed);
    // An address that doesn't parse stays part of the surrounding text.
    if (href === null) continue;
    segments.push(...emphasis(text.slice(last, match.index), new Set()));
    segments.push({ type: "link", href, text: typed });
    // Stripped punctuation goes back to the text that follows.
    last = match.index + typed.length;
  }
  segments.push(...emphasis(text.slice(last), new Set()));
}

/**
 * @param {string} typed
 * @returns {string|null} the normalised http or https address, or null
 */
function webAddress(typed) {
  let url;
  try {
    url = new URL(typed);
  } catch {
    return null;
  }
  return url.protocol === "http:" || url.protocol === "https:" ? url.href : null;
}

/**
 * The emphasis layer: markers open at the start of a word and close at the end of one on the
 * same line; a type never nests inside itself.
 * @param {string} text
 * @param {Set<string>} open the types already open around this text
 * @returns {Segment[]}
 */
function emphasis(text, open) {
  const segments = [];
  const closingAfter = closingFinder(text);
  let buffer = "";
  let i = 0;
  while (i < text.length) {
    const found = openingAt(text, i, open);
    // Only the first opening marker is tried: without a closing, a shorter one at the same
    // position is not considered.
    const close = found ? closingAfter(i, found.marker) : -1;
    if (close < 0) {
      buffer += text[i];
      i += 1;
      continue;
    }
    if (buffer) segments.push({ type: "text", text: buffer });
    buffer = "";
    const inner = text.slice(i + found.marker.length, close);
    segments.push({ type: found.type, children: emphasis(inner, new Set(open).add(found.type)) });
    i = close + found.marker.length;
  }
  if (buffer) segments.push({ type: "text", text: buffer });
  return segments;
}

/** The first marker, longest first, of a type not yet open that opens at `i`. */
function openingAt(text, i, open) {
  for (const candidate of MARKERS) {
    const { marker, type } = candidate;
    if (!open.has(type) && text.startsWith(marker, i) && opensAt(text, i, marker)) return candidate;
  }
  return null;
}

function opensAt(text, i, marker) {
  const own = marker[0];
  const after = text[i + marker.length];
  if (after === undefined || SPACE.test(after) || after === own) return false;
  const before = text[i - 1];
  return before === undefined || (!WORD.test(before) && before !== own);
}

/**
 * Whether a marker closes at a position depends only on the characters around it, so each
 * marker's closing positions are found once per text; the walk only moves forward, which keeps
 * long lines full of markers linear instead of quadratic.
 * @param {string} text
 * @returns {(i: number, marker: string) => number} the closing of the marker opened at `i`, or -1
 */
function closingFinder(text) {
  const closings = new Map();
  let lineEnd = -1;
  return (i, marker) => {
    // Emphasis never spans lines.
    if (lineEnd < i) {
      lineEnd = text.indexOf("\n", i);
      if (lineEnd < 0) lineEnd = text.length;
    }
    let found = closings.get(marker);
    if (!found) {
      found = { positions: closingPositions(text, marker), next: 0 };
      closings.set(marker, found);
    }
    // The content holds at least one character.
    const from = i + marker.length + 1;
    while (found.next < found.positions.length && found.positions[found.next] < from) found.next += 1;
    const close = found.positions[found.next];
    return close !== undefined && close < lineEnd ? close : -1;
  };
}

/** Where the marker closes: after neither white space nor itself, before neither a word nor itself. */
function closingPositions(text, marker) {
  const own = marker[0];
  const positions = [];
  for (let j = text.indexOf(marker, 1); j >= 0; j = text.indexOf(marker, j + 1)) {
    const before = text[j - 1];
    const after = text[j + marker.length];
    if (SPACE.test(before) || before === own) continue;
    if (after === undefined || (!WORD.test(after) && after !== own)) positions.push(j);
  }
  return positions;
}

/**
 * The text without its formatting: markers and fences gone, code kept, links as typed.
 * @param {string} text
 * @returns {string}
 */
function plainText(text) {
  return joinTexts(parse(text));
}

function joinTexts(segments) {
  return segments.map((segment) => (segment.children ? joinTexts(segment.children) : segment.text)).join("");
}

/**
 * How many emoji the text is made of, ignoring white space; 0 when it holds anything else or
 * nothing at all. A cluster with modifiers or joined parts counts once.
 * @param {string} text
 * @returns {number}
 */
function emojiOnly(text) {
  if (typeof text !== "string") return 0;
  graphemes ??= new Intl.Segmenter(undefined, { granularity: "grapheme" });
  let count = 0;
  for (const { segment } of graphemes.segment(text)) {
    if (SPACE.test(segment)) continue;
    if (!EMOJI.test(segment)) return 0;
    count += 1;
  }
  return count;
}

export { parse, plainText, emojiOnly };
