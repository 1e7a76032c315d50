// Bench-only driver, loaded from /bench/bare-call.html by bench/calls/run.js: the least a call
// can do on one peer connection whose data channel is already open, as the chat's is. The
// callee takes its camera and microphone when it accepts and says so on the channel; the caller
// adds its tracks and offers; the callee adds its own to the transceivers that offer made and
// answers. One exchange carries both directions. Each page shows the other side's video filling
// the window and its own camera small and mirrored, laid out as the call screen lays them out:
// drawing them is part of any call's work, and without a GPU it is not small. The channel also
// carries timed pings, the bare counterpart of a chat text: the chat sends a text as the second
// of two 273-byte frames (the end of the typing signal, then the text), so a ping is that burst.
// The bench's own init script times the first frames, as it does in the chat's pages.

import { CALL_VIDEO, VOICE_AUDIO } from "/modules/media.js";

/** Milliseconds on a clock both pages share, so times can be compared across them. */
const now = () => performance.timeOrigin + performance.now();

let pc = null;
let channel = null;
let local = null;
let opened = null;
/** When each ping from the other side arrived, by its text. */
const pings = {};
/** The size of a padded chat record on the wire. */
const FRAME_BYTES = 273;
const encoder = new TextEncoder();
const decoder = new TextDecoder();

/** A frame of the chat's size holding `text`, zero-padded. */
function frameOf(text) {
  const frame = new Uint8Array(FRAME_BYTES);
  frame.set(encoder.encode(text));
  return frame;
}

/** A promise with its settle function. */
function deferred() {
  let resolve;
  const promise = new Promise((settle) => {
    resolve = settle;
  });
  return { promise, resolve };
}

/** The call screen's two videos: the other side's filling the window, this side's in a corner. */
const LAYOUT = Object.freeze({
  remote: { position: "fixed", inset: "0", width: "100%", height: "100%", objectFit: "contain", background: "#09090b" },
  local: {
    position: "fixed", top: "16px", right: "16px", width: "200px", aspectRatio: "4 / 3", objectFit: "cover",
    borderRadius: "10px", transform: "scaleX(-1)", background: "#09090b",
  },
});

/** A playing video element for `stream`, placed as the call screen places it. */
function show(stream, where) {
  const video = document.createElement("video");
  Object.assign(video, { autoplay: true, playsInline: true, muted: where === "local", srcObject: stream });
  Object.assign(video.style, LAYOUT[where]);
  document.body.append(video);
  video.play().catch(() => {});
}

function makePeerConnection() {
  pc = new RTCPeerConnection();
  opened = deferred();
  const remote = new MediaStream();
  pc.addEventListener("track", ({ track }) => {
    remote.addTrack(track);
    if (remote.getTracks().length === 1) show(remote, "remote");
  });
}

function attach(dataChannel) {
  channel = dataChannel;
  channel.onopen = () => opened.resolve();
  channel.binaryType = "arraybuffer";
  channel.onmessage = ({ data }) => {
    if (typeof data !== "string") {
      const text = decoder.decode(new Uint8Array(data)).replace(/\0+$/, "");
      if (text.startsWith("ping ")) pings[text.slice(5)] = now();
      return;
    }
    received(JSON.parse(data)).catch((error) => console.error(error));
  };
}

function addLocalTracks() {
  for (const track of local.getTracks()) pc.addTrack(track, local);
}

async function sendDescription() {
  await pc.setLocalDescription();
  const { type, sdp } = pc.localDescription;
  channel.send(JSON.stringify({ description: { type, sdp } }));
}

async function received(message) {
  if (message.accept) {
    addLocalTracks();
    await sendDescription();
  } else if (message.description?.type === "offer") {
    await pc.setRemoteDescription(message.description);
    addLocalTracks();
    await sendDescription();
  } else if (message.description?.type === "answer") {
    await pc.setRemoteDescription(message.description);
  }
}

/** The whole local description once every candidate is in it: the bench hands it over once. */
async function gathered() {
  if (pc.iceGatheringState !== "complete") {
    await new Promise((resolve) => pc.addEventListener("icegatheringstatechange", () => {
      if (pc.iceGatheringState === "complete") resolve();
    }));
  }
  const { type, sdp } = pc.localDescription;
  return { type, sdp };
}

window.bareCall = {
  async offer() {
    makePeerConnection();
    attach(pc.createDataChannel("bench"));
    await pc.setLocalDescription();
    return gathered();
  },

  async answer(offer) {
    makePeerConnection();
    pc.ondatachannel = ({ channel: announced }) => attach(announced);
    await pc.setRemoteDescription(offer);
    await pc.setLocalDescription();
    return gathered();
  },

  async accept(answer) {
    await pc.setRemoteDescription(answer);
  },

  opened: () => opened.promise,

  /** The caller's devices, taken before the other side rings, as the chat's caller takes them. */
  async ring() {
    local = await navigator.mediaDevices.getUserMedia({ audio: VOICE_AUDIO, video: CALL_VIDEO });
    show(local, "local");
  },

  /** The callee accepts: its devices, then its word. Returns when it pressed. */
  async acceptCall() {
    const at = now();
    local = await navigator.mediaDevices.getUserMedia({ audio: VOICE_AUDIO, video: CALL_VIDEO });
    channel.send(JSON.stringify({ accept: true }));
    show(local, "local");
    return at;
  },

  /** Sends a ping as the second frame of a burst, as a chat text goes; returns when it went. */
  ping(text) {
    const at = now();
    channel.send(frameOf("typing"));
    channel.send(frameOf(`ping ${text}`));
    return at;
  },

  /** When the ping `text` from the other side arrived, if it has. */
  pinged: (text) => pings[text],

  /** The call ends and the link stays, as a chat's does: devices off, senders empty, videos gone. */
  async hangUp() {
    for (const track of local?.getTracks() ?? []) track.stop();
    local = null;
    await Promise.all(pc.getSenders().map((sender) => sender.replaceTrack(null)));
    for (const video of document.querySelectorAll("video")) video.remove();
  },

  close() {
    for (const track of local?.getTracks() ?? []) track.stop();
    pc?.close();
  },
};
