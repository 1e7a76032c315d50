import { test, describe } from "node:test";
import assert from "node:assert/strict";

import { formatDuration } from "../../public/modules/voice-player.js";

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
