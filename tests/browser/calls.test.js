// Calls between two people through the real server, on the browsers' fake camera, microphone and
// screen: a video call rings, is taken, carries sound and pictures both ways, shares a screen
// and hangs up; a voice call is turned down; a call nobody answers gives up after 45 seconds on
// Playwright's clock; and a voice call between Chromium and Firefox ESR carries sound both ways.
//
// The harness's Chromium switches for fake media also answer a screen request at once with a
// fake 1280×720 monitor, so no switch that picks a capture source is needed. Media flow is read
// from the page's own peer connection, which an init script records as the page makes it.
// Screenshots of the banner and the call screen in both themes go to a folder outside the
// repository (KORVEL_SCREENSHOTS, else a folder in the system's temporary directory).

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { before, after, describe, test } from "node:test";

import { createInvite, joinChat } from "./support/chat.js";
import { launchFirefox, newFirefoxPerson } from "./support/firefox.js";
import {
  facts, inboundMedia, mediaGrows, pollUntil, recordPeerConnections, sentTracks, waitForCall, waitForLine,
} from "./support/call-page.js";
import { browserSuite } from "./support/suite.js";

const TIMEOUT = { timeout: 240000 };
const RING_MS = 45000;
const SHOTS = process.env.KORVEL_SCREENSHOTS ?? path.join(tmpdir(), "korvel-call-screenshots");

// ---------------------------------------------------------------------------------------------
// Run in the page (either engine)

/** The shared screen ends as the platform's own stop control ends it. */
function stopScreenFromPlatform() {
  const track = window.__peerConnections.at(-1).getSenders().map((sender) => sender.track)
    .find((candidate) => candidate?.label.startsWith("screen"));
  track.stop();
  track.dispatchEvent(new Event("ended"));
}

// ---------------------------------------------------------------------------------------------

async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

// ---------------------------------------------------------------------------------------------

describe("calls", () => {
  const suite = browserSuite();

  /** Two Chromium people in an open chat whose peer connections are recorded. */
  async function openChat({ creator: creatorOptions = {}, joiner: joinerOptions = {}, ...shared } = {}) {
    const creator = await suite.person({ ...shared, ...creatorOptions });
    const joiner = await suite.person({ ...shared, ...joinerOptions });
    for (const { page } of [creator, joiner]) await page.addInitScript(recordPeerConnections);
    await joinChat(creator.page, joiner.page, await createInvite(creator.page, suite.server.origin));
    return { creator: creator.page, joiner: joiner.page };
  }

  test("a video call: rings, is taken, media both ways, a screen instead of the camera, hung up", TIMEOUT, async () => {
    const { creator, joiner } = await openChat({ joiner: { colorScheme: "dark" } });
    await waitForCall(creator, { callButtons: true });
    assert.deepEqual(await creator.evaluate(inboundMedia), { audioBytes: 0, videoBytes: 0, framesDecoded: 0 });

    await creator.click("#videoCallButton");
    await waitForCall(creator, { screen: [], status: "Calling\u2026", callButtons: false, camera: true, preview: true, share: false });
    await waitForCall(joiner, { banner: "Incoming video call", screen: null, callButtons: false });
    await shot(joiner, "banner-video-dark");
    await shot(creator, "calling-light");

    await joiner.click("#callAccept");
    for (const page of [creator, joiner]) {
      await waitForCall(page, { banner: null, screen: [], camera: true, preview: true, share: true });
      await pollUntil(() => facts(page), ({ status }) => /^\d+:\d\d$/.test(status), "the running time");
    }
    for (const page of [creator, joiner]) {
      const received = await mediaGrows(page, ["audioBytes", "videoBytes", "framesDecoded"]);
      assert.ok(received.framesDecoded > 0);
      assert.ok(await page.evaluate(() => document.getElementById("remoteVideo").videoWidth > 0));
      assert.deepEqual((await page.evaluate(sentTracks)).video.length, 1);
    }
    await shot(creator, "video-call-light");
    await shot(joiner, "video-call-dark");

    // Mute and camera off: the toggles pressed, their tracks off, then both back on.
    const toggles = () => ["muteButton", "cameraButton"].map((id) => {
      const button = document.getElementById(id);
      return [button.getAttribute("aria-pressed"), button.getAttribute("aria-label")];
    });
    // The microphone then the camera, as they go out (the preview shows the camera alone).
    const enabledTracks = () => ["audio", "video"].map((kind) => window.__peerConnections.at(-1).getSenders()
      .find((sender) => sender.track?.kind === kind).track.enabled);
    await joiner.click("#muteButton");
    await joiner.click("#cameraButton");
    assert.deepEqual(await joiner.evaluate(toggles), [["true", "Unmute"], ["true", "Turn camera on"]]);
    assert.deepEqual(await joiner.evaluate(enabledTracks), [false, false]);
    await shot(joiner, "toggles-pressed-dark");
    await joiner.click("#muteButton");
    await joiner.click("#cameraButton");
    assert.deepEqual(await joiner.evaluate(toggles), [["false", "Mute"], ["false", "Turn camera off"]]);
    assert.deepEqual(await joiner.evaluate(enabledTracks), [true, true]);

    // Sharing a screen replaces the camera on the same sender; stopping puts the camera back.
    const camera = (await creator.evaluate(sentTracks)).video[0];
    await creator.click("#shareButton");
    await waitForCall(creator, { screen: ["sharing"], note: true });
    await waitForCall(joiner, { screen: ["remote-sharing"] });
    assert.match((await creator.evaluate(sentTracks)).video[0], /^screen/);
    assert.equal(await creator.getAttribute("#shareButton", "aria-pressed"), "true");
    await mediaGrows(joiner, ["framesDecoded"]);
    await shot(creator, "sharing-light");
    await shot(joiner, "remote-sharing-dark");
    await creator.click("#shareButton");
    await waitForCall(creator, { screen: [], note: false });
    await waitForCall(joiner, { screen: [] });
    assert.deepEqual((await creator.evaluate(sentTracks)).video, [camera]);

    // The platform's own stop control ends it the same way.
    await joiner.click("#shareButton");
    await waitForCall(creator, { screen: ["remote-sharing"] });
    await joiner.evaluate(stopScreenFromPlatform);
    await waitForCall(joiner, { screen: [], note: false });
    await waitForCall(creator, { screen: [] });
    assert.equal((await joiner.evaluate(sentTracks)).video.length, 1);
    assert.doesNotMatch((await joiner.evaluate(sentTracks)).video[0], /^screen/);

    await creator.click("#hangUpButton");
    const ended = [];
    for (const page of [creator, joiner]) {
      ended.push(await waitForLine(page, /^Call ended · \d+:\d\d$/));
      await waitForCall(page, { screen: null, banner: null, callButtons: true });
      assert.deepEqual(await page.evaluate(sentTracks), { audio: [], video: [] }, "no device stays on the line");
    }
    const seconds = ended.map((text) => text.match(/(\d+):(\d\d)$/).slice(1).map(Number)).map(([m, s]) => m * 60 + s);
    assert.ok(seconds.every((value) => value >= 1 && value < 240), ended.join(" / "));
    // Each side counts from its own activation, which are one message apart: on a starved machine
    // that message can take seconds, so the two times agree within a few seconds, not to the second.
    assert.ok(Math.abs(seconds[0] - seconds[1]) <= 5, ended.join(" / "));
  });

  test("a voice call turned down", TIMEOUT, async () => {
    const { creator, joiner } = await openChat({ joiner: { colorScheme: "dark" } });
    await waitForCall(joiner, { callButtons: true });
    await joiner.click("#voiceCallButton");
    await waitForCall(joiner, { screen: ["voice"], status: "Calling\u2026", camera: false, preview: false });
    await shot(joiner, "calling-voice-dark");
    await waitForCall(creator, { banner: "Incoming voice call" });
    await shot(creator, "banner-voice-light");
    await creator.click("#callDecline");
    assert.equal(await waitForLine(creator, /declined/), "You declined the call.");
    assert.equal(await waitForLine(joiner, /declined/), "Call declined.");
    for (const page of [creator, joiner]) await waitForCall(page, { banner: null, screen: null, callButtons: true });
    assert.deepEqual(await joiner.evaluate(sentTracks), { audio: [], video: [] });
  });

  test("a voice call's screen, and a call nobody answers for 45 seconds", TIMEOUT, async () => {
    const { creator, joiner } = await openChat({ clock: true, creator: { colorScheme: "dark" } });
    await waitForCall(creator, { callButtons: true });
    // Both clocks stand still at one moment from here on, so only the test moves the call's time.
    const moment = Date.now() + 60000;
    for (const page of [creator, joiner]) await page.clock.pauseAt(moment);

    // Answered first, to see the voice call's screen in both themes.
    await creator.click("#voiceCallButton");
    await waitForCall(joiner, { banner: "Incoming voice call" });
    await shot(joiner, "banner-voice-light-2");
    await joiner.click("#callAccept");
    for (const page of [creator, joiner]) await waitForCall(page, { screen: ["voice"], status: "0:00", share: true });
    for (const page of [creator, joiner]) await mediaGrows(page, ["audioBytes"]);
    for (const page of [creator, joiner]) await page.clock.runFor(61000);
    await waitForCall(creator, { status: "1:01" });
    await shot(creator, "voice-call-dark");
    await shot(joiner, "voice-call-light");
    await joiner.click("#hangUpButton");
    assert.equal(await waitForLine(joiner, /^Call ended/), "Call ended · 1:01");
    assert.equal(await waitForLine(creator, /^Call ended/), "Call ended · 1:01");

    // Then nobody answers.
    await joiner.click("#videoCallButton");
    await waitForCall(creator, { banner: "Incoming video call" });
    for (const page of [creator, joiner]) await page.clock.fastForward(RING_MS - 1000);
    assert.deepEqual([(await facts(joiner)).status, (await facts(creator)).banner], ["Calling\u2026", "Incoming video call"]);
    for (const page of [joiner, creator]) await page.clock.fastForward(1000);
    assert.equal(await waitForLine(joiner, /\.$/), "No answer.");
    assert.equal(await waitForLine(creator, /\.$/), "Missed call.");
    for (const page of [creator, joiner]) await waitForCall(page, { banner: null, screen: null, callButtons: true });
  });

  describe("with Firefox ESR", () => {
    let firefox;

    before(async () => {
      firefox = await launchFirefox();
    });

    after(async () => {
      await firefox?.close();
    });

    test("a voice call from Firefox to Chromium carries sound both ways", TIMEOUT, async () => {
      const chrome = await suite.person();
      await chrome.page.addInitScript(recordPeerConnections);
      const fox = await newFirefoxPerson(firefox);
      try {
        await fox.page.evaluateOnNewDocument(recordPeerConnections);
        const link = await createInvite(chrome.page, suite.server.origin);
        await fox.page.goto(link);
        await fox.page.click("#joinButton");
        for (const page of [chrome.page, fox.page]) await waitForCall(page, { callButtons: true });

        await fox.page.click("#voiceCallButton");
        await waitForCall(chrome.page, { banner: "Incoming voice call" });
        await chrome.page.click("#callAccept");
        for (const page of [chrome.page, fox.page]) {
          await pollUntil(() => facts(page), ({ status }) => /^\d+:\d\d$/.test(status), "the running time");
          await mediaGrows(page, ["audioBytes"]);
        }

        await chrome.page.click("#hangUpButton");
        assert.match(await waitForLine(chrome.page, /^Call ended/), /^Call ended · \d+:\d\d$/);
        assert.match(await waitForLine(fox.page, /^Call ended/), /^Call ended · \d+:\d\d$/);
        await waitForCall(fox.page, { screen: null, callButtons: true });
      } finally {
        await fox.close();
      }
      fox.assertClean();
    });
  });
});
