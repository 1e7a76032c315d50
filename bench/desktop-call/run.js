// A video call between the desktop program and Chromium against one between two Chromiums, in one
// run, through the real chat page and a real korvel-server: the frames each side receives and
// shows a second, the CPU each side spends, and how late the picture arrives.
// Usage: node bench/desktop-call/run.js [seconds]   (default 60: how long each call is measured)
//
// Needs korvel-server and korvel-driven built (build/server, build/tests/shell) and Xvfb.
//
// The desktop program runs under its own Xvfb with its test devices (KORVEL_TEST_MEDIA=1: a moving
// test pattern at 640×480, 30 fps, and a tone); every Chromium person has a Chromium of their own
// (fake devices), so all of one Chromium's processes are that one page's. Once a call runs, each
// Chromium page sends, in place of its fake camera, a 640×480 canvas drawn 30 times a second whose
// blocks spell the sending moment (Date.now(), the same clock for every process of the machine):
// 32 bits in the upper half, their complement in the lower, so a frame caught half drawn is
// refused. The receiving page reads its call screen's #remoteVideo back through a small canvas at
// every animation frame and takes the difference to its own Date.now(); the desktop page reads the
// canvas behind its #remoteVideo instead (the last step before the <video>: WebKitGTK hands
// drawImage a stream-playing <video>'s first frame only). The desktop's test pattern spells no time, so the
// picture's delay is measured from Chromium to the desktop and between the two Chromiums, not from
// the desktop to Chromium.
//
// Frames: Chromium's are its inbound-rtp statistics (framesDecoded over the measured time, and its
// own framesPerSecond sampled every 5 s) and the frames its #remoteVideo presented
// (requestVideoFrameCallback); on the desktop, the frames its page drew on the canvas behind that
// <video> (the native side decodes, the page draws each frame with putImageData, counted on that
// canvas only; WebKitGTK has requestVideoFrameCallback but never calls it back for a stream, and
// its getVideoPlaybackQuality stays near 0). On both, new time codes read a second: frames that
// reached the place read, when the other side is a Chromium sending them.
// CPU: user + system time over the measured seconds of the desktop program and every process
// below it (its web view's processes, the session bus), its Xvfb apart; of each Chromium, by kind
// of process (its one page's renderer, the GPU process, the network service, the other utility
// processes such as audio and video capture, the browser process).

import { startDesktop } from "../../tests/browser/support/desktop.js";
import { browserJoinsDesktop } from "../../tests/browser/support/desktop-page.js";
import { createInvite, joinChat } from "../../tests/browser/support/chat.js";
import { facts, pause, pollUntil, recordPeerConnections, waitForCall } from "../../tests/browser/support/call-page.js";
import { launchBrowser, newPerson, startServer } from "../../tests/browser/support/harness.js";
import { childrenNamed, chromiumCpu, cpuByProgram, cpuSince, loadAverage } from "../support/cpu.js";

const seconds = Number(process.argv[2] ?? 60);
if (!(seconds >= 5 && seconds <= 600)) {
  console.error("usage: node bench/desktop-call/run.js [5 <= seconds <= 600]");
  process.exit(2);
}
const RUNNING = /^\d+:\d\d$/;
// After the call starts: the encoders' first key frames, the bit rate's climb, the canvas's sizes.
const SETTLE_MS = 5000;
const SAMPLE_MS = 5000;

// ---------------------------------------------------------------------------------------------
// Run in the pages (their source is sent as it stands, so nothing outside them is in scope)

/** Chromium: sends a canvas whose blocks spell the moment it was drawn, in place of the camera. */
async function sendTime() {
  const canvas = document.createElement("canvas");
  canvas.width = 640;
  canvas.height = 480;
  const context = canvas.getContext("2d");
  const track = canvas.captureStream(0).getVideoTracks()[0];
  const draw = () => {
    const value = Date.now() % 2 ** 32;
    for (let bit = 0; bit < 32; bit += 1) {
      const on = Math.floor(value / 2 ** (31 - bit)) % 2 === 1;
      const x = (bit % 8) * 80;
      const y = Math.floor(bit / 8) * 60;
      context.fillStyle = on ? "#fff" : "#000";
      context.fillRect(x, y, 80, 60);
      context.fillStyle = on ? "#000" : "#fff";
      context.fillRect(x, y + 240, 80, 60);
    }
    track.requestFrame();
  };
  draw();
  window.__timeSender = { track, timer: setInterval(draw, 1000 / 30) };
  const sender = window.__peerConnections.at(-1).getSenders().find((one) => one.track?.kind === "video");
  await sender.replaceTrack(track);
  return true;
}

/**
 * Either engine: watches the call screen's #remoteVideo, counting the frames it presents and
 * reading the time spelled in each new one. `window.__watch.delays` are ms from drawing to reading.
 */
function watchRemoteVideo(fromCanvas = false) {
  const video = document.getElementById("remoteVideo");
  // The canvas the desktop page draws each received frame on; its captured stream is what the
  // <video> plays.
  const drawn = () => video.srcObject?.getVideoTracks()[0]?.canvas;
  const WIDTH = 64;
  const HEIGHT = 48;
  const canvas = document.createElement("canvas");
  canvas.width = WIDTH;
  canvas.height = HEIGHT;
  const context = canvas.getContext("2d", { willReadFrequently: true });
  context.imageSmoothingEnabled = false;
  const watch = { called: 0, codes: 0, delays: [], unreadable: 0, last: null, animations: 0, error: null };
  window.__watch = watch;
  const lit = (data, column, row) => data[((row * 6 + 3) * WIDTH + column * 8 + 4) * 4] > 127;
  const read = () => {
    const source = fromCanvas ? drawn() : video;
    if (!source || (source.videoWidth ?? source.width) === 0) return;
    context.drawImage(source, 0, 0, WIDTH, HEIGHT);
    const { data } = context.getImageData(0, 0, WIDTH, HEIGHT);
    const now = Date.now();
    let value = 0;
    for (let bit = 0; bit < 32; bit += 1) {
      const column = bit % 8;
      const row = Math.floor(bit / 8);
      const on = lit(data, column, row);
      if (on === lit(data, column, row + 4)) {
        watch.unreadable += 1;
        return;
      }
      value = value * 2 + (on ? 1 : 0);
    }
    if (value === watch.last) return;
    watch.last = value;
    watch.codes += 1;
    const delay = (now % 2 ** 32 - value + 2 ** 32) % 2 ** 32;
    if (delay < 10000) watch.delays.push(delay);
  };
  // Both engines read the picture the same way, at every animation frame, so the delay has the
  // same reading lag on both (half a display frame on average).
  const onAnimation = () => {
    watch.animations += 1;
    try {
      read();
    } catch (error) {
      watch.error = String(error);
    }
    requestAnimationFrame(onAnimation);
  };
  requestAnimationFrame(onAnimation);
  if (typeof video.requestVideoFrameCallback === "function") {
    const onFrame = () => {
      watch.called += 1;
      video.requestVideoFrameCallback(onFrame);
    };
    video.requestVideoFrameCallback(onFrame);
  }
  return Boolean(!fromCanvas || drawn());
}

/** Either engine: what the call screen's watcher has counted; starts a fresh list of delays. */
function watched() {
  const watch = window.__watch;
  const video = document.getElementById("remoteVideo");
  const quality = video.getVideoPlaybackQuality?.() ?? null;
  const seen = {
    called: watch.called, codes: watch.codes, delays: watch.delays, unreadable: watch.unreadable,
    animations: watch.animations, error: watch.error,
    size: [video.videoWidth, video.videoHeight],
    shown: quality?.totalVideoFrames ?? null, dropped: quality?.droppedVideoFrames ?? null,
    drawn: window.__drawnOn?.get(video.srcObject?.getVideoTracks()[0]?.canvas) ?? null,
  };
  watch.delays = [];
  return seen;
}

/** Desktop: counts the frames drawn with putImageData, canvas by canvas. */
function countDrawing() {
  const drawnOn = new WeakMap();
  window.__drawnOn = drawnOn;
  const draw = CanvasRenderingContext2D.prototype.putImageData;
  CanvasRenderingContext2D.prototype.putImageData = function (...args) {
    drawnOn.set(this.canvas, (drawnOn.get(this.canvas) ?? 0) + 1);
    return draw.apply(this, args);
  };
  return true;
}

/** Chromium: the video the page's call receives and sends, from its connection's statistics. */
async function rtpVideo() {
  const found = { inbound: null, outbound: null };
  (await window.__peerConnections.at(-1).getStats()).forEach((report) => {
    if (report.kind !== "video") return;
    if (report.type === "inbound-rtp") {
      found.inbound = {
        framesDecoded: report.framesDecoded ?? 0, framesReceived: report.framesReceived ?? 0,
        framesDropped: report.framesDropped ?? 0, fps: report.framesPerSecond ?? null,
        size: [report.frameWidth ?? 0, report.frameHeight ?? 0], decoder: report.decoderImplementation ?? null,
        jitterBufferDelay: report.jitterBufferDelay ?? 0, jitterBufferEmittedCount: report.jitterBufferEmittedCount ?? 0,
      };
    }
    if (report.type === "outbound-rtp") {
      found.outbound = {
        framesEncoded: report.framesEncoded ?? 0, fps: report.framesPerSecond ?? null,
        size: [report.frameWidth ?? 0, report.frameHeight ?? 0], encoder: report.encoderImplementation ?? null,
        limitation: report.qualityLimitationReason ?? null, bytesSent: report.bytesSent ?? 0,
      };
    }
  });
  return found;
}

// ---------------------------------------------------------------------------------------------
// Sides

const desktopRun = (desktop, fn) => desktop.evaluate(`return await (${fn})();`);

/** A Chromium of its own for one person; its process id, to count its processes' CPU. */
async function ownChromium() {
  const before = new Set(childrenNamed(process.pid, /chrom/i));
  const browser = await launchBrowser();
  const pid = childrenNamed(process.pid, /chrom/i).find((one) => !before.has(one));
  if (!pid) throw new Error("could not tell which process the new Chromium is");
  return { browser, pid };
}

/** One Chromium side of a call: how to read its frames and its CPU. */
function chromiumSide(name, page, pid) {
  return {
    name,
    engine: "chromium",
    read: async () => ({ watch: await page.evaluate(watched), rtp: await page.evaluate(rtpVideo) }),
    sample: async () => (await page.evaluate(rtpVideo)).inbound?.fps ?? null,
    cpuStart: () => chromiumCpu(pid),
    cpuSpent: (before) => {
      const now = chromiumCpu(pid);
      const spent = {};
      for (const kind of Object.keys(now)) spent[kind] = now[kind] - (before[kind] ?? 0);
      return spent;
    },
  };
}

/** The desktop side of a call. */
function desktopSide(desktop) {
  const xvfb = childrenNamed(process.pid, /^Xvfb$/);
  return {
    name: "desktop",
    engine: "desktop",
    read: async () => ({ watch: await desktopRun(desktop, watched) }),
    sample: async () => null,
    cpuStart: () => ({ program: cpuByProgram(desktop.pid), xvfb: xvfb.map((pid) => cpuByProgram(pid)) }),
    cpuSpent: (before) => {
      const { total, spent } = cpuSince(desktop.pid, before.program);
      const display = xvfb.reduce((sum, pid, at) => sum + cpuSince(pid, before.xvfb[at]).total, 0);
      return { all: total, ...spent, Xvfb: display };
    },
  };
}

// ---------------------------------------------------------------------------------------------
// Measuring

const percentile = (sorted, share) => sorted.length === 0 ? null : sorted[Math.min(sorted.length - 1, Math.floor(share * sorted.length))];
const round = (value, digits = 1) => value === null ? null : Math.round(value * 10 ** digits) / 10 ** digits;

function delays(list) {
  const sorted = [...list].sort((a, b) => a - b);
  return { count: sorted.length, median: percentile(sorted, 0.5), p10: percentile(sorted, 0.1), p90: percentile(sorted, 0.9) };
}

/** Measures a running call between `sides` for the benchmark's seconds. */
async function measure(sides) {
  await pause(SETTLE_MS);
  for (const side of sides) await side.read();  // starts the lists of delays afresh
  const before = [];
  for (const side of sides) before.push({ seen: await side.read(), cpu: side.cpuStart() });
  const started = Date.now();
  const samples = sides.map(() => []);
  while (Date.now() - started < seconds * 1000) {
    await pause(Math.min(SAMPLE_MS, seconds * 1000 - (Date.now() - started)));
    for (const [at, side] of sides.entries()) {
      const fps = await side.sample();
      if (fps !== null) samples[at].push(fps);
    }
  }
  const after = [];
  for (const [at, side] of sides.entries()) after.push({ seen: await side.read(), cpu: side.cpuSpent(before[at].cpu) });
  const elapsed = (Date.now() - started) / 1000;
  const rate = (from, to) => from === null || to === null ? null : round((to - from) / elapsed);
  return sides.map((side, at) => {
    const [was, now] = [before[at].seen, after[at].seen];
    const spent = after[at].cpu;
    const result = {
      side: side.name,
      seconds: round(elapsed),
      // Frames the <video> presented, where the engine calls back for them.
      fpsPresented: now.watch.called > 0 ? rate(was.watch.called, now.watch.called) : null,
      // New time codes read from the <video>: frames shown, when the other side sends them.
      fpsTimeCodes: rate(was.watch.codes, now.watch.codes),
      size: now.watch.size,
      delayMs: delays(now.watch.delays),
      unreadableFrames: now.watch.unreadable - was.watch.unreadable,
      animationFrames: rate(was.watch.animations, now.watch.animations),
      ...(now.watch.error ? { readError: now.watch.error } : {}),
      cpu: Object.fromEntries(Object.entries(spent).map(([name, time]) => [name, round((time / elapsed) * 100)])
        .filter(([name, share]) => share >= 0.1 || name === "Xvfb")),
    };
    if (side.engine === "desktop") {
      result.fpsDrawn = rate(was.watch.drawn, now.watch.drawn);
      result.fpsPlaybackQuality = rate(was.watch.shown, now.watch.shown);
    } else {
      const [from, to] = [was.rtp.inbound, now.rtp.inbound];
      result.cpu.all = round(Object.values(spent).reduce((sum, time) => sum + time, 0) / elapsed * 100);
      result.fpsDecoded = rate(from.framesDecoded, to.framesDecoded);
      result.fpsStatsSampled = samples[at].length ? round(samples[at].reduce((a, b) => a + b, 0) / samples[at].length) : null;
      result.framesDroppedReceiving = to.framesDropped - from.framesDropped;
      result.received = { size: to.size, decoder: to.decoder, jitterBufferMs: to.jitterBufferEmittedCount > from.jitterBufferEmittedCount
        ? round(((to.jitterBufferDelay - from.jitterBufferDelay) / (to.jitterBufferEmittedCount - from.jitterBufferEmittedCount)) * 1000) : null };
      const sent = now.rtp.outbound;
      result.sent = { size: sent.size, fps: round(sent.fps), encoder: sent.encoder, limitation: sent.limitation,
        kbps: round(((sent.bytesSent - was.rtp.outbound.bytesSent) * 8) / elapsed / 1000, 0) };
    }
    return result;
  });
}

const running = (read) => pollUntil(read, ({ status }) => RUNNING.test(status), "the running time");

async function desktopPair(origin) {
  const desktop = await startDesktop(origin, { testMedia: true });
  const { browser, pid } = await ownChromium();
  try {
    const person = await newPerson(browser);
    const { page } = person;
    await page.addInitScript(recordPeerConnections);
    await browserJoinsDesktop(desktop, page);
    await waitForCall(page, { callButtons: true });
    await desktop.waitFor(`return !document.getElementById("videoCallButton").hidden;`, { what: "the call buttons" });
    await desktopRun(desktop, countDrawing);
    await desktop.evaluate(`document.getElementById("videoCallButton").click();`);
    await waitForCall(page, { banner: "Incoming video call" });
    await page.click("#callAccept");
    await running(() => facts(page));
    await desktop.waitFor(`return /^\\d+:\\d\\d$/.test(document.getElementById("callStatus").textContent);`, { what: "the running call" });
    await page.evaluate(sendTime);
    await desktop.waitFor(`return document.getElementById("remoteVideo").videoWidth > 0;`, { what: "the picture", timeout: 30000 });
    await page.waitForFunction(() => document.getElementById("remoteVideo").videoWidth > 0);
    // WebKitGTK draws a <video> that plays a media stream as its first frame, however far it has
    // played (checked: drawImage and createImageBitmap alike), so the desktop reads the canvas
    // behind it.
    if (!(await desktop.evaluate(`return (${watchRemoteVideo})(true);`))) throw new Error("the desktop's call screen has no drawn canvas");
    await page.evaluate(watchRemoteVideo);
    const result = await measure([desktopSide(desktop), chromiumSide("Chromium (with the desktop)", page, pid)]);
    await person.close();
    return result;
  } finally {
    await browser.close();
    await desktop.stop();
  }
}

async function browserPair(origin) {
  const one = await ownChromium();
  const other = await ownChromium();
  try {
    const creator = await newPerson(one.browser);
    const joiner = await newPerson(other.browser);
    for (const { page } of [creator, joiner]) await page.addInitScript(recordPeerConnections);
    await joinChat(creator.page, joiner.page, await createInvite(creator.page, origin));
    await waitForCall(creator.page, { callButtons: true });
    await creator.page.click("#videoCallButton");
    await waitForCall(joiner.page, { banner: "Incoming video call" });
    await joiner.page.click("#callAccept");
    for (const { page } of [creator, joiner]) await running(() => facts(page));
    for (const { page } of [creator, joiner]) await page.evaluate(sendTime);
    for (const { page } of [creator, joiner]) {
      await page.waitForFunction(() => document.getElementById("remoteVideo").videoWidth > 0);
      await page.evaluate(watchRemoteVideo);
    }
    const result = await measure([chromiumSide("Chromium (caller)", creator.page, one.pid), chromiumSide("Chromium (callee)", joiner.page, other.pid)]);
    await creator.close();
    await joiner.close();
    return result;
  } finally {
    await one.browser.close();
    await other.browser.close();
  }
}

// ---------------------------------------------------------------------------------------------

const server = await startServer();
console.log(`${seconds} s a call; load average at start ${loadAverage()}`);
try {
  const withDesktop = await desktopPair(server.origin);
  console.log(`load average after the desktop's call ${loadAverage()}`);
  const browsers = await browserPair(server.origin);
  console.log(`load average after the browsers' call ${loadAverage()}`);
  console.log(JSON.stringify({ withDesktop, browsers }, null, 2));
  const [desk, chrome] = withDesktop;
  const [caller, callee] = browsers;
  const page = (caller.cpu.all + callee.cpu.all) / 2;
  const renderer = ((caller.cpu.renderer ?? 0) + (callee.cpu.renderer ?? 0)) / 2;
  const delayOf = (side) => side.delayMs.median;
  console.log([
    "summary:",
    `  fps Chromium→desktop: drawn ${desk.fpsDrawn}, time codes shown ${desk.fpsTimeCodes}, presented ${desk.fpsPresented} ` +
      `(${desk.size.join("×")}); desktop→Chromium: decoded ${chrome.fpsDecoded}, presented ${chrome.fpsPresented} ` +
      `(${chrome.received.size.join("×")})`,
    `  fps Chromium↔Chromium: decoded ${caller.fpsDecoded} / ${callee.fpsDecoded}, time codes shown ` +
      `${caller.fpsTimeCodes} / ${callee.fpsTimeCodes}, presented ${caller.fpsPresented} / ${callee.fpsPresented} ` +
      `(${caller.received.size.join("×")} / ${callee.received.size.join("×")})`,
    `  CPU: desktop ${desk.cpu.all} % (+ Xvfb ${desk.cpu.Xvfb} %), its Chromium peer ${chrome.cpu.all} % ` +
      `(renderer ${chrome.cpu.renderer}); a Chromium of the pair ${round(page)} % (renderer ${round(renderer)}); ` +
      `ratio desktop / pair's Chromium ${round(desk.cpu.all / page, 2)} (with Xvfb ${round((desk.cpu.all + desk.cpu.Xvfb) / page, 2)})`,
    `  delay median ms: Chromium→desktop ${delayOf(desk)}; Chromium→Chromium ${delayOf(callee)} / ${delayOf(caller)}; ` +
      `difference ${round(delayOf(desk) - (delayOf(callee) + delayOf(caller)) / 2)}`,
  ].join("\n"));
} finally {
  console.log(`load average at end ${loadAverage()}`);
  await server.stop();
}
