import { test } from "node:test";
import assert from "node:assert/strict";

import { CATEGORIES, isPickerEmoji } from "../../public/modules/emoji.js";
import { emojiOnly } from "../../public/modules/format.js";

test("six categories with their icons and sizes, in picker order", () => {
  assert.deepEqual(
    CATEGORIES.map(({ name, icon, emoji }) => [name, icon, emoji.length]),
    [
      ["Smileys", "😀", 62],
      ["People", "👍", 31],
      ["Hearts", "❤️", 30],
      ["Nature", "🐱", 30],
      ["Food", "🍕", 25],
      ["Things", "🎉", 26],
    ],
  );
});

test("first and last entries of each category", () => {
  assert.deepEqual(
    CATEGORIES.map(({ emoji }) => [emoji[0], emoji.at(-1)]),
    [
      ["😀", "💀"],
      ["👍", "💃"],
      ["❤️", "🛡️"],
      ["🐶", "❄️"],
      ["🍎", "🥂"],
      ["🎉", "🧩"],
    ],
  );
});

test("exactly the entries that need it carry the presentation selector", () => {
  const selected = CATEGORIES.flatMap(({ emoji }) => emoji.filter((entry) => entry.includes("\uFE0F")));
  assert.deepEqual(selected, ["✌️", "🖐️", "✍️", "❤️", "❣️", "⚠️", "🛡️", "☀️", "❄️", "🌶️", "✏️", "✈️"]);
  for (const bare of ["☕", "⭐", "⚽", "⌚", "✅", "❌", "✨", "✋"]) assert.ok(isPickerEmoji(bare), bare);
});

test("every entry is a single emoji, none repeats, and each icon is in its category", () => {
  const all = CATEGORIES.flatMap(({ emoji }) => emoji);
  assert.equal(new Set(all).size, all.length);
  for (const entry of all) assert.equal(emojiOnly(entry), 1, entry);
  for (const { icon, emoji } of CATEGORIES) assert.ok(emoji.includes(icon), icon);
});

test("isPickerEmoji", () => {
  const cases = [
    ["🔥", true],
    ["❤️", true],
    ["❤", false],
    ["🦄", false],
    ["", false],
    [["🔥"], false],
    [null, false],
  ];
  for (const [value, expected] of cases) assert.equal(isPickerEmoji(value), expected, String(value));
});

test("the lists cannot be changed by their users", () => {
  assert.throws(() => CATEGORIES[0].emoji.push("🦄"), TypeError);
  assert.throws(() => CATEGORIES.pop(), TypeError);
});
