// Microphone, camera and screen for the chat: recording a voice message from the microphone,
// and the media of a call. Every stream opened here is stopped by whoever holds it, so a device
// is on only while used. Where the native program carries the call (its web view has no WebRTC),
// a call's devices are the program's own, opened natively.

import { commandBridge } from "./platform.js";
import { nativeCallMedia, nativeScreenMedia } from "./rtc-bridge/devices.js";

/** Recording formats in order of preference; the platform's recorder decides which it offers. */
const RECORDING_TYPES = Object.freeze(["audio/webm;codecs=opus", "audio/ogg;codecs=opus", "audio/mp4"]);

/** The microphone as a voice message wants it. */
const VOICE_AUDIO = Object.freeze({ echoCancellation: true, noiseSuppression: true });

/** A call's camera: a 720p picture where the camera offers one, the person's side on a phone. */
const CALL_VIDEO = Object.freeze({ width: { ideal: 1280 }, height: { ideal: 720 }, facingMode: "user" });

/** A shared screen moves little; 15 frames a second keep text sharp at a modest bit rate. */
const SCREEN_VIDEO = Object.freeze({ frameRate: { ideal: 15, max: 30 } });

/**
 * @typedef {object} RecordingHandle
 * @property {() => Promise<Blob>} stop ends the recording and yields its bytes
 * @property {() => Promise<null>} cancel ends it and discards them
 */

/**
 * Opens the microphone and starts recording it.
 * @param {{mediaDevices?: MediaDevices, Recorder?: typeof MediaRecorder}} [platform]
 * @returns {Promise<RecordingHandle>}
 * @throws when the microphone can't be used or nothing can record it
 */
async function startRecording({ mediaDevices = globalThis.navigator?.mediaDevices, Recorder = globalThis.MediaRecorder } = {}) {
  if (!mediaDevices?.getUserMedia || typeof Recorder !== "function") throw new Error("Recording is not available");
  const stream = await mediaDevices.getUserMedia({ audio: VOICE_AUDIO });
  const releaseMicrophone = () => stream.getTracks().forEach((track) => track.stop());
  const type = RECORDING_TYPES.find((candidate) => Recorder.isTypeSupported?.(candidate));
  const pieces = [];
  let recorder;
  try {
    recorder = new Recorder(stream, type ? { mimeType: type } : undefined);
    recorder.addEventListener("dataavailable", (event) => {
      if (event.data?.size > 0) pieces.push(event.data);
    });
    recorder.start();
  } catch (error) {
    releaseMicrophone();  // the microphone must not stay on for a recording that never ran
    throw error;
  }

  let finished = null;
  /** Stops the recorder once, waits for its last piece, then lets the microphone go. */
  function finish() {
    finished ??= new Promise((resolve) => {
      if (recorder.state === "inactive") {
        resolve();
        return;
      }
      recorder.addEventListener("stop", () => resolve(), { once: true });
      recorder.stop();
    }).finally(releaseMicrophone);
    return finished;
  }

  return {
    async stop() {
      await finish();
      return new Blob(pieces, { type: recorder.mimeType || type || "audio/webm" });
    },
    async cancel() {
      await finish();
      pieces.length = 0;
      return null;
    },
  };
}

/** Whether this platform can open the microphone and record it at all. */
function recordingAvailable(scope = globalThis) {
  return typeof scope.navigator?.mediaDevices?.getUserMedia === "function" && typeof scope.MediaRecorder === "function";
}

/**
 * The app's command bridge when the native program runs the peer connection, whose tracks must
 * come from its own devices; null where the web view's WebRTC does.
 * @returns {import("./rtc-bridge.js").Ipc|null}
 */
function nativeDevices(scope = globalThis) {
  const bridge = commandBridge();
  return bridge && typeof scope.RTCPeerConnection !== "function" ? bridge : null;
}

/**
 * The microphone, and for a video call the camera too. A camera that can't be had (none, blocked,
 * taken by another program) leaves a voice-only stream: the call goes ahead without a picture.
 * @param {boolean} video
 * @param {{mediaDevices?: MediaDevices, devices?: object|null}} [platform] devices: the native
 *   program's, where it carries the call
 * @returns {Promise<MediaStream>}
 * @throws only when the microphone itself can't be used
 */
async function getCallMedia(video, { mediaDevices = globalThis.navigator?.mediaDevices, devices = nativeDevices() } = {}) {
  if (devices) return nativeCallMedia(devices, video);
  if (!mediaDevices?.getUserMedia) throw new Error("Media devices are not available");
  if (video) {
    try {
      return await mediaDevices.getUserMedia({ audio: VOICE_AUDIO, video: CALL_VIDEO });
    } catch {
      // Asked again below without the camera: a refusal of both together says nothing about the microphone.
    }
  }
  return mediaDevices.getUserMedia({ audio: VOICE_AUDIO });
}

/**
 * A screen, window or tab from the platform's own picker, as video only; the whole screen where
 * the native program carries the call.
 * @param {{mediaDevices?: MediaDevices, devices?: object|null}} [platform]
 * @returns {Promise<MediaStream>}
 * @throws when the person closes the picker or the platform can't capture the display
 */
async function getScreenMedia({ mediaDevices = globalThis.navigator?.mediaDevices, devices = nativeDevices() } = {}) {
  if (devices) return nativeScreenMedia(devices);
  if (!mediaDevices?.getDisplayMedia) throw new Error("Display capture is not available");
  return mediaDevices.getDisplayMedia({ video: SCREEN_VIDEO, audio: false });
}

/** Whether the native program can capture the screen; false until it has said so. */
let nativeScreenCapture = false;

/**
 * Asks the native program, where it carries the call, what it can capture; once, at the start.
 * @param {{invoke: (command: string, args: object) => Promise<{screen?: boolean}>}|null} [devices]
 * @returns {Promise<void>}
 */
async function learnNativeSources(devices = nativeDevices()) {
  if (!devices) return;
  try {
    nativeScreenCapture = (await devices.invoke("rtc_media_sources", {}))?.screen === true;
  } catch {
    nativeScreenCapture = false;
  }
}

/**
 * Whether this platform offers display capture at all (phones and some web views don't; the
 * native program only in a session whose screen it can read).
 */
function displayCaptureAvailable(scope = globalThis, devices = nativeDevices(scope)) {
  if (devices) return nativeScreenCapture;
  return typeof scope.navigator?.mediaDevices?.getDisplayMedia === "function";
}

/**
 * The file name of a voice message, the same on both sides.
 * @param {string} type the recording's type
 * @returns {string}
 */
function voiceMessageName(type) {
  const base = String(type ?? "").split(";", 1)[0];
  if (base === "audio/mp4") return "Voice message.m4a";
  if (base === "audio/ogg") return "Voice message.ogg";
  return "Voice message.webm";
}

export {
  startRecording,
  recordingAvailable,
  voiceMessageName,
  getCallMedia,
  getScreenMedia,
  displayCaptureAvailable,
  learnNativeSources,
  RECORDING_TYPES,
  VOICE_AUDIO,
  CALL_VIDEO,
  SCREEN_VIDEO,
};
