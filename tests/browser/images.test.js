// Cleaning photos in the real browser: the decoder, the canvas and the encoders are the
// platform's, so the rules are checked on images the page itself makes.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchBrowser, newPerson, startServer } from "./support/harness.js";

const TIMEOUT = { timeout: 60000 };

describe("image cleaning", () => {
  let server;
  let browser;
  let person;

  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    person = await newPerson(browser);
    await person.page.goto(`${server.origin}/`);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  /** Makes an image in the page, cleans it, and reports what came out. */
  function clean(image) {
    return person.page.evaluate(async ({ width, height, type, transparentPixel, exifOrientation, garbage }) => {
      const { cleanImage } = await import("/modules/images.js");
      let input;
      if (garbage) {
        input = new Blob([new Uint8Array([137, 80, 78, 71, 1, 2, 3])], { type: "image/png" });
      } else {
        const canvas = new OffscreenCanvas(width, height);
        const context = canvas.getContext("2d");
        // Left half red, right half blue, so orientation shows in the result.
        context.fillStyle = "#ff0000";
        context.fillRect(0, 0, width / 2, height);
        context.fillStyle = "#0000ff";
        context.fillRect(width / 2, 0, width / 2, height);
        if (transparentPixel) context.clearRect(0, 0, 1, 1);
        input = await canvas.convertToBlob({ type, quality: 0.95 });
        if (exifOrientation) {
          // An APP1 segment right after the start marker: big-endian TIFF, one entry, Orientation.
          const bytes = new Uint8Array(await input.arrayBuffer());
          const exif = [0xff, 0xe1, 0x00, 0x22, 0x45, 0x78, 0x69, 0x66, 0x00, 0x00, 0x4d, 0x4d, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x08,
            0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, exifOrientation, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00];
          input = new Blob([bytes.subarray(0, 2), new Uint8Array(exif), bytes.subarray(2)], { type });
        }
      }
      try {
        const { blob, type: outType, name } = await cleanImage(input);
        const bytes = new Uint8Array(await blob.arrayBuffer());
        const bitmap = await createImageBitmap(blob, { imageOrientation: "none" });
        const probe = new OffscreenCanvas(bitmap.width, bitmap.height).getContext("2d");
        probe.drawImage(bitmap, 0, 0);
        const at = (x, y) => Array.from(probe.getImageData(x, y, 1, 1).data);
        const text = Array.from(bytes.subarray(0, 4096), (b) => String.fromCharCode(b)).join("");
        return {
          type: outType,
          blobType: blob.type,
          name,
          width: bitmap.width,
          height: bitmap.height,
          top: at(Math.floor(bitmap.width / 2), 2),
          bottom: at(Math.floor(bitmap.width / 2), bitmap.height - 3),
          corner: at(0, 0),
          exif: text.includes("Exif"),
        };
      } catch (error) {
        return { error: String(error.message ?? error) };
      }
    }, image);
  }

  const near = (actual, expected) => actual.slice(0, 3).every((value, i) => Math.abs(value - expected[i]) < 40);

  test("a 4000 \u00d7 3000 photo becomes a 2560 \u00d7 1920 photo.jpg", TIMEOUT, async () => {
    const result = await clean({ width: 4000, height: 3000, type: "image/jpeg" });
    assert.deepEqual([result.type, result.blobType, result.name, result.width, result.height], ["image/jpeg", "image/jpeg", "photo.jpg", 2560, 1920]);
  });

  test("an opaque PNG becomes JPEG; one transparent pixel keeps it PNG; a small image keeps its size", TIMEOUT, async () => {
    const opaque = await clean({ width: 300, height: 200, type: "image/png" });
    assert.deepEqual([opaque.type, opaque.name, opaque.width, opaque.height], ["image/jpeg", "photo.jpg", 300, 200]);
    const transparent = await clean({ width: 100, height: 50, type: "image/png", transparentPixel: true });
    assert.deepEqual([transparent.type, transparent.name, transparent.width, transparent.height], ["image/png", "photo.png", 100, 50]);
    assert.equal(transparent.corner[3], 0, "the transparent pixel survives");
  });

  test("a JPEG turned by its orientation mark arrives upright, without any EXIF", TIMEOUT, async () => {
    // Stored 40 \u00d7 20 with red on the left; orientation 6 shows it turned a quarter clockwise.
    const result = await clean({ width: 40, height: 20, type: "image/jpeg", exifOrientation: 6 });
    assert.deepEqual([result.width, result.height], [20, 40]);
    assert.ok(near(result.top, [255, 0, 0]), `top ${result.top}`);
    assert.ok(near(result.bottom, [0, 0, 255]), `bottom ${result.bottom}`);
    assert.equal(result.exif, false);
  });

  test("bytes that don't decode fail, so the file goes unchanged as a plain file", TIMEOUT, async () => {
    const result = await clean({ garbage: true });
    assert.ok(result.error, "cleaning fails");
    person.assertClean();
  });
});
