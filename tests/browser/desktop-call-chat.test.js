// Calls in the desktop program, through the real chat: the program under a virtual display with
// its test camera and tone, Chromium with its fake devices (and Firefox ESR once), through a real
// korvel-server. The program's web view has no WebRTC, so its page's call runs on the native
// connection: its sound is measured natively, its picture is read from the page's call screen.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  callFacts, facts, inboundMedia, mediaGrows, pollUntil, recordPeerConnections, systemLines, waitForCall, waitForLine,
} from "./support/call-page.js";
import { startDesktop } from "./support/desktop.js";
import { browserJoinsDesktop } from "./support/desktop-page.js";
import { launchFirefox, newFirefoxPerson } from "./support/firefox.js";
import { browserSuite } from "./support/suite.js";

const TIMEOUT = { timeout: 240000 };
const RING_MS = 45000;
const RUNNING = /^\d+:\d\d$/;
// The virtual display the program runs under: what its shared screen measures.
const DISPLAY_SIZE = [1280, 900];

// ---------------------------------------------------------------------------------------------
// The desktop side, read and driven through its page

const desktopFacts = (desktop) => desktop.evaluate(`return (${callFacts})();`);
const desktopLines = (desktop) => desktop.evaluate(`return (${systemLines})();`);
const desktopClick = (desktop, id) => desktop.evaluate(`document.getElementById(args).click();`, id);

function desktopWaitsForCall(desktop, wanted) {
  const shows = (shown) => Object.entries(wanted).every(([key, value]) => JSON.stringify(shown[key]) === JSON.stringify(value));
  return pollUntil(() => desktopFacts(desktop), shows, `the desktop showing ${JSON.stringify(wanted)}`);
}

async function desktopWaitsForLine(desktop, pattern) {
  const all = await pollUntil(() => desktopLines(desktop), (read) => pattern.test(read.at(-1) ?? ""), `a desktop line like ${pattern}`);
  return all.at(-1);
}

/**
 * The loudest sound the program's connections receive over a few seconds, in dBFS: a browser's
 * fake microphone beeps (Chromium's once a second), so one reading may fall between beeps.
 */
const desktopLevel = (desktop) => desktop.evaluate(`
  let level = -1000;
  for (let round = 0; round < 30 && level <= -60; round++) {
    for (let id = 1; id <= 8; id++) {
      const stats = await window.__KORVEL_IPC__.invoke("rtc_media_stats", { id }).catch(() => null);
      for (const receiver of stats?.receivers ?? []) {
        if (receiver.kind === "audio" && typeof receiver.level === "number") level = Math.max(level, receiver.level);
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return level;`);

/**
 * The other side's picture on the desktop's call screen, where the page draws it on a canvas in
 * the <video>'s place: its size, once what it shows has changed.
 */
const desktopPicture = (desktop) => desktop.waitFor(`
  const video = document.getElementById("remoteVideo");
  const canvas = video.nextElementSibling;
  const shown = video.style.display === "none" && canvas?.localName === "canvas" && !canvas.hidden &&
    canvas.getBoundingClientRect().width > 0 && canvas.width > 0;
  if (!shown) return null;
  const look = () => canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  const first = look();
  await new Promise((resolve) => setTimeout(resolve, 500));
  const second = look();
  const moved = first.length !== second.length || first.some((value, at) => value !== second[at]);
  return moved ? [canvas.width, canvas.height] : null;`,
{ what: "the other side's moving picture", timeout: 30000 });

// ---------------------------------------------------------------------------------------------
// The browser side

/** The size of the picture the page receives, once it has one. */
const browserPicture = (page) => page.evaluate(() => {
  const video = document.getElementById("remoteVideo");
  return [video.videoWidth, video.videoHeight];
});

/** The loudest level the page's received sound reaches over a few seconds (0 to 1). */
const browserLevel = (page) => page.evaluate(async () => {
  let level = 0;
  for (let round = 0; round < 30 && level <= 0.001; round++) {
    for (const pc of window.__peerConnections) {
      (await pc.getStats()).forEach((report) => {
        if (report.type === "inbound-rtp" && report.kind === "audio") level = Math.max(level, report.audioLevel ?? 0);
      });
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return level;
});

const running = (read) => pollUntil(read, ({ status }) => RUNNING.test(status), "the running time");

// ---------------------------------------------------------------------------------------------

describe("calls in the desktop program, through the real chat", () => {
  const suite = browserSuite();
  const desktops = [];

  after(async () => {
    for (const desktop of desktops) await desktop.stop();
  });

  /** The program (with its test devices unless told) and a Chromium person in an open chat. */
  async function openChat({ testMedia = true, clock = false } = {}) {
    const desktop = await startDesktop(suite.server.origin, { testMedia });
    desktops.push(desktop);
    const { page } = await suite.person({ clock });
    await page.addInitScript(recordPeerConnections);
    await browserJoinsDesktop(desktop, page);
    await waitForCall(page, { callButtons: true });
    await desktopWaitsForCall(desktop, { callButtons: true });
    return { desktop, page };
  }

  test("the desktop calls with video: sound and pictures both ways, its screen shared, hung up in Chromium", TIMEOUT, async () => {
    const { desktop, page } = await openChat();
    await desktopClick(desktop, "videoCallButton");
    await desktopWaitsForCall(desktop, { status: "Calling\u2026", camera: true, preview: true });
    await waitForCall(page, { banner: "Incoming video call" });
    await page.click("#callAccept");
    await running(() => facts(page));
    await running(() => desktopFacts(desktop));

    const received = await mediaGrows(page, ["audioBytes", "videoBytes", "framesDecoded"]);
    assert.ok(received.framesDecoded > 0);
    await pollUntil(() => browserPicture(page), ([width]) => width === 640, "the desktop's test pattern at 640 wide");
    assert.ok(await browserLevel(page) > 0.001, "the desktop's tone reaches Chromium above silence");
    assert.ok((await desktopPicture(desktop))[0] > 0);
    const level = await desktopLevel(desktop);
    assert.ok(level > -60, `Chromium's sound reaches the desktop above silence (${level} dBFS)`);
    // On the desktop's screen both pictures are the canvases the page draws them on, in the
    // videos' places, and they keep changing.
    for (const which of ["remote-video", "local-video"]) {
      assert.ok(await desktop.waitFor(`
        const canvas = document.querySelector("#callScreen canvas." + args);
        if (!canvas || canvas.hidden || canvas.getBoundingClientRect().width === 0) return false;
        const sample = () => Array.from(canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data
          .filter((_, i) => i % 4096 === 0)).join();
        const before = sample();
        await new Promise((resolve) => setTimeout(resolve, 300));
        return sample() !== before;`, { args: which, what: `the ${which} canvas changing on screen` }));
    }

    // What covers the chat covers the pictures: the privacy shield, once the window is in the
    // background, and a dialog.
    const onTop = () => desktop.evaluate(`
      const box = document.querySelector("#callScreen canvas.remote-video").getBoundingClientRect();
      const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return top.closest("dialog")?.id ?? top.closest("#privacyShield")?.id ?? top.localName + "." + top.className;`);
    // A fresh home greets with its first-run choices, a dialog over everything.
    await desktop.evaluate(`document.getElementById("welcomeDone")?.click();`);
    assert.equal(await onTop(), "canvas.remote-video");
    await desktop.evaluate(`window.korvelOpenSettings();`);
    assert.equal(await onTop(), "settingsDialog");
    await desktop.evaluate(`document.querySelector('#settingsDialog [data-app-setting="privacyBlur"]').click();`);
    await desktop.evaluate(`document.getElementById("settingsDialog").close();`);
    await desktop.waitFor(`return window.korvelWindowFocused(false), !document.getElementById("privacyShield").hidden;`,
      { what: "the privacy shield" });
    assert.equal(await onTop(), "privacyShield");
    await desktop.evaluate(`window.korvelWindowFocused(true); document.getElementById("privacyShield").click();`);
    assert.equal(await onTop(), "canvas.remote-video");

    await desktopWaitsForCall(desktop, { share: true });
    await desktopClick(desktop, "shareButton");
    await desktopWaitsForCall(desktop, { screen: ["sharing"], note: true });
    await waitForCall(page, { screen: ["remote-sharing"] });
    await pollUntil(() => browserPicture(page), (size) => JSON.stringify(size) === JSON.stringify(DISPLAY_SIZE),
      "the desktop's screen in place of its camera");

    await page.click("#hangUpButton");
    assert.match(await waitForLine(page, /^Call ended/), /^Call ended · \d+:\d\d$/);
    assert.match(await desktopWaitsForLine(desktop, /^Call ended/), /^Call ended · \d+:\d\d$/);
    await desktopWaitsForCall(desktop, { screen: null, callButtons: true });
    // Every device the call opened is released with it: none of the tracks it had is known any more.
    assert.deepEqual(await desktop.evaluate(`
      const known = [];
      for (let track = 1; track <= 16; track++) {
        await window.__KORVEL_IPC__.invoke("rtc_track_enabled", { track, enabled: true }).then(() => known.push(track), () => {});
      }
      return known;`), []);
  });

  test("Chromium calls with voice: the desktop takes it, both hear each other, it shares its screen and hangs up", TIMEOUT, async () => {
    const { desktop, page } = await openChat();
    await page.click("#voiceCallButton");
    await desktopWaitsForCall(desktop, { banner: "Incoming voice call" });
    await desktopClick(desktop, "callAccept");
    await running(() => facts(page));
    await running(() => desktopFacts(desktop));
    await mediaGrows(page, ["audioBytes"]);
    assert.ok(await browserLevel(page) > 0.001, "the desktop's tone reaches Chromium above silence");
    const level = await desktopLevel(desktop);
    assert.ok(level > -60, `Chromium's sound reaches the desktop above silence (${level} dBFS)`);
    assert.deepEqual((await page.evaluate(inboundMedia)).framesDecoded, 0);

    // A screen shared in a voice call needs a video section the call did not have.
    await desktopWaitsForCall(desktop, { share: true });
    await desktopClick(desktop, "shareButton");
    await waitForCall(page, { screen: ["remote-sharing", "voice"] });
    await pollUntil(() => browserPicture(page), (size) => JSON.stringify(size) === JSON.stringify(DISPLAY_SIZE),
      "the desktop's screen in a voice call");

    await desktopClick(desktop, "hangUpButton");
    assert.match(await desktopWaitsForLine(desktop, /^Call ended/), /^Call ended · \d+:\d\d$/);
    assert.match(await waitForLine(page, /^Call ended/), /^Call ended · \d+:\d\d$/);
    await waitForCall(page, { screen: null, callButtons: true });
  });

  test("declined on the desktop, and a call it never answers gives up after 45 s", TIMEOUT, async () => {
    const { desktop, page } = await openChat({ clock: true });
    await page.click("#videoCallButton");
    await desktopWaitsForCall(desktop, { banner: "Incoming video call" });
    await desktopClick(desktop, "callDecline");
    assert.equal(await waitForLine(page, /^Call declined/), "Call declined.");
    assert.equal(await desktopWaitsForLine(desktop, /^You declined/), "You declined the call.");
    await desktopWaitsForCall(desktop, { banner: null, callButtons: true });

    // Chromium's clock stands still from here, so only the test moves its ringing on.
    await page.clock.pauseAt(Date.now() + 1000);
    await page.click("#voiceCallButton");
    await desktopWaitsForCall(desktop, { banner: "Incoming voice call" });
    await page.clock.fastForward(RING_MS);
    assert.equal(await waitForLine(page, /^No answer/), "No answer.");
    assert.equal(await desktopWaitsForLine(desktop, /^Missed call/), "Missed call.");
    await desktopWaitsForCall(desktop, { banner: null, callButtons: true });
  });

  test("a desktop without a microphone or camera says so and the chat goes on", TIMEOUT, async () => {
    // No test devices, no sound server in the program's private session, no camera device.
    const { desktop, page } = await openChat({ testMedia: false });
    await desktopClick(desktop, "videoCallButton");
    assert.match(await desktopWaitsForLine(desktop, /^Couldn/), /^Couldn\u2019t use your microphone or camera\. /);
    await desktopWaitsForCall(desktop, { screen: null, callButtons: true });
    assert.deepEqual(await facts(page).then(({ banner }) => banner), null);
    await desktop.evaluate(`const input = document.getElementById("messageInput");
      input.value = "still here";
      input.dispatchEvent(new Event("input", { bubbles: true }));
      document.getElementById("sendButton").click();`);
    await page.waitForFunction(() => document.getElementById("messages").textContent.includes("still here"));
  });

  describe("with Firefox ESR", () => {
    let firefox;

    before(async () => {
      firefox = await launchFirefox();
    });

    after(async () => {
      await firefox?.close();
    });

    test("Firefox calls the desktop with video: pictures both ways, hung up in Firefox", TIMEOUT, async () => {
      const desktop = await startDesktop(suite.server.origin, { testMedia: true });
      desktops.push(desktop);
      const fox = await newFirefoxPerson(firefox);
      try {
        await fox.page.evaluateOnNewDocument(recordPeerConnections);
        await browserJoinsDesktop(desktop, fox.page);
        await waitForCall(fox.page, { callButtons: true });
        await fox.page.click("#videoCallButton");
        await desktopWaitsForCall(desktop, { banner: "Incoming video call" });
        await desktopClick(desktop, "callAccept");
        await running(() => facts(fox.page));
        await running(() => desktopFacts(desktop));
        const received = await mediaGrows(fox.page, ["audioBytes", "videoBytes", "framesDecoded"]);
        assert.ok(received.framesDecoded > 0);
        assert.ok((await desktopPicture(desktop))[0] > 0);

        await fox.page.click("#hangUpButton");
        assert.match(await waitForLine(fox.page, /^Call ended/), /^Call ended · \d+:\d\d$/);
        assert.match(await desktopWaitsForLine(desktop, /^Call ended/), /^Call ended · \d+:\d\d$/);
      } finally {
        await fox.close();
      }
      fox.assertClean();
    });
  });
});
