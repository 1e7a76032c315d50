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
// refused. A receiving Chromium reads each frame its call screen's #remoteVideo presents
// (requestVideoFrameCallback) back through a small canvas and takes the difference to its own
// Date.now(). The desktop page reads each frame as it is drawn on the canvas it shows in place of
// its #remoteVideo (WebKitGTK gives drawImage only a stream-playing <video>'s first frame, and
// never calls requestVideoFrameCallback's callbacks for one). The desktop's test pattern spells no time, so the picture's delay is measured from Chromium
// to the desktop and between the two Chromiums, not from the desktop to Chromium. After the
// measured time, screenshots of the desktop's display (ImageMagick's import) are read the same
// way, to see whether the picture its screen shows moves, and how old it is.
//
// Frames: Chromium's are its inbound-rtp statistics (framesDecoded over the measured time, and its
// own framesPerSecond sampled every 5 s) and the frames its #remoteVideo presented
// (requestVideoFrameCallback); on the desktop, the frames its page drew on the canvas in that
// <video>'s place (the native side decodes, the page draws each frame as a VideoFrame of its I420
// planes, counted on that canvas only; WebKitGTK has requestVideoFrameCallback but never calls it
// back for a stream, and its getVideoPlaybackQuality stays near 0). On both, new time codes read a second: frames that
// reached the place read, when the other side is a Chromium sending them.
// CPU: user + system time over the measured seconds of the desktop program and every process
// below it (its web view's processes, the session bus), its Xvfb apart; of each Chromium, by kind
// of process (its one page's renderer, the GPU process, the network service, the other utility
// processes such as audio and video capture, the browser process).

import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { promisify } from "node:util";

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
// Screenshots of the desktop's display after the measured time, to see what its screen shows.
const SCREENSHOTS = 20;
const runFile = promisify(execFile);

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
 * The time spelled in a picture of the sent canvas (`channels` bytes a pixel, `width` × `height`),
 * read near the top of each block's middle; null when a block and its complement agree. Where
 * `hidden` says something covers one of the two (x, y in the picture), the other is read alone.
 */
function timeCode(data, width, height, channels, hidden = () => false) {
  // High in the block: on the desktop's screen the call's buttons cover the lower rows' middles.
  const at = (column, row) => [Math.floor(((column + 0.5) * width) / 8), Math.floor(((row + 0.2) * height) / 8)];
  const lit = ([x, y]) => data[(y * width + x) * channels] > 127;
  let value = 0;
  for (let bit = 0; bit < 32; bit += 1) {
    const block = at(bit % 8, Math.floor(bit / 8));
    const complement = at(bit % 8, Math.floor(bit / 8) + 4);
    let on;
    if (hidden(...block)) {
      if (hidden(...complement)) return null;
      on = !lit(complement);
    } else {
      on = lit(block);
      if (!hidden(...complement) && on === lit(complement)) return null;
    }
    value = value * 2 + (on ? 1 : 0);
  }
  return value;
}

/**
 * Either engine: watches the call screen's #remoteVideo, counting the frames it presents and
 * reading the time spelled in each new one; `window.__watch.delays` are ms from drawing to reading.
 * Chromium reads each frame the <video> presents, as it presents it (requestVideoFrameCallback);
 * the desktop page (`drawnOnCanvas`) each frame as it is drawn on the canvas shown in place of the <video>.
 */
function watchRemoteVideo(decode, drawnOnCanvas) {
  const video = document.getElementById("remoteVideo");
  const watch = { called: 0, codes: 0, delays: [], unreadable: 0, last: null };
  window.__watch = watch;
  const note = (value, now) => {
    if (value === null) {
      watch.unreadable += 1;
      return;
    }
    if (value === watch.last) return;
    watch.last = value;
    watch.codes += 1;
    const delay = (now % 2 ** 32 - value + 2 ** 32) % 2 ** 32;
    if (delay < 10000) watch.delays.push(delay);
  };
  if (drawnOnCanvas) {
    // The canvas the page draws each received frame on, shown in the <video>'s place.
    // countDrawing hands every drawing over.
    const canvas = video.nextElementSibling?.localName === "canvas" ? video.nextElementSibling : null;
    if (!canvas) return false;
    window.__onDrawing = (on, image) => {
      if (on === canvas) note(decode(image.data, image.width, image.height, image.channels), Date.now());
    };
    return true;
  }
  const WIDTH = 64;
  const HEIGHT = 48;
  const small = document.createElement("canvas");
  small.width = WIDTH;
  small.height = HEIGHT;
  const context = small.getContext("2d", { willReadFrequently: true });
  context.imageSmoothingEnabled = false;
  const onFrame = () => {
    watch.called += 1;
    const now = Date.now();
    context.drawImage(video, 0, 0, WIDTH, HEIGHT);
    note(decode(context.getImageData(0, 0, WIDTH, HEIGHT).data, WIDTH, HEIGHT, 4), now);
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
  return true;
}

/** Either engine: what the call screen's watcher has counted; starts a fresh list of delays. */
function watched() {
  const watch = window.__watch;
  const video = document.getElementById("remoteVideo");
  const quality = video.getVideoPlaybackQuality?.() ?? null;
  // The desktop shows the canvas it draws on in the <video>'s place.
  const canvas = video.nextElementSibling?.localName === "canvas" ? video.nextElementSibling : null;
  const seen = {
    called: watch.called, codes: watch.codes, delays: watch.delays, unreadable: watch.unreadable,
    size: canvas ? [canvas.width, canvas.height] : [video.videoWidth, video.videoHeight],
    shown: quality?.totalVideoFrames ?? null, dropped: quality?.droppedVideoFrames ?? null,
    drawn: canvas ? window.__drawnOn?.get(canvas) ?? null : null,
  };
  watch.delays = [];
  return seen;
}

/**
 * Desktop: counts the frames drawn on each canvas, and hands each over with its luma plane. The
 * page draws a frame as a VideoFrame made from its I420 planes, which it closes right after.
 */
function countDrawing() {
  const drawnOn = new WeakMap();
  window.__drawnOn = drawnOn;
  const Native = window.VideoFrame;
  window.VideoFrame = class extends Native {
    constructor(data, init) {
      super(data, init);
      this.planes = data;
    }
  };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const [picture] = args;
    if (picture?.planes) {
      drawnOn.set(this.canvas, (drawnOn.get(this.canvas) ?? 0) + 1);
      window.__onDrawing?.(this.canvas,
        { data: picture.planes, width: picture.codedWidth, height: picture.codedHeight, channels: 1 });
    }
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

/** Where the desktop's call screen shows the other side's picture, in its display's pixels. */
const PICTURE_ON_SCREEN = `
  // A picture the page draws itself shows as its canvas, which takes the element's place.
  const shownFor = (element) => (element.style.display === "none" && element.nextElementSibling?.localName === "canvas"
    ? element.nextElementSibling : element);
  const video = document.getElementById("remoteVideo");
  const shown = shownFor(video);
  const box = shown.getBoundingClientRect();
  const aspect = shown === video ? video.videoWidth / video.videoHeight : shown.width / shown.height;
  let { left, top, width, height } = box;
  // The picture is contained in its box, centred.
  if (width / height > aspect) {
    left += (width - height * aspect) / 2;
    width = height * aspect;
  } else {
    top += (height - width / aspect) / 2;
    height = width / aspect;
  }
  const scale = window.devicePixelRatio;
  const onScreen = (rect) => [window.screenX + rect.left, window.screenY + rect.top, rect.width, rect.height]
    .map((value) => Math.round(value * scale));
  // What the call screen shows over the picture: the preview, the running time, the buttons.
  const over = [shownFor(document.getElementById("localVideo")), document.getElementById("callStatus"),
    ...document.getElementById("callScreen").querySelectorAll("button")]
    .map((element) => element.getBoundingClientRect()).filter((rect) => rect.width > 0 && rect.height > 0);
  return { picture: onScreen({ left, top, width, height }), over: over.map(onScreen) };`;

/**
 * Screenshots of the picture on the desktop's display (ImageMagick's import), each read like a
 * page reads its <video>: whether the screen's picture moves, and bounds of its delay (the
 * screenshot is taken somewhere between starting import and its end).
 */
async function screenCheck(desktop) {
  const display = readFileSync(`/proc/${desktop.pid}/environ`, "utf8").split("\0")
    .find((entry) => entry.startsWith("DISPLAY="))?.slice("DISPLAY=".length);
  const { picture: [x, y, width, height], over } = await desktop.evaluate(PICTURE_ON_SCREEN);
  const hidden = (left, top) => over.some(([overX, overY, overWidth, overHeight]) =>
    x + left >= overX && x + left < overX + overWidth && y + top >= overY && y + top < overY + overHeight);
  const codes = new Set();
  const atLeast = [];
  const atMost = [];
  let unreadable = 0;
  for (let shot = 0; shot < SCREENSHOTS; shot += 1) {
    const started = Date.now();
    const { stdout } = await runFile("import", ["-display", display, "-window", "root", "-crop", `${width}x${height}+${x}+${y}`,
      "+repage", "-depth", "8", "rgb:-"], { encoding: "buffer", maxBuffer: 64 * 1024 * 1024 });
    const ended = Date.now();
    const value = stdout.length === width * height * 3 ? timeCode(stdout, width, height, 3, hidden) : null;
    if (value === null) {
      unreadable += 1;
    } else {
      codes.add(value);
      atLeast.push((started % 2 ** 32 - value + 2 ** 32) % 2 ** 32);
      atMost.push((ended % 2 ** 32 - value + 2 ** 32) % 2 ** 32);
    }
    await pause(200);
  }
  return { screenshots: SCREENSHOTS, unreadable, differentPictures: codes.size,
    delayAtLeastMs: delays(atLeast).median, delayAtMostMs: delays(atMost).median };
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
    // A fresh home greets with the first-run choices, over the call screen too.
    await desktop.evaluate(`document.getElementById("welcomeDone")?.click();`);
    await desktop.evaluate(`document.getElementById("videoCallButton").click();`);
    await waitForCall(page, { banner: "Incoming video call" });
    await page.click("#callAccept");
    await running(() => facts(page));
    await desktop.waitFor(`return /^\\d+:\\d\\d$/.test(document.getElementById("callStatus").textContent);`, { what: "the running call" });
    await page.evaluate(sendTime);
    await desktop.waitFor(`return document.getElementById("remoteVideo").nextElementSibling?.width > 0;`,
      { what: "the picture", timeout: 30000 });
    await page.waitForFunction(() => document.getElementById("remoteVideo").videoWidth > 0);
    // WebKitGTK draws a <video> that plays a media stream as its first frame, however far it has
    // played (drawImage and createImageBitmap alike), and never calls requestVideoFrameCallback's
    // callbacks for one, so the desktop reads the frames drawn on the canvas shown in its place.
    if (!(await desktop.evaluate(`return (${watchRemoteVideo})(${timeCode}, true);`))) {
      throw new Error("the desktop's call screen has no drawn canvas");
    }
    await page.evaluate(`(${watchRemoteVideo})(${timeCode}, false)`);
    const result = await measure([desktopSide(desktop), chromiumSide("Chromium (with the desktop)", page, pid)]);
    result[0].screen = await screenCheck(desktop);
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
      await page.evaluate(`(${watchRemoteVideo})(${timeCode}, false)`);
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
    `  desktop's screen: ${desk.screen.differentPictures} different picture(s) in ${desk.screen.screenshots} screenshots ` +
      `(${desk.screen.unreadable} unreadable), the picture ${desk.screen.delayAtLeastMs}–${desk.screen.delayAtMostMs} ms old`,
  ].join("\n"));
} finally {
  console.log(`load average at end ${loadAverage()}`);
  await server.stop();
}
