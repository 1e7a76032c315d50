import { describe, test } from "node:test";
import assert from "node:assert/strict";

import {
  PROGRESS_TEXT_MS,
  RATE_AFTER_MS,
  barMoves,
  cancelledText,
  progressText,
  showsAtOnce,
  startProgress,
  tapText,
  waitingText,
} from "../../public/modules/ui/file-rules.js";

const MB = 1024 * 1024;

describe("progress text", () => {
  test("before any report a card says who is moving the file", () => {
    assert.equal(waitingText(true), "Sending\u2026");
    assert.equal(waitingText(false), "Receiving\u2026");
  });

  test("the first report sets the text at once; a second within 250 ms moves only the bar", () => {
    const state = startProgress(true, 10 * MB, 5000);
    assert.equal(progressText(state, 0.1, 5010), "Sending 10%");
    assert.equal(state.textAt, 5010);
    assert.equal(progressText(state, 0.2, 5010 + PROGRESS_TEXT_MS - 1), null);
    assert.equal(state.textAt, 5010, "a held-back text does not restart the wait");
    assert.equal(progressText(state, 0.3, 5010 + PROGRESS_TEXT_MS), "Sending 30%");
  });

  test("the percentage is the whole part, never rounded up", () => {
    const state = startProgress(false, 1000, 0);
    assert.equal(progressText(state, 0.999, 10), "Receiving 99%");
    assert.equal(progressText(state, 1, 10 + PROGRESS_TEXT_MS), "Receiving 100%");
  });

  test("speed and time left appear only once the transfer has run a second", () => {
    const state = startProgress(false, 100 * MB, 0);
    // 3 MB/s from the start: 0.03 of 100 MB per second.
    assert.equal(progressText(state, 0.021, RATE_AFTER_MS - 300), "Receiving 2%");
    assert.equal(progressText(state, 0.03, RATE_AFTER_MS), "Receiving 3% \u00b7 3.0 MB/s \u00b7 33 s left");
  });

  test("a steady transfer at 3.1 MB/s, 42% done with 20 s to go", () => {
    const rate = 3.1 * MB;
    // The 58% left take 19.5 s, which reads as 20.
    const size = (rate * 19.5) / 0.58;
    const state = startProgress(false, size, 0);
    const doneAt = (0.42 * size * 1000) / rate;
    let last = null;
    for (let at = 100; at <= doneAt - PROGRESS_TEXT_MS; at += 100) {
      last = progressText(state, (rate * at) / 1000 / size, at) ?? last;
    }
    assert.equal(last, "Receiving 40% \u00b7 3.1 MB/s \u00b7 21 s left");
    assert.equal(progressText(state, 0.42, doneAt), "Receiving 42% \u00b7 3.1 MB/s \u00b7 20 s left");
  });

  test("no speed while nothing has moved", () => {
    const state = startProgress(true, MB, 0);
    assert.equal(progressText(state, 0, 2 * RATE_AFTER_MS), "Sending 0%");
  });

  test("the rate is written from whole bytes per second", () => {
    const state = startProgress(true, 100_000, 0);
    // 1000.6 bytes a second rounds to 1001 B, below the kilobyte.
    assert.equal(progressText(state, 0.020012, 2000), "Sending 2% \u00b7 1001 B/s \u00b7 2 min left");
  });
});

describe("progress bar", () => {
  // Each row: the device pixel ratio, then reports in order with whether each is written.
  const cases = [
    ["a report inside the first pixel is not drawn; the next pixel is", 1,
      [[0, false], [0.001, false], [1 / 320, true], [1 / 320 + 0.001, false], [2 / 320, true]]],
    ["a report that jumps ahead is drawn, and so is the end, once", 1, [[0.5, true], [1, true], [1, false]]],
    ["a sharper screen has more pixels to move through", 2, [[1 / 640, true], [1 / 640 + 0.0005, false], [2 / 640, true]]],
    ["a ratio below one or missing counts as one", 0.5, [[1 / 640, false], [1 / 320, true]]],
    ["no ratio at all", undefined, [[1 / 640, false], [1 / 320, true]]],
  ];
  for (const [name, ratio, reports] of cases) {
    test(name, () => {
      const state = startProgress(true, 10 * MB, 0);
      assert.deepEqual(reports.map(([fraction]) => barMoves(state, fraction, ratio)), reports.map(([, drawn]) => drawn));
    });
  }

  test("a 100 MB file is drawn once per pixel of the bar, not once per chunk, and ends full", () => {
    const size = 100e6;
    const chunk = 61440;
    const state = startProgress(true, size, 0);
    let drawn = 0;
    let last = null;
    for (let sent = chunk; sent < size + chunk; sent += chunk) {
      const fraction = Math.min(sent, size) / size;
      if (barMoves(state, fraction, 1)) {
        drawn += 1;
        last = fraction;
      }
    }
    assert.equal(drawn, 320);
    assert.equal(last, 1);
  });
});

describe("tap to load", () => {
  const received = { mine: false, url: "blob:x", autoLoad: false };
  const cases = [
    ["their image waits", { ...received, kind: "image" }, false],
    ["their voice message waits", { ...received, kind: "audio" }, false],
    ["their other file shows its label at once", { ...received, kind: "file" }, true],
    ["their image with automatic loading on shows at once", { ...received, kind: "image", autoLoad: true }, true],
    ["their voice message with automatic loading on plays at once", { ...received, kind: "audio", autoLoad: true }, true],
    ["own image shows at once", { ...received, mine: true, kind: "image" }, true],
    ["nothing to load without an address", { ...received, url: null, kind: "image" }, true],
  ];
  for (const [name, facts, expected] of cases) {
    test(name, () => assert.equal(showsAtOnce(facts), expected));
  }

  test("the button says what it loads and, for an image, how big it is", () => {
    assert.equal(tapText("image", 1536), "Show image (1.5 KB)");
    assert.equal(tapText("image", 3 * MB), "Show image (3.0 MB)");
    assert.equal(tapText("audio", 50_000), "Load voice message");
  });
});

describe("end of a transfer", () => {
  test("your cancel, theirs, and any other state read as theirs", () => {
    assert.equal(cancelledText("cancelled"), "Cancelled");
    assert.equal(cancelledText("cancelled-by-peer"), "Cancelled by them");
    assert.equal(cancelledText("anything"), "Cancelled by them");
  });
});
