// Files between two people through the real server: bytes that arrive exactly as they left, a
// photo that arrives cleaned and opens in the viewer, cancelling from the receiving side, and
// files that go with their messages when those are deleted or disappear.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";

import {
  closeSettings,
  endChat,
  endedWith,
  lastRow,
  openMenu,
  openSettings,
  waitFor,
  waitForListText,
  waitForRows,
} from "./support/chat.js";
import { browserSuite } from "./support/suite.js";

const TIMEOUT = { timeout: 180000 };

/** Stages files in the composer as the Attach button would, then presses Send. */
async function sendFiles(page, files, { text = "", original = false } = {}) {
  await page.setInputFiles("#fileInput", files);
  if (original) await page.check("#originalToggle");
  if (text) await page.fill("#messageInput", text);
  await page.click("#sendButton");
}

/** The SHA-256 of the file behind the newest card's address, read from the page's own registry. */
function hashOfLastFile(page) {
  return page.evaluate(async () => {
    const { blobFor } = await import("/modules/ui/urls.js");
    const link = [...document.querySelectorAll("#messages .file-card a.file-download, #messages .file-card img.file-image")].at(-1);
    const blob = blobFor(link.href ?? link.src);
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()));
    return { hash: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""), type: blob.type, size: blob.size };
  });
}

/** Waits for `predicate` as long as a large file may take on a busy machine. */
const waitLong = (page, predicate) => page.waitForFunction(predicate, null, { timeout: 90000 });

const liveUrls = (page) => page.evaluate(async () => (await import("/modules/ui/urls.js")).liveUrlCount());

const statusOfLastCard = (page) => page.evaluate(() => [...document.querySelectorAll("#messages .file-card")].at(-1)?.querySelector(".file-status")?.textContent);

/**
 * A JPEG made in the page with an EXIF block that holds a GPS position, as phone photos carry.
 * @returns {Promise<Buffer>}
 */
async function photoWithLocation(page) {
  const bytes = await page.evaluate(async () => {
    const canvas = new OffscreenCanvas(640, 480);
    const context = canvas.getContext("2d");
    context.fillStyle = "#3a7";
    context.fillRect(0, 0, 640, 480);
    context.fillStyle = "#fff";
    context.fillRect(100, 100, 200, 120);
    const jpeg = new Uint8Array(await (await canvas.convertToBlob({ type: "image/jpeg", quality: 0.9 })).arrayBuffer());
    // Big-endian TIFF: IFD0 with one entry, the GPS IFD pointer; the GPS IFD with the latitude
    // reference "N" and the marker text "GPSDATA" in a maker note the test looks for afterwards.
    const tiff = [
      0x4d, 0x4d, 0x00, 0x2a, 0x00, 0x00, 0x00, 0x08,
      0x00, 0x01, 0x88, 0x25, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x02,
      0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x4e, 0x00, 0x00, 0x00,
      0x00, 0x1b, 0x00, 0x07, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x3a,
      0x00, 0x00, 0x00, 0x00,
      ...new TextEncoder().encode("GPSDATA"),
    ];
    const payload = [...new TextEncoder().encode("Exif"), 0, 0, ...tiff];
    const length = payload.length + 2;
    const app1 = [0xff, 0xe1, length >> 8, length & 0xff, ...payload];
    return [...jpeg.subarray(0, 2), ...app1, ...jpeg.subarray(2)];
  });
  return Buffer.from(bytes);
}

describe("files between two people", () => {
  const suite = browserSuite();
  // Large files go to the page from disk, as a person's chosen files do; the protocol that drives
  // the browser carries small ones inline only.
  const folder = mkdtempSync(path.join(tmpdir(), "korvel-files-"));
  after(() => rmSync(folder, { recursive: true, force: true }));
  const onDisk = (name, data) => {
    const file = path.join(folder, name);
    writeFileSync(file, data);
    return file;
  };

  test("a 20 MB file arrives byte for byte, and the sender's card goes from progress to sent", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    const data = Buffer.alloc(20 * 1000 * 1000);
    for (let i = 0; i < data.length; i += 4) data.writeUInt32LE((i * 2654435761) >>> 0, i);
    const expected = createHash("sha256").update(data).digest("hex");

    await sendFiles(creator.page, [onDisk("archive.bin", data)]);
    await waitLong(creator.page, () => /^Sending \d+%/.test([...document.querySelectorAll(".file-card .file-status")].at(-1)?.textContent ?? ""));
    await waitLong(joiner.page, () => document.querySelector("#messages .file-card a.file-download") !== null);
    await waitLong(creator.page, () => document.querySelector("#messages .msg-row.me .ticks")?.dataset.state === "delivered");

    const received = await hashOfLastFile(joiner.page);
    assert.deepEqual(received, { hash: expected, type: "application/octet-stream", size: data.length });
    const name = await joiner.page.locator("#messages .file-card .file-name").innerText();
    assert.equal(name, "archive.bin");
    assert.equal(await creator.page.locator("#messages .file-card .file-progress").isVisible(), false, "the progress area folds away once sent");
  });

  test("a photo with a location arrives cleaned, shows after a tap and opens in the viewer", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    const photo = await photoWithLocation(creator.page);
    assert.ok(photo.includes("GPSDATA"), "the fixture carries its location");
    await sendFiles(creator.page, [{ name: "IMG_2041.jpg", mimeType: "image/jpeg", buffer: photo }], { text: "the garden" });

    await waitFor(joiner.page, () => document.querySelector("#messages .tap-to-load") !== null);
    assert.match(await joiner.page.locator("#messages .tap-to-load").innerText(), /^Show image \(.+\)$/);
    await joiner.page.click("#messages .tap-to-load");
    await waitFor(joiner.page, () => document.querySelector("#messages .image-button img")?.complete === true);
    assert.equal(await joiner.page.locator("#messages .attachment-text").innerText(), "the garden");

    const cleaned = await joiner.page.evaluate(async () => {
      const { blobFor } = await import("/modules/ui/urls.js");
      const image = document.querySelector("#messages .image-button img");
      const bytes = new Uint8Array(await blobFor(image.src).arrayBuffer());
      const text = Array.from(bytes, (b) => String.fromCharCode(b)).join("");
      return { type: blobFor(image.src).type, exif: text.includes("Exif"), gps: text.includes("GPSDATA"), width: image.naturalWidth, alt: image.alt };
    });
    assert.deepEqual(cleaned, { type: "image/jpeg", exif: false, gps: false, width: 640, alt: "photo.jpg" });

    await joiner.page.click("#messages .image-button");
    await joiner.page.waitForSelector("#viewer", { state: "visible" });
    assert.equal(await joiner.page.locator("#viewerName").innerText(), "photo.jpg");
    await joiner.page.keyboard.press("Escape");
    await joiner.page.waitForSelector("#viewer", { state: "hidden" });
  });

  test("a photo that can't be cleaned goes only when the person agrees, as the file it is", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    // HEIC from a phone: the browser cannot decode it, so its metadata cannot be taken out.
    const heic = { name: "IMG_2231.heic", mimeType: "image/heic", buffer: Buffer.from("\0\0\0\x18ftypheic not really a picture") };
    await sendFiles(creator.page, [heic]);
    await creator.page.waitForSelector("#choiceDialog", { state: "visible" });
    assert.equal(await creator.page.locator("#choiceTitle").innerText(), "Send this photo as it is?");
    assert.match(await creator.page.locator("#choiceText").innerText(), /^\u201cIMG_2231\.heic\u201d couldn\u2019t be cleaned/);
    await creator.page.click("#choiceCancel");
    await creator.page.waitForSelector("#choiceDialog", { state: "hidden" });
    assert.equal(await creator.page.locator("#messages .file-card").count(), 0, "declined, nothing goes");

    await sendFiles(creator.page, [heic]);
    await creator.page.waitForSelector("#choiceDialog", { state: "visible" });
    await creator.page.click("#choiceConfirm");
    await waitFor(joiner.page, () => document.querySelector("#messages .file-download")?.getAttribute("download") === "IMG_2231.heic");
    assert.equal((await hashOfLastFile(joiner.page)).type, "application/octet-stream");
  });

  test("the receiver cancels, and the sender's card reads Cancelled by them", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    const data = Buffer.alloc(60 * 1000 * 1000, 1);
    await sendFiles(creator.page, [onDisk("slow.bin", data)]);
    await waitFor(joiner.page, () => document.querySelector("#messages .file-cancel")?.checkVisibility() === true);
    await joiner.page.click("#messages .file-cancel");
    await waitFor(joiner.page, () => [...document.querySelectorAll(".file-card .file-status")].at(-1)?.textContent === "Cancelled");
    await waitFor(creator.page, () => [...document.querySelectorAll(".file-card .file-status")].at(-1)?.textContent === "Cancelled by them");
    assert.equal(await joiner.page.locator("#messages .file-download").count(), 0, "nothing to download");
    assert.equal(await statusOfLastCard(creator.page), "Cancelled by them");
  });

  test("deleting a file for both and a file that disappears take their cards and addresses on both sides", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat({ clock: true });
    const before = await Promise.all([liveUrls(creator.page), liveUrls(joiner.page)]);
    const photo = await photoWithLocation(creator.page);
    await sendFiles(creator.page, [{ name: "a.jpg", mimeType: "image/jpeg", buffer: photo }]);
    await waitFor(joiner.page, () => document.querySelector("#messages .tap-to-load, #messages .image-button") !== null);
    await waitFor(joiner.page, () => document.querySelector("#messages .file-progress")?.checkVisibility() === false);
    assert.equal(await liveUrls(creator.page), before[0] + 1);
    assert.equal(await liveUrls(joiner.page), before[1] + 1);

    await openMenu(lastRow(creator.page));
    await creator.page.click("#menuDelete");
    for (const side of [creator, joiner]) {
      await waitFor(side.page, () => document.querySelector("#messages .bubble.deleted") !== null);
      assert.equal(await side.page.locator("#messages .file-card").count(), 0);
    }
    assert.deepEqual(await Promise.all([liveUrls(creator.page), liveUrls(joiner.page)]), before);

    await openSettings(creator.page);
    await creator.page.click('#disappearGroup input[value="30"]');
    await closeSettings(creator.page);
    await waitForListText(joiner.page, "They turned on disappearing messages.");
    await sendFiles(creator.page, [{ name: "short.txt", mimeType: "text/plain", buffer: Buffer.from("short-lived") }]);
    await waitFor(joiner.page, () => document.querySelector("#messages .file-card a.file-download") !== null);
    assert.equal(await liveUrls(joiner.page), before[1] + 1);
    for (const side of [creator, joiner]) await side.page.clock.fastForward(31000);
    for (const side of [creator, joiner]) {
      await waitForRows(side.page, 1);  // the deleted placeholder stays; the file went
      assert.equal(await side.page.locator("#messages .file-card").count(), 0);
    }
    assert.deepEqual(await Promise.all([liveUrls(creator.page), liveUrls(joiner.page)]), before);
  });

  test("ending the chat while a 100 MB file is going out ends it for both without waiting for the file", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    // The goodbye waits behind whatever of the file is already in the channel's buffer, up to a
    // megabyte, and the sender hangs up 1.5 s after queueing it. When the machine is busy the
    // link here can drain slower than that, and the other side then rightly sees the chat as lost
    // (the connection's tests cover that bound). Slowing the sending page keeps its buffer near
    // empty, as on a link faster than the sender, so this test sees the goodbye overtake the file.
    const cdp = await creator.page.context().newCDPSession(creator.page);
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: 6 });
    await sendFiles(creator.page, [onDisk("huge.bin", Buffer.alloc(100 * 1024 * 1024, 5))]);
    await waitLong(joiner.page, () => /^Receiving \d+%/.test(document.querySelector("#messages .file-status")?.textContent ?? ""));
    await joiner.page.evaluate(() => {
      window.__fileArrived = false;
      new MutationObserver(() => {
        if (document.querySelector("#messages .file-download")) window.__fileArrived = true;
      }).observe(document.getElementById("messages"), { subtree: true, childList: true });
    });
    await endChat(creator.page);
    // Waiting for the file to drain first would take far longer than the end screen is given.
    assert.match((await endedWith(creator.page)).text, /^You ended the chat/);
    assert.match((await endedWith(joiner.page)).text, /^The other person ended the chat/);
    assert.equal(await joiner.page.evaluate(() => window.__fileArrived), false, "the goodbye overtook the file");
  });
});
