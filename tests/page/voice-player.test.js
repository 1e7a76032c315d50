import { test, describe } from "node:test";
import assert from "node:assert/strict";

import { formatDuration, playerView } from "../../public/modules/voice-player.js";

describe("formatDuration", () => {
  const cases = [
    [0, "0:00"],
    [7, "0:07"],
    [59.9, "0:59"],
    [60, "1:00"],
    [83, "1:23"],
    [725, "12:05"],
    [3725, "62:05"],
    [0.999, "0:00"],
    // Not a length at all: a player's missing or unknown duration.
    [Number.NaN, "0:00"],
    [Number.POSITIVE_INFINITY, "0:00"],
    [-5, "0:00"],
  ];
  for (const [seconds, expected] of cases) {
    test(`${seconds} s reads ${expected}`, () => assert.equal(formatDuration(seconds), expected));
  }
});

describe("what a voice player shows", () => {
  const facts = { fileLength: 0, duration: Number.NaN, position: 0, paused: true, seekable: false };
  const cases = [
    ["at the start with no length anywhere", {}, { fraction: 0, canSeek: false, time: "\u2013:\u2013\u2013" }],
    ["the file's length wins over an infinite duration", { fileLength: 3.2, duration: Infinity }, { fraction: 0, canSeek: false, time: "0:03" }],
    ["the player's own finite duration serves when the file gave none", { duration: 65 }, { fraction: 0, canSeek: false, time: "1:05" }],
    ["seeking needs the player's own length and a seekable range", { fileLength: 3, duration: 3, seekable: true }, { fraction: 0, canSeek: true, time: "0:03" }],
    ["while playing the time is the position", { fileLength: 10, position: 2.5, paused: false }, { fraction: 0.25, canSeek: false, time: "0:02" }],
    ["paused mid-way still shows the position", { fileLength: 10, position: 5, paused: true }, { fraction: 0.5, canSeek: false, time: "0:05" }],
    ["a position past a short file's length fills the bar, no more", { fileLength: 2, position: 3, paused: false }, { fraction: 1, canSeek: false, time: "0:03" }],
    ["a zero duration is no length", { duration: 0, seekable: true }, { fraction: 0, canSeek: false, time: "\u2013:\u2013\u2013" }],
  ];
  for (const [name, changes, expected] of cases) {
    test(name, () => assert.deepEqual(playerView({ ...facts, ...changes }), expected));
  }
});
