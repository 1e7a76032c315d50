// The desktop program's native call media against a real browser: a native connection in the
// real program's page (test sources) and the browser's own peer connection (its fake devices), the
// descriptions and candidates handed across by the test as the chat's channel would carry them.
// The browser calls first; then the desktop puts its own tracks on, on the same sections. And the
// limit webrtcbin sets: a negotiated direction never changes. One suite, run against Chromium and
// Firefox ESR by their own test files.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import { startDesktop } from "./desktop.js";
import { startServer } from "./harness.js";

const TIMEOUT = { timeout: 180000 };

// The desktop side: a native connection with its channel, candidates kept for the test to take.
const DESKTOP_SIDE = `
  const { BridgePeerConnection } = await import("/modules/rtc-bridge.js");
  const { registerNativeTrack } = await import("/modules/rtc-bridge/media.js");
  const ipc = window.__KORVEL_IPC__;
  const pc = new BridgePeerConnection({}, ipc);
  const side = { pc, ipc, candidates: [], tracks: [], negotiations: 0, registerNativeTrack };
  pc.onicecandidate = (event) => event.candidate && side.candidates.push(event.candidate.toJSON());
  pc.ontrack = (event) => side.tracks.push(event.track);
  pc.onnegotiationneeded = () => (side.negotiations += 1);
  side.channel = pc.createDataChannel("korvel");
  side.opened = new Promise((resolve) => (side.channel.onopen = resolve));
  await pc.setLocalDescription();
  window.desktopSide = side;
  return pc.localDescription.toJSON();`;

// The browser side, answering the chat's data-channel offer.
const BROWSER_SIDE = async (offer) => {
  const pc = new RTCPeerConnection();
  const side = { pc, candidates: [], tracks: [], negotiations: 0 };
  pc.onicecandidate = (event) => event.candidate && side.candidates.push(event.candidate.toJSON());
  pc.ontrack = (event) => side.tracks.push(event.track);
  pc.onnegotiationneeded = () => (side.negotiations += 1);
  side.opened = new Promise((resolve) => (pc.ondatachannel = (event) => (event.channel.onopen = resolve)));
  await pc.setRemoteDescription(offer);
  await pc.setLocalDescription();
  window.browserSide = side;
  return pc.localDescription.toJSON();
};

/** Hands each side's candidates to the other until both channels are open. */
async function connect(desktop, page) {
  const given = { desktop: 0, browser: 0 };
  for (let i = 0; i < 200; i++) {
    const fromDesktop = await desktop.evaluate(`return window.desktopSide.candidates;`);
    const fromBrowser = await page.evaluate(() => window.browserSide.candidates);
    for (const candidate of fromDesktop.slice(given.desktop))
      await page.evaluate((c) => window.browserSide.pc.addIceCandidate(c), candidate);
    for (const candidate of fromBrowser.slice(given.browser))
      await desktop.evaluate(`await window.desktopSide.pc.addIceCandidate(args);`, candidate);
    given.desktop = fromDesktop.length;
    given.browser = fromBrowser.length;
    const open = await desktop.evaluate(`return window.desktopSide.channel.readyState === "open";`);
    if (open && (await page.evaluate(() => window.browserSide.pc.connectionState === "connected"))) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("the connection did not open");
}

/**
 * The suite against one browser.
 * @param {string} name the browser's name in the tests' titles
 * @param {{launch: () => Promise<object>, newPerson: (browser: object) => Promise<object>}} browserKind
 */
/** The desktop takes the browser's offer and answers it; the browser applies the answer. */
async function desktopAnswers(desktop, page, offer) {
  const answer = await desktop.evaluate(`
    const { pc } = window.desktopSide;
    await pc.setRemoteDescription(args);
    await pc.setLocalDescription();
    return pc.localDescription.toJSON();`, offer);
  await page.evaluate((description) => window.browserSide.pc.setRemoteDescription(description), answer);
  return answer;
}

export function describeNativeCalls(name, { launch, newPerson }) {
  describe(`the desktop program's native call media with ${name}`, () => {
    let server;
    let browser;
    let desktop;
    let person;

    before(async () => {
      server = await startServer();
      browser = await launch();
      desktop = await startDesktop(server.origin, { testMedia: true });
      person = await newPerson(browser);
      await person.page.goto(`${server.origin}/about.html`);
    });

    after(async () => {
      await person?.close();
      await desktop?.stop();
      await browser?.close();
      await server?.stop();
    });

    /** A fresh pair of connections with their chat channel open. */
    async function openPair() {
      const offer = await desktop.evaluate(DESKTOP_SIDE);
      const answer = await person.page.evaluate(BROWSER_SIDE, offer);
      await desktop.evaluate(`await window.desktopSide.pc.setRemoteDescription(args);`, answer);
      await connect(desktop, person.page);
    }

    test(`${name}'s picture and sound reach the desktop, and the desktop's pattern reaches ${name} on the same sections`, TIMEOUT, async () => {
      await openPair();

      // The browser calls: its fake camera and microphone, offered over the open connection.
      const browserOffer = await person.page.evaluate(async () => {
        const { pc } = window.browserSide;
        const media = await navigator.mediaDevices.getUserMedia({ audio: true, video: { width: 640, height: 480 } });
        for (const track of media.getTracks()) pc.addTrack(track, media);
        await pc.setLocalDescription();
        return pc.localDescription.toJSON();
      });
      const desktopAnswer = await desktopAnswers(desktop, person.page, browserOffer);
      assert.equal((desktopAnswer.sdp.match(/a=sendrecv/g) ?? []).length, 2, "both sections answered able to send");

      const atDesktop = await desktop.evaluate(`
        const side = window.desktopSide;
        for (let i = 0; i < 100 && side.tracks.length === 0; i++) await new Promise((resolve) => setTimeout(resolve, 50));
        const video = document.createElement("video");
        video.muted = true;
        video.srcObject = new MediaStream(side.tracks);
        document.body.append(video);
        await video.play();
        const times = new Set();
        for (let i = 0; i < 100 && (times.size < 3 || video.videoWidth === 0); i++) {
          await new Promise((resolve) => setTimeout(resolve, 50));
          times.add(video.currentTime);
        }
        // A browser's fake microphone beeps (Chromium once a second): the loudest level over a while.
        let level = -Infinity;
        for (let i = 0; i < 100 && level <= -60; i++) {
          const stats = await side.ipc.invoke("rtc_media_stats", { id: side.pc.id });
          level = Math.max(level, stats.receivers.find((receiver) => receiver.kind === "audio")?.level ?? -Infinity);
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        return { tracks: side.tracks.length, width: video.videoWidth, height: video.videoHeight, advanced: times.size >= 3, level };`);
      assert.equal(atDesktop.tracks, 1, "one video track; the sound plays natively");
      // A browser starts small and grows as its bandwidth estimate does: the shape is the camera's.
      assert.ok(atDesktop.width >= 160 && atDesktop.width * 3 === atDesktop.height * 4, `${atDesktop.width}x${atDesktop.height}`);
      assert.ok(atDesktop.advanced, `${name}'s picture advances on the desktop`);
      assert.ok(atDesktop.level > -60, `${name}'s sound arrives above silence (${atDesktop.level} dBFS)`);

      // The desktop puts its own tracks on: a renegotiation it offers, on the sections the browser made.
      const desktopOffer = await desktop.evaluate(`
        const side = window.desktopSide;
        const asked = side.negotiations;
        for (const source of ["microphone", "camera"]) {
          const opened = await side.ipc.invoke("rtc_open_media", { source, events: side.ipc.listen(() => {}) });
          const stand = { kind: opened.kind };
          side.registerNativeTrack(stand, opened.track);
          side.pc.addTrack(stand);
        }
        for (let i = 0; i < 100 && side.negotiations === asked; i++) await new Promise((resolve) => setTimeout(resolve, 50));
        await side.pc.setLocalDescription();
        return side.pc.localDescription.toJSON();`);
      assert.equal((desktopOffer.sdp.match(/^m=/gm) ?? []).length, 3, "no new sections");
      const browserAnswer = await person.page.evaluate(async (description) => {
        const { pc } = window.browserSide;
        await pc.setRemoteDescription(description);
        await pc.setLocalDescription();
        return pc.localDescription.toJSON();
      }, desktopOffer);
      await desktop.evaluate(`await window.desktopSide.pc.setRemoteDescription(args);`, browserAnswer);

      const atBrowser = await person.page.evaluate(async () => {
        const side = window.browserSide;
        // Chromium reports a receiver's track again when a renegotiation gives it a stream: each once.
        side.tracks = [...new Set(side.tracks)];
        for (let i = 0; i < 100 && side.tracks.length < 2; i++) await new Promise((resolve) => setTimeout(resolve, 50));
        const video = document.createElement("video");
        video.muted = true;
        video.srcObject = new MediaStream(side.tracks.filter((track) => track.kind === "video"));
        document.body.append(video);
        await video.play();
        const frames = [];
        for (let i = 0; i < 100 && frames.length < 10; i++) {
          await new Promise((resolve) => video.requestVideoFrameCallback((now, meta) => resolve(frames.push(meta.presentedFrames))));
        }
        // The tone's loudness as the browser hears it: its own level of the received sound, which
        // Chromium decodes only while something plays it.
        const speaker = new Audio();
        speaker.srcObject = new MediaStream(side.tracks.filter((track) => track.kind === "audio"));
        await speaker.play();
        let loudest = 0;
        for (let i = 0; i < 100 && loudest < 0.01; i++) {
          await new Promise((resolve) => setTimeout(resolve, 50));
          for (const report of (await side.pc.getStats()).values())
            if (report.type === "inbound-rtp" && report.kind === "audio") loudest = Math.max(loudest, report.audioLevel ?? 0);
        }
        return { kinds: side.tracks.map((track) => track.kind).sort(), size: `${video.videoWidth}x${video.videoHeight}`, frames: frames.length, loudest };
      });
      assert.deepEqual(atBrowser.kinds, ["audio", "video"]);
      assert.equal(atBrowser.size, "640x480");
      assert.ok(atBrowser.frames >= 10, `the desktop's pattern plays in ${name}`);
      assert.ok(atBrowser.loudest > 0.01, `the desktop's tone is heard (peak ${atBrowser.loudest})`);
      person.assertClean();
    });

    test(`${name} sending on a section it first answered receive-only gets an answer that keeps it so, and the chat goes on`, TIMEOUT, async () => {
      await openPair();
      // The desktop's camera first, while the browser has none: it answers receive-only.
      const desktopOffer = await desktop.evaluate(`
        const side = window.desktopSide;
        const opened = await side.ipc.invoke("rtc_open_media", { source: "camera", events: side.ipc.listen(() => {}) });
        const stand = { kind: "video" };
        side.registerNativeTrack(stand, opened.track);
        side.camera = opened.track;
        side.pc.addTrack(stand);
        for (let i = 0; i < 100 && side.negotiations === 0; i++) await new Promise((resolve) => setTimeout(resolve, 50));
        await side.pc.setLocalDescription();
        return side.pc.localDescription.toJSON();`);
      const browserAnswer = await person.page.evaluate(async (description) => {
        const { pc } = window.browserSide;
        await pc.setRemoteDescription(description);
        await pc.setLocalDescription();
        return pc.localDescription.toJSON();
      }, desktopOffer);
      assert.match(browserAnswer.sdp, /a=recvonly/);
      await desktop.evaluate(`await window.desktopSide.pc.setRemoteDescription(args);`, browserAnswer);

      // The browser's camera goes on the transceiver it has for that section, which now offers to send.
      const browserOffer = await person.page.evaluate(async () => {
        const { pc } = window.browserSide;
        const media = await navigator.mediaDevices.getUserMedia({ video: true });
        pc.addTrack(media.getVideoTracks()[0], media);
        await pc.setLocalDescription();
        return pc.localDescription.toJSON();
      });
      const desktopAnswer = await desktopAnswers(desktop, person.page, browserOffer);
      assert.match(desktopAnswer.sdp, /a=sendonly/, `the section stays as negotiated: the desktop sends, ${name}'s camera is not taken`);

      const after = await person.page.evaluate(async () => {
        const side = window.browserSide;
        const video = document.createElement("video");
        video.muted = true;
        video.srcObject = new MediaStream([...new Set(side.tracks)].filter((track) => track.kind === "video"));
        document.body.append(video);
        await video.play();
        let frames = 0;
        for (let i = 0; i < 10; i++) await new Promise((resolve) => video.requestVideoFrameCallback(() => resolve((frames += 1))));
        return { frames, state: side.pc.connectionState };
      });
      assert.equal(after.frames, 10, `the desktop's picture still plays in ${name}`);
      assert.equal(after.state, "connected");
      const channel = await desktop.evaluate(`
        await window.desktopSide.ipc.invoke("rtc_stop_track", { track: window.desktopSide.camera });
        return window.desktopSide.channel.readyState;`);
      assert.equal(channel, "open");
      person.assertClean();
    });
  });
}
