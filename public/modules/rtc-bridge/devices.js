// The program's own devices for a call, where the web view cannot hand its tracks to the native
// connection. Each device is opened natively and stood in for in the page by a real track, which
// the call screen can show and the page can pass around and send: the camera's by a canvas drawn
// from the native preview, the microphone's and the screen's by tracks that carry nothing here
// (their sound and picture go from the device straight to the connection).

import { noop } from "../callbacks.js";
import { drawFrame, unpackFrames } from "./frames.js";
import { PEER_HEADER, registerNativeTrack } from "./media.js";

/**
 * @typedef {object} StandIns how the page makes its stand-in tracks (a test gives its own)
 * @property {() => HTMLCanvasElement} makeCanvas
 * @property {((frame: import("./frames.js").NativeFrame) => {close(): void})|undefined} makePicture what the
 *   preview's canvas draws of a frame; a VideoFrame when not given
 * @property {() => MediaStreamTrack} silentTrack an audio track that carries nothing
 * @property {(tracks: MediaStreamTrack[]) => MediaStream} makeStream
 */

let audioContext = null;

/** @type {StandIns} */
const PAGE_STAND_INS = Object.freeze({
  makeCanvas: () => document.createElement("canvas"),
  makePicture: undefined,
  silentTrack: () => {
    audioContext ??= new AudioContext();
    return audioContext.createMediaStreamDestination().stream.getAudioTracks()[0];
  },
  makeStream: (tracks) => new MediaStream(tracks),
});

/** The accessor a property has on an object's prototypes. */
function inheritedAccessor(object, name) {
  for (let at = Object.getPrototypeOf(object); at; at = Object.getPrototypeOf(at)) {
    const found = Object.getOwnPropertyDescriptor(at, name);
    if (found) return found;
  }
  return null;
}

/**
 * Ties a stand-in to native track `number`: enabling and stopping it reach the device, and the
 * device ending by itself ends it.
 */
function tie(ipc, track, number, onStop) {
  registerNativeTrack(track, number);
  // HACK: a page track cannot be made from native media, so the stand-in's `enabled` and `stop`
  // are wrapped on the instance to reach the native track as well.
  const enabled = inheritedAccessor(track, "enabled");
  if (enabled?.get && enabled?.set) {
    Object.defineProperty(track, "enabled", {
      configurable: true,
      get: () => enabled.get.call(track),
      set: (value) => {
        enabled.set.call(track, value);
        ipc.invoke("rtc_track_enabled", { track: number, enabled: Boolean(value) }).catch(noop);
      },
    });
  }
  const stopHere = track.stop.bind(track);
  let stopped = false;
  const release = () => {
    if (stopped) return false;
    stopped = true;
    stopHere();
    onStop();
    return true;
  };
  track.stop = () => {
    if (release()) ipc.invoke("rtc_stop_track", { track: number }).catch(noop);
  };
  return () => {
    // The device ended by itself: the native side has let it go already.
    if (release()) track.dispatchEvent(new Event("ended"));
  };
}

/** Draws the native preview of a camera on `canvas` until the camera ends. */
async function drawPreview(ipc, number, canvas, makePicture, isStopped) {
  while (!isStopped()) {
    let packet;
    try {
      packet = await ipc.invokeRaw("rtc_preview", new Uint8Array(0), { [PEER_HEADER]: String(number) });
    } catch {
      return;
    }
    if (isStopped() || packet.byteLength === 0) return;
    for (const frame of unpackFrames(packet)) drawFrame(canvas, frame, makePicture);
  }
}

/**
 * Opens one device natively and gives the page's stand-in for it.
 * @param {import("../rtc-bridge.js").Ipc} ipc
 * @param {"microphone"|"camera"|"screen"} source
 * @param {StandIns} standIns
 * @returns {Promise<MediaStreamTrack>}
 * @throws when the device can't be opened, with the native side's reason
 */
async function openNativeTrack(ipc, source, standIns) {
  let ended = noop;
  const events = ipc.listen(({ event }) => {
    if (event?.type === "ended") ended();
  });
  let opened;
  try {
    opened = await ipc.invoke("rtc_open_media", { source, events });
  } catch (error) {
    ipc.unlisten(events);
    throw error;
  }
  let stopped = false;
  let track;
  if (source === "microphone") {
    track = standIns.silentTrack();
  } else {
    const canvas = standIns.makeCanvas();
    track = canvas.captureStream().getVideoTracks()[0];
    if (source === "camera") drawPreview(ipc, opened.track, canvas, standIns.makePicture, () => stopped);
  }
  ended = tie(ipc, track, opened.track, () => {
    stopped = true;
    ipc.unlisten(events);
  });
  return track;
}

/**
 * The microphone, and for a video call the camera too, from the program's own devices; a camera
 * that can't be opened leaves a voice-only stream, as in a browser.
 * @param {import("../rtc-bridge.js").Ipc} ipc
 * @param {boolean} video
 * @param {StandIns} [standIns]
 * @returns {Promise<MediaStream>}
 * @throws only when the microphone can't be opened
 */
async function nativeCallMedia(ipc, video, standIns = PAGE_STAND_INS) {
  const microphone = await openNativeTrack(ipc, "microphone", standIns);
  const tracks = [microphone];
  if (video) {
    try {
      tracks.push(await openNativeTrack(ipc, "camera", standIns));
    } catch {
      // The call goes ahead by voice; the page says so.
    }
  }
  return standIns.makeStream(tracks);
}

/**
 * The screen, from the program's own capture.
 * @param {import("../rtc-bridge.js").Ipc} ipc
 * @param {StandIns} [standIns]
 * @returns {Promise<MediaStream>}
 */
async function nativeScreenMedia(ipc, standIns = PAGE_STAND_INS) {
  return standIns.makeStream([await openNativeTrack(ipc, "screen", standIns)]);
}

export { nativeCallMedia, nativeScreenMedia, openNativeTrack };
