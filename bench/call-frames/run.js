// How the other side's video reaches the desktop program's call screen: the native side decodes
// it to I420 frames, the page fetches them through the app scheme (rtc_frames), draws each on a
// canvas as a VideoFrame and plays the canvas's captured stream in a <video>. One run:
// two native connections inside the real program's page (KORVEL_TEST_MEDIA=1), one sending its
// 640×480, 30 fps test camera to the other, for a number of seconds.
// Usage: node bench/call-frames/run.js [seconds]   (default 20)
//
// Needs korvel-server and korvel-driven built (build/server, build/tests/shell) and Xvfb.
// Reported: frames drawn on the canvas a second (the page's drawImage, counted), frames the
// <video> showed a second where the web view counts them (getVideoPlaybackQuality), frames the
// native side dropped because a newer one overtook them before the page asked, and user + system
// CPU of the program and its web view's processes a second of call.

import { startDesktop } from "../../tests/browser/support/desktop.js";
import { startServer } from "../../tests/browser/support/harness.js";
import { cpuByProgram, loadAverage } from "../support/cpu.js";

const seconds = Number(process.argv[2] ?? 20);
if (!(seconds > 0 && seconds <= 600)) {
  console.error("usage: node bench/call-frames/run.js [0 < seconds <= 600]");
  process.exit(2);
}

const SETUP = `
  // Counts the canvas draws of the page's frame route.
  const counted = { frames: 0 };
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    counted.frames += 1;
    return draw.apply(this, args);
  };
  const { BridgePeerConnection } = await import("/modules/rtc-bridge.js");
  const { registerNativeTrack } = await import("/modules/rtc-bridge/media.js");
  const ipc = window.__KORVEL_IPC__;
  const a = new BridgePeerConnection({}, ipc);
  const b = new BridgePeerConnection({}, ipc);
  for (const [from, to] of [[a, b], [b, a]])
    from.onicecandidate = (event) => event.candidate && to.addIceCandidate(event.candidate.toJSON());
  const channel = a.createDataChannel("korvel");
  const opened = new Promise((resolve) => (channel.onopen = resolve));
  const negotiate = async () => {
    await a.setLocalDescription();
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription();
    await a.setRemoteDescription(b.localDescription);
  };
  await negotiate();
  await opened;
  const camera = await ipc.invoke("rtc_open_media", { source: "camera", events: ipc.listen(() => {}) });
  const stand = { kind: "video" };
  registerNativeTrack(stand, camera.track);
  const asked = new Promise((resolve) => (a.onnegotiationneeded = resolve));
  const arrived = new Promise((resolve) => (b.ontrack = resolve));
  a.addTrack(stand);
  await asked;
  await negotiate();
  const { track } = await arrived;
  const video = document.createElement("video");
  video.muted = true;
  video.srcObject = new MediaStream([track]);
  document.body.append(video);
  await video.play();
  window.callFrames = { ipc, b, video, counted };
  return video.videoWidth + "x" + video.videoHeight;`;

const server = await startServer();
const desktop = await startDesktop(server.origin, { testMedia: true });
try {
  const size = await desktop.evaluate(SETUP);
  // Let the call settle (the encoder's first key frames, the canvas's first sizes).
  await new Promise((resolve) => setTimeout(resolve, 2000));
  const read = () =>
    desktop.evaluate(`const { ipc, b, video, counted } = window.callFrames;
      const stats = await ipc.invoke("rtc_media_stats", { id: b.id });
      const shown = video.getVideoPlaybackQuality?.().totalVideoFrames ?? null;
      return { frames: counted.frames, shown, dropped: stats.framesDropped, size: video.videoWidth + "x" + video.videoHeight };`);
  const before = await read();
  const cpuBefore = cpuByProgram(desktop.pid);
  const started = Date.now();
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const after = await read();
  const cpuAfter = cpuByProgram(desktop.pid);
  const elapsed = (Date.now() - started) / 1000;
  const cpu = {};
  for (const [name, value] of Object.entries(cpuAfter)) {
    const used = (value - (cpuBefore[name] ?? 0)) / elapsed;
    if (used > 0.005) cpu[name] = `${Math.round(used * 100)} %`;
  }
  console.log(JSON.stringify({
    seconds: Math.round(elapsed),
    size: after.size || size,
    fpsDrawn: Math.round(((after.frames - before.frames) / elapsed) * 10) / 10,
    fpsShown: after.shown === null ? null : Math.round(((after.shown - before.shown) / elapsed) * 10) / 10,
    droppedNatively: after.dropped - before.dropped,
    cpu,
    load: loadAverage(),
  }));
} finally {
  await desktop.stop();
  await server.stop();
}
