import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { EDIT_WINDOW_MS } from "../../public/modules/config.js";
import { emojiOnly } from "../../public/modules/format.js";
import { RECENT_EMOJI, readRecents, saveRecent } from "../../public/modules/ui/emoji-picker.js";
import {
  GROUP_MS,
  continuesGroup,
  editOffered,
  emojiSize,
  jumpText,
  menuPosition,
  pickerPosition,
  scrollMeaning,
  tickMovesTo,
} from "../../public/modules/ui/message-rules.js";

const SECOND = 1000;

describe("grouping", () => {
  const at = 1_700_000_000_000;
  const cases = [
    ["same sender 4:59 apart", { mine: true, at }, { mine: true, at: at + GROUP_MS - SECOND }, true],
    ["same sender exactly 5 minutes apart", { mine: true, at }, { mine: true, at: at + GROUP_MS }, false],
    ["their rows close together", { mine: false, at }, { mine: false, at: at + SECOND }, true],
    ["different senders", { mine: false, at }, { mine: true, at: at + SECOND }, false],
    ["a system line or the list's start above", null, { mine: true, at }, false],
  ];
  for (const [name, previous, next, expected] of cases) {
    test(name, () => assert.equal(continuesGroup(previous, next), expected));
  }
});

describe("ticks only move forward", () => {
  const cases = [
    [undefined, "sent", true],
    [undefined, "seen", true],
    ["sent", "delivered", true],
    ["delivered", "sent", false],
    ["delivered", "delivered", false],
    ["delivered", "seen", true],
    ["seen", "delivered", false],
    ["seen", "sent", false],
    ["sent", "read", false],
  ];
  for (const [current, next, expected] of cases) {
    test(`${current ?? "sending"} → ${next}: ${expected ? "moves" : "stays"}`, () => assert.equal(tickMovesTo(current, next), expected));
  }
});

describe("emoji-only sizes", () => {
  const thumbs = (n) => "\u{1F44D}".repeat(n);
  const cases = [
    ["one emoji", thumbs(1), false, "jumbo"],
    ["three thumbs-up", thumbs(3), false, "jumbo"],
    ["four emoji with spaces", "\u{1F600} \u{1F389} \u2764\uFE0F \u{1F1E9}\u{1F1EA}", false, "jumbo-many"],
    ["ten emoji", thumbs(10), false, "jumbo-many"],
    ["eleven emoji", thumbs(11), false, ""],
    ["a word and an emoji", "ok \u{1F44D}", false, ""],
    ["a reply of only emoji keeps its bubble", thumbs(2), true, ""],
  ];
  for (const [name, text, quoted, expected] of cases) {
    test(name, () => assert.equal(emojiSize(emojiOnly(text), quoted), expected));
  }
});

test("the jump button's text", () => {
  assert.deepEqual([0, 1, 2, 17].map(jumpText), ["Newest messages", "1 new message", "2 new messages", "17 new messages"]);
});

describe("Edit in the message menu", () => {
  const now = 1_700_000_000_000;
  const own = { edit: true, mine: true, editable: true, deleted: false, at: now - EDIT_WINDOW_MS + 1, now };
  const cases = [
    ["an own text message just under 15 minutes old", own, true],
    ["at exactly 15 minutes", { ...own, at: now - EDIT_WINDOW_MS }, false],
    ["their message", { ...own, mine: false }, false],
    ["a file", { ...own, editable: false }, false],
    ["a deleted message", { ...own, deleted: true }, false],
    ["when the other app can't edit", { ...own, edit: false }, false],
  ];
  for (const [name, facts, expected] of cases) {
    test(name, () => assert.equal(editOffered(facts), expected));
  }
});

describe("what a scroll means", () => {
  const cases = [
    ["near the bottom pins, whoever scrolled", { distance: 79, sinceInput: 0, pinned: false }, "pin"],
    ["away soon after input unpins", { distance: 80, sinceInput: 599, pinned: true }, "unpin"],
    ["away long after input, following: layout moved it, go back down", { distance: 500, sinceInput: 600, pinned: true }, "follow"],
    ["away long after input, not following: nothing changes", { distance: 500, sinceInput: 600, pinned: false }, "stay"],
  ];
  for (const [name, facts, expected] of cases) {
    test(name, () => assert.equal(scrollMeaning(facts), expected));
  }
});

describe("where the message menu goes", () => {
  const viewport = { width: 1000, height: 800 };
  const menu = { width: 220, height: 200 };
  const button = { left: 500, top: 300, right: 528, bottom: 328 };
  const point = (x, y) => ({ left: x, top: y, right: x, bottom: y });
  const cases = [
    ["below the options button, from its left edge", { anchor: button, alignRight: false }, { left: 500, top: 332 }],
    ["an own row's: right edges meet", { anchor: button, alignRight: true }, { left: 308, top: 332 }],
    ["at the pointer", { anchor: point(100, 100), alignRight: false }, { left: 100, top: 104 }],
    ["never past the right edge", { anchor: point(950, 100), alignRight: false }, { left: 772, top: 104 }],
    ["never past the left edge", { anchor: { ...button, right: 100 }, alignRight: true }, { left: 8, top: 332 }],
    ["above the anchor when it would end too low", { anchor: point(100, 700), alignRight: false }, { left: 100, top: 496 }],
    ["ends exactly 8 px above the bottom: still below", { anchor: point(100, 588), alignRight: false }, { left: 100, top: 592 }],
    ["never above the window's top", { anchor: point(100, 150), alignRight: false, viewport: { width: 1000, height: 300 } }, { left: 100, top: 8 }],
  ];
  for (const [name, { viewport: own = viewport, ...facts }, expected] of cases) {
    test(name, () => assert.deepEqual(menuPosition({ ...facts, menu, viewport: own }), expected));
  }
});

describe("where the emoji picker goes", () => {
  const picker = { width: 340, height: 300 };
  const cases = [
    ["above its button, right edges meeting", { top: 700, right: 900 }, { width: 1200 }, { left: 560, top: 392 }],
    ["kept inside a narrow window", { top: 700, right: 390 }, { width: 356 }, { left: 8, top: 392 }],
    ["held off the right edge", { top: 700, right: 1200 }, { width: 1000 }, { left: 652, top: 392 }],
    ["never above the top", { top: 200, right: 900 }, { width: 1200 }, { left: 560, top: 8 }],
  ];
  for (const [name, button, viewport, expected] of cases) {
    test(name, () => assert.deepEqual(pickerPosition({ button, picker, viewport }), expected));
  }
});

describe("recent emoji", () => {
  function storage(initial) {
    const values = new Map(initial === undefined ? [] : [["recentEmoji", initial]]);
    return {
      getItem: (key) => values.get(key) ?? null,
      setItem: (key, value) => values.set(key, String(value)),
      stored: () => values.get("recentEmoji"),
    };
  }

  test("newest first, a re-used emoji moves to the front, at most 16", () => {
    const store = storage();
    const picks = ["\u{1F600}", "\u{1F44D}", "\u{1F600}"];
    for (const emoji of picks) saveRecent(emoji, store);
    assert.deepEqual(readRecents(store), ["\u{1F600}", "\u{1F44D}"]);
    const many = ["\u{1F436}", "\u{1F431}", "\u{1F42D}", "\u{1F430}", "\u{1F98A}", "\u{1F43B}", "\u{1F43C}", "\u{1F428}",
      "\u{1F42F}", "\u{1F981}", "\u{1F438}", "\u{1F435}", "\u{1F427}", "\u{1F426}", "\u{1F989}", "\u{1F41D}", "\u{1F98B}"];
    for (const emoji of many) saveRecent(emoji, store);
    const recents = readRecents(store);
    assert.equal(recents.length, RECENT_EMOJI);
    assert.deepEqual(recents.slice(0, 2), ["\u{1F98B}", "\u{1F41D}"]);
    assert.deepEqual(JSON.parse(store.stored()), recents);
  });

  test("stored entries that are not the picker's are dropped, and so is anything but a list", () => {
    assert.deepEqual(readRecents(storage(JSON.stringify(["\u{1F600}", "x", 7, "<b>", "\u2764\uFE0F"]))), ["\u{1F600}", "\u2764\uFE0F"]);
    assert.deepEqual(readRecents(storage(JSON.stringify(Array(20).fill("\u{1F600}")))).length, 16);
    for (const stored of ['{"0": "\u{1F600}"}', '"\u{1F600}"', "not json", "null"]) {
      assert.deepEqual(readRecents(storage(stored)), [], stored);
    }
  });

  test("storage that fails gives an empty list and remembers nothing, without an error", () => {
    const broken = {
      getItem() { throw new Error("blocked"); },
      setItem() { throw new Error("blocked"); },
    };
    assert.deepEqual(readRecents(broken), []);
    assert.doesNotThrow(() => saveRecent("\u{1F600}", broken));
    assert.deepEqual(readRecents(null), []);
    assert.doesNotThrow(() => saveRecent("\u{1F600}", null));
  });
});
