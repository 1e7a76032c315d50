import assert from "node:assert/strict";
import { test } from "node:test";

import { outputType, scaledSize } from "../../public/modules/images.js";

test("the canvas is never enlarged, its longer side at most 2560, halves rounded up, at least 1", () => {
  const cases = [
    [[4000, 3000], [2560, 1920]],
    [[3000, 4000], [1920, 2560]],
    [[2560, 100], [2560, 100]],
    [[100, 50], [100, 50]],
    [[5120, 3], [2560, 2]],  // 1.5 rounds up
    [[100000, 1], [2560, 1]],  // 0.0256 is still one pixel
  ];
  for (const [[width, height], expected] of cases) {
    assert.deepEqual(scaledSize(width, height), { width: expected[0], height: expected[1] }, `${width}x${height}`);
  }
});

test("PNG only for a type that may be transparent and is", () => {
  const cases = [
    ["image/png", true, "image/png"],
    ["image/png", false, "image/jpeg"],
    ["image/webp", true, "image/png"],
    ["image/gif", true, "image/png"],
    ["image/avif", true, "image/png"],
    ["image/jpeg", true, "image/jpeg"],
    ["image/bmp", true, "image/jpeg"],
  ];
  for (const [input, transparent, expected] of cases) assert.equal(outputType(input, transparent), expected, `${input} ${transparent}`);
});
