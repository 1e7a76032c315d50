// The website in both engines: a Chromium person and a Firefox ESR person in one chat, each
// sending the other a file and a photo. Firefox is driven over WebDriver BiDi, so its steps use
// puppeteer's page and go through the page's own elements.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { createInvite } from "./support/chat.js";
import { launchFirefox, newFirefoxPerson } from "./support/firefox.js";
import { launchBrowser, newPerson, startServer } from "./support/harness.js";

const TIMEOUT = { timeout: 240000 };
const LONG = { timeout: 90000 };

/** Runs in either engine: the newest received download's hash, type and size, from the page's registry. */
async function lastFile() {
  const { blobFor } = await import("/modules/ui/urls.js");
  const link = [...document.querySelectorAll("#messages .msg-row:not(.me) .file-card a.file-download")].at(-1);
  const blob = blobFor(link.href);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()));
  return { hash: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""), type: blob.type, size: blob.size };
}

const receivedCards = () => document.querySelectorAll("#messages .msg-row:not(.me) .file-card").length;
const downloadsReady = () => document.querySelectorAll("#messages .msg-row:not(.me) .file-card a.file-download").length;
const tapsReady = () => document.querySelectorAll("#messages .msg-row:not(.me) .tap-to-load").length;

describe("Chromium and Firefox ESR", () => {
  let server;
  let chromium;
  let firefox;
  let folder;

  before(async () => {
    server = await startServer();
    chromium = await launchBrowser();
    firefox = await launchFirefox();
    folder = mkdtempSync(path.join(tmpdir(), "korvel-engines-"));
  });

  after(async () => {
    await firefox?.close();
    await chromium?.close();
    await server?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  function fixture(name, bytes) {
    const file = path.join(folder, name);
    writeFileSync(file, bytes);
    return { file, hash: createHash("sha256").update(bytes).digest("hex"), size: bytes.length };
  }

  /** A PNG without transparency, made by the page that will send it. */
  async function photoFrom(evaluate, name) {
    const bytes = await evaluate(async () => {
      const canvas = new OffscreenCanvas(320, 200);
      const context = canvas.getContext("2d");
      context.fillStyle = "#2266aa";
      context.fillRect(0, 0, 320, 200);
      context.fillStyle = "#ffcc00";
      context.fillRect(40, 40, 120, 80);
      return [...new Uint8Array(await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer())];
    });
    return fixture(name, Buffer.from(bytes));
  }

  test("a file and a photo each way, whole and cleaned", TIMEOUT, async () => {
    const chrome = await newPerson(chromium);
    const fox = await newFirefoxPerson(firefox);
    try {
      const link = await createInvite(chrome.page, server.origin);
      await fox.page.goto(link);
      await fox.page.click("#joinButton");
      const opened = () => document.getElementById("statusText").textContent === "Not verified";
      await chrome.page.waitForFunction(opened, null, { timeout: 30000 });
      await fox.page.waitForFunction(opened, { timeout: 30000 });

      const data = Buffer.alloc(3 * 1000 * 1000);
      for (let i = 0; i < data.length; i += 4) data.writeUInt32LE((i * 2246822519) >>> 0, i);

      // Chromium → Firefox
      const fromChrome = fixture("from-chromium.bin", data);
      const chromePhoto = await photoFrom((f) => chrome.page.evaluate(f), "chromium.png");
      await chrome.page.setInputFiles("#fileInput", [fromChrome.file, chromePhoto.file]);
      await chrome.page.click("#sendButton");
      await fox.page.waitForFunction(downloadsReady, LONG);
      assert.deepEqual(await fox.page.evaluate(lastFile), { hash: fromChrome.hash, type: "application/octet-stream", size: fromChrome.size });
      await fox.page.waitForFunction(tapsReady, LONG);
      await fox.page.click("#messages .tap-to-load");
      await fox.page.waitForFunction(() => document.querySelector("#messages .image-button img")?.complete === true, LONG);
      const foxSees = await fox.page.evaluate(async () => {
        const image = document.querySelector("#messages .image-button img");
        return { width: image.naturalWidth, height: image.naturalHeight, alt: image.alt };
      });
      assert.deepEqual(foxSees, { width: 320, height: 200, alt: "photo.jpg" });

      // Firefox → Chromium
      const fromFox = fixture("from-firefox.bin", data.subarray(0, 2 * 1000 * 1000 + 7));
      const foxPhoto = await photoFrom((f) => fox.page.evaluate(f), "firefox.png");
      const input = await fox.page.$("#fileInput");
      await input.uploadFile(fromFox.file, foxPhoto.file);
      await fox.page.click("#sendButton");
      await chrome.page.waitForFunction(downloadsReady, null, LONG);
      assert.deepEqual(await chrome.page.evaluate(lastFile), { hash: fromFox.hash, type: "application/octet-stream", size: fromFox.size });
      await chrome.page.waitForFunction(tapsReady, null, LONG);
      await chrome.page.click("#messages .tap-to-load");
      await chrome.page.waitForFunction(() => document.querySelector("#messages .image-button img")?.complete === true, null, LONG);
      const chromeSees = await chrome.page.evaluate(() => {
        const image = document.querySelector("#messages .image-button img");
        return { width: image.naturalWidth, height: image.naturalHeight, alt: image.alt };
      });
      assert.deepEqual(chromeSees, { width: 320, height: 200, alt: "photo.jpg" });
      assert.equal(await chrome.page.evaluate(receivedCards), 2);
      assert.equal(await fox.page.evaluate(receivedCards), 2);
    } finally {
      await chrome.close();
      await fox.close();
    }
    chrome.assertClean();
    fox.assertClean();
  });
});
