import { test, describe } from "node:test";
import assert from "node:assert/strict";
import fc from "fast-check";

import { parse, plainText, emojiOnly } from "../../public/modules/format.js";

const text = (value) => ({ type: "text", text: value });
const code = (value) => ({ type: "code", text: value });
const pre = (value) => ({ type: "pre", text: value });
const link = (typed, href = typed) => ({ type: "link", href, text: typed });
const bold = (...children) => ({ type: "bold", children: children.map(wrap) });
const italic = (...children) => ({ type: "italic", children: children.map(wrap) });
const strike = (...children) => ({ type: "strike", children: children.map(wrap) });
const wrap = (child) => (typeof child === "string" ? text(child) : child);
const segments = (...list) => list.map(wrap);

describe("parse: worked examples", () => {
  const cases = [
    ["*bold* and _italic_ and ~strike~", segments(bold("bold"), " and ", italic("italic"), " and ", strike("strike"))],
    ["**bold** and ~~gone~~", segments(bold("bold"), " and ", strike("gone"))],
    ["2*3*4", segments("2*3*4")],
    ["snake_case and file_names_like_this", segments("snake_case and file_names_like_this")],
    ["*a _b_ c*", segments(bold("a ", italic("b"), " c"))],
    ["*a **b** c*", segments(bold("a **b** c"))],
    ["~~**x**~~", segments(strike(bold("x")))],
    ["*outer *inner* text*", segments(bold("outer *inner"), " text*")],
    ["*bold _italic* rest_", segments(bold("bold _italic"), " rest_")],
    ["**bold**text", segments("**bold**text")],
    ["*a*,", segments(bold("a"), ",")],
    ["(*a*)", segments("(", bold("a"), ")")],
    ["_a_b_", segments(italic("a_b"))],
    ["__init__", segments("__init__")],
    ["***x***", segments("***x***")],
    ["**a*", segments("**a*")],
    ["* spaced *", segments("* spaced *")],
    ["*a\nb*", segments("*a\nb*")],
    ["`code *x*` and *y*", segments(code("code *x*"), " and ", bold("y"))],
    ["`a`b`", segments(code("a"), "b`")],
    ["```\nline one\nline two\n```", segments(pre("line one\nline two"))],
    ["see https://example.com/a_b_c.", segments("see ", link("https://example.com/a_b_c"), ".")],
    ["(https://example.com/x)", segments("(", link("https://example.com/x"), ")")],
    ["https://en.example.org/wiki/Foo_(bar)", segments(link("https://en.example.org/wiki/Foo_(bar"), ")")],
    ["*see https://example.com*", segments("*see ", link("https://example.com", "https://example.com/"), "*")],
    [
      "HTTPS://Example.COM/Path?q=1, ok",
      segments(link("HTTPS://Example.COM/Path?q=1", "https://example.com/Path?q=1"), ", ok"),
    ],
    ["xhttps://example.com", segments("xhttps://example.com")],
    ["https://example.com/_x_ done", segments(link("https://example.com/_x_"), " done")],
  ];
  for (const [input, expected] of cases) {
    test(JSON.stringify(input), () => assert.deepEqual(parse(input), expected));
  }
});

describe("parse: edges", () => {
  const cases = [
    // Markers
    ["a marker at the very end never opens", "x *", segments("x *")],
    ["a marker after a digit never opens", "1*a*", segments("1*a*")],
    ["a no-break space after a marker keeps it shut", "*\u00a0a*", segments("*\u00a0a*")],
    ["a closing followed by a letter is passed over for a later one", "*a*b c*", segments(bold("a*b c"))],
    ["different types nest", "_a *b* c_", segments(italic("a ", bold("b"), " c"))],
    ["emphasis stops at a line feed but works on the next line", "*a\n*b*", segments("*a\n", bold("b"))],
    // A character outside the BMP is two surrogate halves: neither white space nor a word.
    ["an emoji before a marker lets it open", "😀*a*", segments("😀", bold("a"))],
    ["an emoji after a closing lets it close", "*a*😀", segments(bold("a"), "😀")],
    ["a letter outside the BMP does not count as a word", "𝐀*a*", segments("𝐀", bold("a"))],
    ["a non-ASCII letter before a marker keeps it shut", "é*a*", segments("é*a*")],
    // Code
    ["an address inside backticks is not a link", "`https://example.com`", segments(code("https://example.com"))],
    ["a code block keeps its markers and addresses", "```*a* https://x.example```", segments(pre("*a* https://x.example"))],
    ["code never spans lines", "`a\nb`", segments("`a\nb`")],
    ["empty backticks are no code", "``", segments("``")],
    ["a code block between texts", "a```x```b", segments("a", pre("x"), "b")],
    ["a lone fence pair with nothing inside", "``````", segments("``````")],
    // Links
    ["an address that no longer parses stays text", "http://*", segments("http://*")],
    ["an international host becomes punycode", "https://bücher.example/x", segments(link("https://bücher.example/x", "https://xn--bcher-kva.example/x"))],
    ["a name with an underscore before the scheme", "a_https://example.com", segments("a_https://example.com")],
    ["an address ends at a quote or angle bracket", "<https://example.com>", segments("<", link("https://example.com", "https://example.com/"), ">")],
    ["two links with text between", "http://a.example, https://b.example", segments(link("http://a.example", "http://a.example/"), ", ", link("https://b.example", "https://b.example/"))],
    ["a skipped address stays in the text around it", "a http://* b", segments("a http://* b")],
    ["emphasis reaches across a skipped address", "_x http://* y_", segments(italic("x http://* y"))],
    ["markers around a link do not make it bold", "**https://example.com**", segments("**", link("https://example.com", "https://example.com/"), "**")],
    ["nothing", "", []],
  ];
  for (const [name, input, expected] of cases) {
    test(name, () => assert.deepEqual(parse(input), expected));
  }

  test("refuses what is not a text", () => {
    assert.throws(() => parse(null), TypeError);
  });
});

describe("parse: any text", () => {
  test("gives the same non-empty segments each time, http(s) links, and drops only markers and fences", () => {
    const alphabet = fc.constantFrom(..."*_~` \naé1😀", "https://", "http://x.example/", "\u00a0");
    fc.assert(
      fc.property(fc.array(alphabet, { maxLength: 40 }).map((parts) => parts.join("")), fc.string(), (typed, noise) => {
        for (const input of [typed, noise]) {
          const result = parse(input);
          assert.deepEqual(parse(input), result, "the same text gives the same segments");
          visit(result, (segment) => {
            if (segment.children) assert.ok(segment.children.length > 0);
            else assert.ok(segment.text.length > 0);
            if (segment.type === "link") assert.match(segment.href, /^https?:\/\//);
          });
          assert.match(dropped(input, plainText(input)), /^[*_~`\n]*$/);
        }
      }),
    );
  });
});

describe("plainText", () => {
  const cases = [
    ["*a _b_ c*", "a b c"],
    ["see https://example.com/a_b_c.", "see https://example.com/a_b_c."],
    ["`x` and ```\ny\n```", "x and y"],
    ["HTTPS://Example.COM", "HTTPS://Example.COM"],
  ];
  for (const [input, expected] of cases) {
    test(JSON.stringify(input), () => assert.equal(plainText(input), expected));
  }
});

describe("emojiOnly", () => {
  const cases = [
    ["one thumbs-up", "👍", 1],
    ["three thumbs-up", "👍👍👍", 3],
    ["four different emoji separated by spaces", "😀 🎉 ❤️ 🐱", 4],
    ["a flag", "🇩🇪", 1],
    ["a keycap digit", "1\uFE0F\u20E3", 1],
    ["a keycap without the selector", "#\u20E3", 1],
    ["a skin-tone thumbs-up", "👍🏽", 1],
    ["a ZWJ sequence", "👨\u200D👩\u200D👧", 1],
    ["white space around and between", " \n👍\u00a0👍\t", 2],
    ["a plain digit", "1", 0],
    ["a single regional indicator", "🇩", 0],
    ["a letter after emoji", "👍a", 0],
    ["a letter before emoji", "a👍", 0],
    ["empty", "", 0],
    ["only white space", " \n\t", 0],
  ];
  for (const [name, input, expected] of cases) {
    test(`${name} gives ${expected}`, () => assert.equal(emojiOnly(input), expected));
  }
});

/** The characters of `input` left out of `kept`, which must be a subsequence of it. */
function dropped(input, kept) {
  let next = 0;
  let left = "";
  for (const character of input) {
    if (kept.startsWith(character, next)) next += character.length;
    else left += character;
  }
  assert.equal(next, kept.length, "plain text is the input with characters left out");
  return left;
}

function visit(list, check) {
  for (const segment of list) {
    check(segment);
    if (segment.children) visit(segment.children, check);
  }
}
