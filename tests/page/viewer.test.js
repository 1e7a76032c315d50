import { describe, test } from "node:test";
import assert from "node:assert/strict";

import {
  DRAG_PX,
  FITTED,
  MAX_SCALE,
  clampView,
  clickScale,
  fitSize,
  infoLine,
  isDrag,
  wheelScale,
  zoomAt,
} from "../../public/modules/viewer/view.js";

const STAGE = { width: 1000, height: 600 };

describe("fitting", () => {
  test("a wide picture fills the width, a tall one the height, keeping its shape", () => {
    assert.deepEqual(fitSize({ width: 4000, height: 1000 }, { width: 800, height: 500 }), { width: 800, height: 200 });
    assert.deepEqual(fitSize({ width: 1000, height: 2000 }, { width: 800, height: 500 }), { width: 250, height: 500 });
  });

  test("a small picture grows to the room there is", () => {
    assert.deepEqual(fitSize({ width: 100, height: 50 }, { width: 800, height: 500 }), { width: 800, height: 400 });
  });

  test("a picture not loaded yet has no size", () => {
    assert.deepEqual(fitSize({ width: 0, height: 0 }, { width: 800, height: 500 }), { width: 0, height: 0 });
  });
});

describe("keeping the picture on the stage", () => {
  const fitted = { width: 800, height: 500 };

  test("at scale 1 the picture stays centred", () => {
    assert.deepEqual(clampView({ scale: 1, x: 300, y: -40 }, fitted, STAGE), FITTED);
  });

  test("zoomed, an offset stops where the picture's edge meets the stage's", () => {
    // 1600 × 1000 on a 1000 × 600 stage: 300 px of play each way across, 200 down.
    assert.deepEqual(clampView({ scale: 2, x: 900, y: -900 }, fitted, STAGE), { scale: 2, x: 300, y: -200 });
    assert.deepEqual(clampView({ scale: 2, x: -120, y: 50 }, fitted, STAGE), { scale: 2, x: -120, y: 50 });
  });

  test("a side still narrower than the stage when zoomed cannot move", () => {
    const narrow = { width: 200, height: 500 };
    assert.deepEqual(clampView({ scale: 2, x: 80, y: 80 }, narrow, STAGE), { scale: 2, x: 0, y: 80 });
  });

  test("a smaller stage after a resize clamps the same view further", () => {
    const view = clampView({ scale: 2, x: 300, y: 0 }, fitted, STAGE);
    assert.deepEqual(clampView(view, fitted, { width: 1400, height: 600 }), { scale: 2, x: 100, y: 0 });
  });
});

describe("zooming at a point", () => {
  test("the point under the pointer stays where it is", () => {
    const view = { scale: 1.5, x: 40, y: -10 };
    const point = { x: 120, y: 80 };
    const next = zoomAt(view, 3, point);
    // A picture point at `point` sits (point - offset) / scale from the picture's centre.
    const before = { x: (point.x - view.x) / view.scale, y: (point.y - view.y) / view.scale };
    const after = { x: (point.x - next.x) / next.scale, y: (point.y - next.y) / next.scale };
    assert.deepEqual(after, before);
    assert.equal(next.scale, 3);
  });

  test("a click from the fitted view at the centre keeps the centre", () => {
    assert.deepEqual(zoomAt(FITTED, 2, { x: 0, y: 0 }), { scale: 2, x: 0, y: 0 });
  });

  test("a click right of the centre moves the picture left by as much again", () => {
    assert.deepEqual(zoomAt(FITTED, 2, { x: 100, y: -50 }), { scale: 2, x: -100, y: 50 });
  });
});

describe("zoom steps", () => {
  test("a small picture zooms to twice its fitted size", () => {
    assert.equal(clickScale(800, 800), 2);
    assert.equal(clickScale(1600, 800), 2);
    assert.equal(clickScale(100, 800), 2);
  });

  test("a large one to its own pixels, never beyond the largest zoom", () => {
    assert.equal(clickScale(2400, 800), 3);
    assert.equal(clickScale(8000, 800), MAX_SCALE);
  });

  test("wheel down at scale 1 stays fitted; up grows smoothly to the largest zoom", () => {
    assert.equal(wheelScale(1, 100, 0), 1);
    const grown = wheelScale(1, -100, 0);
    assert.ok(Math.abs(grown - Math.exp(0.2)) < 1e-12, String(grown));
    let scale = 1;
    for (let i = 0; i < 20; i++) scale = wheelScale(scale, -100, 0);
    assert.equal(scale, MAX_SCALE);
  });

  test("wheel down again comes back to exactly 1", () => {
    let scale = wheelScale(1, -300, 0);
    for (let i = 0; i < 5; i++) scale = wheelScale(scale, 100, 0);
    assert.equal(scale, 1);
  });

  test("a wheel that counts lines moves 16 px per line", () => {
    assert.equal(wheelScale(2, 3, 1), wheelScale(2, 48, 0));
  });
});

describe("click or drag", () => {
  test("under 4 px is a click; 4 px or more, measured straight, a drag", () => {
    assert.equal(isDrag(3, 0), false);
    assert.equal(isDrag(2.8, 2.8), false);
    assert.equal(isDrag(DRAG_PX, 0), true);
    assert.equal(isDrag(3, -3), true);
  });
});

describe("the line under the picture", () => {
  test("who, when and where among several images", () => {
    assert.equal(infoLine({ mine: false, time: "14:05", index: 1, count: 3 }), "Them \u00b7 14:05 \u00b7 2 of 3");
  });

  test("one image has no position; a missing time is left out", () => {
    assert.equal(infoLine({ mine: true, time: "09:30", index: 0, count: 1 }), "You \u00b7 09:30");
    assert.equal(infoLine({ mine: true, time: "", index: 0, count: 2 }), "You \u00b7 1 of 2");
  });
});
