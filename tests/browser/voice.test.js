// Voice messages recorded through the browsers' fake microphones: they arrive, show their length
// read from the recording's own bytes, and play. Each engine's recorder writes its own kind of
// file (Firefox's WebM has no index, which Chromium can't seek in), so the pair of engines makes
// each side play what the other recorded.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { createInvite, joinChat } from "./support/chat.js";
import { launchFirefox, newFirefoxPerson } from "./support/firefox.js";
import { launchBrowser, newPerson, startServer } from "./support/harness.js";

const TIMEOUT = { timeout: 180000 };
const LONG = { timeout: 60000 };
const RECORD_MS = 3000;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Runs in either engine: the newest voice player from the other side, as facts. */
function theirPlayer() {
  const player = [...document.querySelectorAll("#messages .msg-row:not(.me) .voice-player")].at(-1);
  if (!player) return null;
  return {
    time: player.querySelector(".voice-time").textContent,
    playing: player.classList.contains("playing"),
    label: player.querySelector(".voice-play").ariaLabel,
  };
}

/** Runs in either engine: loads the newest voice message of the other side behind its tap button. */
function tapToLoad() {
  const button = [...document.querySelectorAll("#messages .msg-row:not(.me) .tap-to-load")].at(-1);
  if (!button) return false;
  button.click();
  return true;
}

/** Runs in either engine: presses play on the newest voice player of the other side. */
function pressPlay() {
  [...document.querySelectorAll("#messages .msg-row:not(.me) .voice-play")].at(-1).click();
}

/** Whole seconds of a shown time such as 0:03. */
const seconds = (time) => {
  const [minutes, rest] = time.split(":").map(Number);
  return minutes * 60 + rest;
};

/** Records about three seconds on `page` (either engine) and sends it. */
async function recordAndSend(page) {
  await page.click("#micButton");
  await page.waitForFunction(() => !document.getElementById("recordingBar").hidden, LONG);
  await pause(RECORD_MS);
  await page.click("#recordSend");
}

/**
 * On `page` (either engine; `wait` is its waitForFunction with the right argument order): the
 * voice message arrives behind "Load voice message", shows about three seconds before playing,
 * plays to its end and shows its length again.
 */
async function receiveAndPlay(page, wait) {
  await wait(tapToLoad);
  const before = await wait(theirPlayer).then((handle) => handle.jsonValue());
  assert.equal(before.label, "Play");
  await wait(() => /^\d+:\d\d$/.test([...document.querySelectorAll("#messages .msg-row:not(.me) .voice-time")].at(-1)?.textContent ?? ""));
  const length = seconds((await page.evaluate(theirPlayer)).time);
  assert.ok(length >= 2 && length <= 4, `a three-second recording shows ${length} s`);
  await page.evaluate(pressPlay);
  await wait(() => [...document.querySelectorAll("#messages .msg-row:not(.me) .voice-player")].at(-1)?.classList.contains("playing"));
  await wait(() => !([...document.querySelectorAll("#messages .msg-row:not(.me) .voice-player")].at(-1)?.classList.contains("playing")));
  const after = await page.evaluate(theirPlayer);
  assert.equal(after.label, "Play");
  assert.equal(seconds(after.time), length, "back at the start, showing the length again");
}

describe("voice messages", () => {
  let server;
  let chromium;
  let firefox;

  before(async () => {
    server = await startServer();
    chromium = await launchBrowser();
    firefox = await launchFirefox();
  });

  after(async () => {
    await firefox?.close();
    await chromium?.close();
    await server?.stop();
  });

  test("between two Chromium people: recorded, sent, its length shown before and after playing", TIMEOUT, async () => {
    const creator = await newPerson(chromium);
    const joiner = await newPerson(chromium);
    try {
      await joinChat(creator.page, joiner.page, await createInvite(creator.page, server.origin));
      await recordAndSend(creator.page);
      await creator.page.waitForFunction(() => document.querySelector("#messages .msg-row.me .voice-player") !== null, null, LONG);
      await receiveAndPlay(joiner.page, (predicate) => joiner.page.waitForFunction(predicate, null, LONG));
    } finally {
      await creator.close();
      await joiner.close();
    }
    creator.assertClean();
    joiner.assertClean();
  });

  test("Chromium and Firefox ESR: one each way, each reading the other's format", TIMEOUT, async () => {
    const chrome = await newPerson(chromium);
    const fox = await newFirefoxPerson(firefox);
    try {
      const link = await createInvite(chrome.page, server.origin);
      await fox.page.goto(link);
      await fox.page.click("#joinButton");
      const opened = () => document.getElementById("statusText").textContent === "Not verified";
      await chrome.page.waitForFunction(opened, null, { timeout: 30000 });
      await fox.page.waitForFunction(opened, { timeout: 30000 });

      await recordAndSend(chrome.page);
      await receiveAndPlay(fox.page, (predicate) => fox.page.waitForFunction(predicate, LONG));
      await recordAndSend(fox.page);
      await receiveAndPlay(chrome.page, (predicate) => chrome.page.waitForFunction(predicate, null, LONG));
      const types = await chrome.page.evaluate(async () => {
        const { blobFor } = await import("/modules/ui/urls.js");
        return [...document.querySelectorAll("#messages .voice-player audio")].map((audio) => blobFor(audio.src)?.type);
      });
      // Each engine records in the first format of the list it offers (this Firefox offers WebM too).
      assert.equal(types.length, 2);
      for (const type of types) assert.ok(["audio/webm", "audio/ogg"].includes(type.split(";")[0]), type);
    } finally {
      await chrome.close();
      await fox.close();
    }
    chrome.assertClean();
    fox.assertClean();
  });
});
