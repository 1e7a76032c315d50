import { describe, mock, test } from "node:test";
import assert from "node:assert/strict";

import { unpackFrames, i420Size, HEADER_SIZE } from "../../public/modules/rtc-bridge/frames.js";
import { BridgeRtpSender, RemoteVideo, registerNativeTrack } from "../../public/modules/rtc-bridge/media.js";
import { BridgePeerConnection } from "../../public/modules/rtc-bridge.js";

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** One packed frame as the native side writes it. */
function packed(transceiver, width, height, time, fill) {
  const frame = new Uint8Array(HEADER_SIZE + i420Size(width, height));
  const view = new DataView(frame.buffer);
  view.setUint32(0, transceiver, true);
  view.setUint32(4, width, true);
  view.setUint32(8, height, true);
  view.setUint32(12, i420Size(width, height), true);
  view.setBigUint64(16, BigInt(time), true);
  frame.fill(fill, HEADER_SIZE);
  return frame;
}

const joined = (...parts) => {
  const all = new Uint8Array(parts.reduce((size, part) => size + part.byteLength, 0));
  let at = 0;
  for (const part of parts) {
    all.set(part, at);
    at += part.byteLength;
  }
  return all;
};

describe("video frames from the native side", () => {
  test("a packet's frames come out with their headers and their pixels in place", () => {
    const frames = unpackFrames(joined(packed(2, 2, 1, 5_000_000_000, 7), packed(4, 1, 1, 9, 200)));
    assert.equal(frames.length, 2);
    assert.deepEqual(
      frames.map(({ transceiver, width, height, time }) => ({ transceiver, width, height, time })),
      [
        { transceiver: 2, width: 2, height: 1, time: 5_000_000_000 },
        { transceiver: 4, width: 1, height: 1, time: 9 },
      ],
    );
    // Luma, then each chroma plane rounded up: 2 × 1 has one chroma sample per plane.
    assert.deepEqual([...frames[0].pixels], Array(4).fill(7));
    assert.deepEqual([...frames[1].pixels], [200, 200, 200]);
  });

  test("an I420 picture's chroma planes round odd sides up", () => {
    assert.deepEqual([[640, 480], [5, 3], [1, 1], [2, 1]].map(([width, height]) => i420Size(width, height)),
      [460800, 27, 3, 4]);
  });

  test("a frame that does not add up ends the reading and keeps what came before", () => {
    const good = packed(1, 1, 1, 0, 1);
    const cases = {
      "a length that is not the picture's planes": (() => {
        const bad = packed(1, 2, 2, 0, 1);
        new DataView(bad.buffer).setUint32(12, 15, true);
        return bad;
      })(),
      "no width": packed(1, 0, 1, 0, 1),
      "wider than any call": (() => {
        const bad = packed(1, 1, 1, 0, 1);
        new DataView(bad.buffer).setUint32(4, 4097, true);
        return bad;
      })(),
    };
    for (const [what, bad] of Object.entries(cases)) assert.equal(unpackFrames(joined(good, bad, good)).length, 1, what);
    // At the end of a packet: a frame or a header cut short.
    assert.equal(unpackFrames(joined(good, packed(1, 4, 4, 0, 1).subarray(0, HEADER_SIZE + 10))).length, 1);
    assert.equal(unpackFrames(joined(good, new Uint8Array(HEADER_SIZE - 1))).length, 1);
    assert.deepEqual(unpackFrames(new Uint8Array(0)), []);
  });
});

/** A canvas that records what was drawn, and the track its stream gives. */
function fakeCanvas() {
  const drawn = [];
  const track = { kind: "video", stopped: false, stop() { this.stopped = true; } };
  return {
    width: 300,
    height: 150,
    drawn,
    track,
    getContext: () => ({ drawImage: (picture) => drawn.push(picture) }),
    captureStream: () => ({ getVideoTracks: () => [track] }),
  };
}

describe("the other side's video", () => {
  test("each transceiver's frames are drawn on its own canvas, which takes each frame's size", async () => {
    const canvases = [];
    const packets = [joined(packed(3, 2, 1, 0, 9), packed(5, 1, 1, 0, 1)), packed(3, 4, 2, 0, 2)];
    const waiting = [];
    const video = new RemoteVideo({
      fetchFrames: () => (packets.length > 0 ? Promise.resolve(packets.shift()) : new Promise((resolve) => waiting.push(resolve))),
      makeCanvas: () => {
        const canvas = fakeCanvas();
        canvases.push(canvas);
        return canvas;
      },
      makePicture: ({ pixels, width, height }) => {
        const picture = { pixels: [...pixels], width, height, closed: false, close: () => (picture.closed = true) };
        return picture;
      },
    });
    const track = video.trackFor(3);
    assert.equal(track, canvases[0].track);
    assert.equal(video.trackFor(3), track, "one track per transceiver");
    await settle();
    await settle();
    assert.equal(canvases.length, 2, "transceiver 5 got its own canvas");
    assert.deepEqual(canvases[0].drawn.map(({ width, height }) => `${width}x${height}`), ["2x1", "4x2"]);
    assert.equal(canvases[0].width, 4);
    assert.equal(canvases[0].height, 2);
    assert.deepEqual(canvases[1].drawn[0].pixels, [1, 1, 1]);
    assert.ok(canvases.flatMap((canvas) => canvas.drawn).every((picture) => picture.closed), "every picture is closed");
    // The end of the connection (an empty packet) stops the drawing; stop() ends the tracks.
    waiting.shift()(new Uint8Array(0));
    await settle();
    assert.equal(waiting.length, 0, "nothing more is asked for");
    video.stop();
    assert.ok(canvases.every((canvas) => canvas.track.stopped));
  });

  test("a sender replaces its track by native number, 0 for none, and refuses a track of no device", async () => {
    const replaced = [];
    const camera = { kind: "video" };
    const screen = { kind: "video" };
    registerNativeTrack(camera, 4);
    registerNativeTrack(screen, 9);
    const sender = new BridgeRtpSender(camera, Promise.resolve(2), async (number, track) => replaced.push([number, track]));
    await sender.replaceTrack(screen);
    assert.equal(sender.track, screen);
    await sender.replaceTrack(null);
    assert.equal(sender.track, null);
    await assert.rejects(sender.replaceTrack({ kind: "video" }), TypeError);
    assert.deepEqual(replaced, [
      [2, 9],
      [2, 0],
    ]);
  });
});

describe("a native connection's media events", () => {
  function ipcWithConnection() {
    const calls = [];
    let listener = null;
    const ipc = {
      invoke: async (name, args) => {
        calls.push({ name, args });
        if (name === "rtc_create") return 5;
        if (name === "rtc_add_track") return 1;
        return null;
      },
      invokeRaw: (name, body, headers) => {
        calls.push({ name, headers });
        return new Promise(() => {});
      },
      listen: (callback) => {
        listener = callback;
        return 3;
      },
      unlisten: () => {},
    };
    return { ipc, calls, emit: (n, event) => listener({ n, event }) };
  }

  test("addTrack adds the native track, negotiationneeded and a video track event reach the handlers", async () => {
    const { ipc, calls, emit } = ipcWithConnection();
    const pc = new BridgePeerConnection({}, ipc);
    await pc.ready;
    const microphone = { kind: "audio" };
    registerNativeTrack(microphone, 11);
    const sender = pc.addTrack(microphone);
    assert.equal(sender.track, microphone);
    assert.throws(() => pc.addTrack({ kind: "audio" }), TypeError);
    await settle();
    assert.deepEqual(calls.find((entry) => entry.name === "rtc_add_track").args, { track: 11, id: 5 });

    const negotiations = [];
    const tracks = [];
    pc.onnegotiationneeded = (event) => negotiations.push(event.type);
    pc.ontrack = (event) => tracks.push(event);
    const canvas = fakeCanvas();
    globalThis.document = { createElement: () => canvas };
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      emit(0, { type: "negotiationneeded" });
      emit(1, { type: "track", kind: "audio", transceiver: 0, track: 1, mid: "1" });
      emit(2, { type: "track", kind: "video", transceiver: 1, track: 2, mid: "2" });
      mock.timers.tick(1000);
    } finally {
      mock.timers.reset();
      delete globalThis.document;
    }
    assert.deepEqual(negotiations, ["negotiationneeded"]);
    assert.equal(tracks.length, 1, "sound plays natively: no track for it");
    assert.equal(tracks[0].track, canvas.track);
    assert.equal(tracks[0].transceiver.mid, "2");
    await settle();
    assert.deepEqual(calls.find((entry) => entry.name === "rtc_frames").headers, { "x-rtc-peer": "5" });
    pc.close();
    assert.ok(canvas.track.stopped, "closing ends the received tracks");
  });
});

describe("the program's own offers", () => {
  test("wait a moment for the other side's, and are dropped when theirs has come meanwhile", async () => {
    let listener = null;
    const ipc = {
      invoke: async (name) => {
        if (name === "rtc_create") return 5;
        return name === "rtc_set_local" ? { type: "answer", sdp: "v=0\r\n" } : null;
      },
      invokeRaw: () => new Promise(() => {}),
      listen: (callback) => {
        listener = callback;
        return 3;
      },
      unlisten: () => {},
    };
    const pc = new BridgePeerConnection({}, ipc);
    await pc.ready;
    const negotiations = [];
    pc.onnegotiationneeded = (event) => negotiations.push(event.type);
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      listener({ n: 0, event: { type: "negotiationneeded" } });
      mock.timers.tick(999);
      assert.deepEqual(negotiations, []);
      mock.timers.tick(1);
      assert.deepEqual(negotiations, ["negotiationneeded"]);

      listener({ n: 1, event: { type: "negotiationneeded" } });
      await pc.setRemoteDescription({ type: "offer", sdp: "v=0\r\n" });
      await pc.setLocalDescription();
      assert.equal(pc.signalingState, "stable");
      mock.timers.tick(1000);
      assert.deepEqual(negotiations, ["negotiationneeded"], "their offer answered ours");
    } finally {
      mock.timers.reset();
      pc.close();
    }
  });
});

describe("the program's own devices as page tracks", () => {
  /** A track with an enabled flag on its prototype, as a real one has, and the ended event. */
  class FakeTrack extends EventTarget {
    #enabled = true;
    stopped = 0;
    constructor(kind) {
      super();
      this.kind = kind;
    }
    get enabled() {
      return this.#enabled;
    }
    set enabled(value) {
      this.#enabled = value;
    }
    stop() {
      this.stopped += 1;
    }
  }

  function devicesIpc({ refuse = [] } = {}) {
    const calls = [];
    const listeners = new Map();
    let nextHandle = 1;
    let nextTrack = 20;
    const previews = [];
    const ipc = {
      invoke: async (name, args) => {
        calls.push({ name, args });
        if (name !== "rtc_open_media") return null;
        if (refuse.includes(args.source)) throw new Error("The device could not be opened");
        return { track: nextTrack++, kind: args.source === "microphone" ? "audio" : "video", label: args.source };
      },
      invokeRaw: (name, body, headers) => {
        calls.push({ name, headers });
        return new Promise((resolve) => previews.push(resolve));
      },
      listen: (callback) => {
        listeners.set(nextHandle, callback);
        return nextHandle++;
      },
      unlisten: (handle) => listeners.delete(handle),
    };
    const standIns = {
      makeCanvas: () => {
        const canvas = fakeCanvas();
        canvas.track = new FakeTrack("video");
        canvas.captureStream = () => ({ getVideoTracks: () => [canvas.track] });
        standIns.canvases.push(canvas);
        return canvas;
      },
      canvases: [],
      makePicture: ({ width, height }) => ({ width, height, close() {} }),
      silentTrack: () => new FakeTrack("audio"),
      makeStream: (tracks) => ({ tracks }),
    };
    return { ipc, calls, listeners, previews, standIns, named: (name) => calls.filter((call) => call.name === name) };
  }

  test("a video call opens the microphone and the camera; enabling and stopping reach them once", async () => {
    const { nativeCallMedia } = await import("../../public/modules/rtc-bridge/devices.js");
    const { nativeTrackOf } = await import("../../public/modules/rtc-bridge/media.js");
    const fake = devicesIpc();
    const stream = await nativeCallMedia(fake.ipc, true, fake.standIns);
    const [microphone, camera] = stream.tracks;
    assert.deepEqual(fake.named("rtc_open_media").map((call) => call.args.source), ["microphone", "camera"]);
    assert.equal(nativeTrackOf(microphone), 20);
    assert.equal(nativeTrackOf(camera), 21);

    microphone.enabled = false;
    assert.equal(microphone.enabled, false);
    assert.deepEqual(fake.named("rtc_track_enabled").map((call) => call.args), [{ track: 20, enabled: false }]);

    // The camera's preview is drawn from the native frames.
    await settle();
    assert.deepEqual(fake.named("rtc_preview")[0].headers, { "x-rtc-peer": "21" });
    fake.previews.shift()(packed(0, 2, 2, 0, 5));
    await settle();
    assert.equal(fake.standIns.canvases[0].drawn.length, 1);
    assert.equal(fake.standIns.canvases[0].width, 2);

    camera.stop();
    camera.stop();
    assert.equal(camera.stopped, 1);
    assert.deepEqual(fake.named("rtc_stop_track").map((call) => call.args), [{ track: 21 }]);
    fake.previews.shift()(packed(0, 2, 2, 0, 5));
    await settle();
    assert.equal(fake.standIns.canvases[0].drawn.length, 1, "a stopped camera draws no more");
  });

  test("a camera that can't be opened leaves voice; a microphone that can't fails the call; a device that ends says so", async () => {
    const { nativeCallMedia, nativeScreenMedia } = await import("../../public/modules/rtc-bridge/devices.js");
    const noCamera = devicesIpc({ refuse: ["camera"] });
    const voice = await nativeCallMedia(noCamera.ipc, true, noCamera.standIns);
    assert.deepEqual(voice.tracks.map((track) => track.kind), ["audio"]);
    assert.equal(noCamera.listeners.size, 1, "the refused camera's listener is gone");

    const noMicrophone = devicesIpc({ refuse: ["microphone"] });
    await assert.rejects(nativeCallMedia(noMicrophone.ipc, true, noMicrophone.standIns), /could not be opened/);
    assert.deepEqual(noMicrophone.named("rtc_open_media").map((call) => call.args.source), ["microphone"]);

    const screens = devicesIpc();
    const [screen] = (await nativeScreenMedia(screens.ipc, screens.standIns)).tracks;
    const endings = [];
    screen.addEventListener("ended", () => endings.push("ended"));
    const [handle, listener] = [...screens.listeners][0];
    listener({ n: 0, event: { type: "ended", track: 20 } });
    assert.deepEqual(endings, ["ended"]);
    assert.equal(screen.stopped, 1);
    assert.equal(screens.listeners.has(handle), false);
    screen.stop();
    assert.equal(screens.named("rtc_stop_track").length, 0, "the native side let it go already");
  });
});
