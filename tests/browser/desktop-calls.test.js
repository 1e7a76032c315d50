// The desktop program's native call media, through the same commands its page uses: two native
// connections inside the real program's page (test sources, KORVEL_TEST_MEDIA=1), the chat's
// channel opened as the page opens it, then media renegotiated with rtc_set_local and
// rtc_set_remote, frames fetched with rtc_frames and the sound's level read natively.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";

import { startDesktop } from "./support/desktop.js";
import { startServer } from "./support/harness.js";

const TIMEOUT = { timeout: 120000 };

// Runs in the desktop page: two connections joined to each other, their ids and helpers on
// `window.callCheck`.
const PAIR = `
  const { BridgePeerConnection } = await import("/modules/rtc-bridge.js");
  const ipc = window.__KORVEL_IPC__;
  // Two connections through the page's bridge, joined to each other, their channel open.
  const joinedPair = async () => {
    const a = new BridgePeerConnection({}, ipc);
    const b = new BridgePeerConnection({}, ipc);
    for (const [from, to] of [[a, b], [b, a]])
      from.onicecandidate = (event) => event.candidate && to.addIceCandidate(event.candidate.toJSON());
    const channel = a.createDataChannel("korvel");
    const opened = new Promise((resolve) => (channel.onopen = resolve));
    await a.setLocalDescription();
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription();
    await a.setRemoteDescription(b.localDescription);
    await opened;
    return { a, b, channel };
  };
  const { a, b, channel } = await joinedPair();
  await a.ready;
  await b.ready;
  const invoke = (command, args) => ipc.invoke(command, args);
  // One renegotiation offered by \`from\`, through the commands the page's bridge uses.
  const renegotiate = async (from, to) => {
    const offer = await invoke("rtc_set_local", { id: from.id });
    await invoke("rtc_set_remote", { id: to.id, description: offer });
    const answer = await invoke("rtc_set_local", { id: to.id });
    await invoke("rtc_set_remote", { id: from.id, description: answer });
    return [offer, answer];
  };
  const openTrack = (source) => invoke("rtc_open_media", { source, events: ipc.listen(() => {}) });
  // The frames of one rtc_frames answer: each header's numbers, the bytes' count and a checksum
  // of the picture.
  const frames = async (connection) => {
    const packet = await ipc.invokeRaw("rtc_frames", new Uint8Array(0), { "x-rtc-peer": String(connection.id) });
    const view = new DataView(packet.buffer, packet.byteOffset, packet.byteLength);
    const found = [];
    for (let at = 0; at + 24 <= packet.byteLength; ) {
      const length = view.getUint32(at + 12, true);
      let sum = 0;
      for (const byte of packet.subarray(at + 24, at + 24 + length)) sum = (sum * 31 + byte) >>> 0;
      found.push({ transceiver: view.getUint32(at, true), width: view.getUint32(at + 4, true),
        height: view.getUint32(at + 8, true), length, sum });
      at += 24 + length;
    }
    return found;
  };
  window.callCheck = { a, b, channel, invoke, renegotiate, openTrack, frames, joinedPair };
  return [a.id, b.id];`;

describe("the desktop program's native call media", () => {
  let server;
  let desktop;

  before(async () => {
    server = await startServer();
    desktop = await startDesktop(server.origin, { testMedia: true });
  });

  after(async () => {
    await desktop?.stop();
    await server?.stop();
  });

  test("test sources go over a renegotiated connection: moving frames and a tone above silence arrive", TIMEOUT, async () => {
    const ids = await desktop.evaluate(PAIR);
    assert.equal(ids.length, 2);

    const result = await desktop.evaluate(`
      const { a, b, invoke, renegotiate, openTrack, frames } = window.callCheck;
      const tracks = [await openTrack("microphone"), await openTrack("camera")];
      const kinds = tracks.map((track) => track.kind + ":" + track.label);
      const senders = [];
      for (const track of tracks) senders.push(await invoke("rtc_add_track", { id: a.id, track: track.track }));
      const [offer, answer] = await renegotiate(a, b);
      const first = await frames(b);
      let moved = false;
      for (let i = 0; i < 30 && !moved; i++) {
        const later = await frames(b);
        moved = later.length > 0 && later[0].sum !== first[0].sum;
      }
      let level = null;
      for (let i = 0; i < 100 && !(level > -40); i++) {
        const stats = await invoke("rtc_media_stats", { id: b.id });
        level = stats.receivers.find((receiver) => receiver.kind === "audio")?.level ?? null;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      // replaceTrack(null) on the camera's sender: nothing more is sent, the sender stays.
      await invoke("rtc_replace_track", { id: a.id, sender: senders[1], track: 0 });
      const unknown = await invoke("rtc_add_track", { id: a.id, track: 999 }).catch(String);
      for (const track of tracks) await invoke("rtc_stop_track", { track: track.track });
      return { kinds, senders, offerHasVideo: offer.sdp.includes("m=video"), answerSends: /a=sendrecv/.test(answer.sdp),
        first: first[0], moved, level, unknown };`);

    assert.deepEqual(result.kinds, ["audio:Test Microphone", "video:Test Camera"]);
    assert.equal(new Set(result.senders).size, 2);
    assert.ok(result.offerHasVideo, "the offer carries the camera");
    assert.ok(result.answerSends, "the answer sends both ways");
    assert.equal(result.first.width, 640);
    assert.equal(result.first.height, 480);
    // I420: the luma plane and two chroma planes of a quarter each.
    assert.equal(result.first.length, 640 * 480 * 3 / 2);
    assert.ok(result.moved, "the pattern moves");
    assert.ok(result.level > -40, `the tone arrives above silence (${result.level} dBFS)`);
    assert.equal(result.unknown, "There's no track with that id");
  });

  test("through the page's bridge: addTrack asks for a renegotiation and the other side's video plays in a video element", TIMEOUT, async () => {
    const result = await desktop.evaluate(`
      const { registerNativeTrack } = await import("/modules/rtc-bridge/media.js");
      const { invoke, openTrack, joinedPair } = window.callCheck;
      // A fresh pair, so this connection's first video arrives as a track event.
      const { a, b } = await joinedPair();

      const camera = await openTrack("camera");
      const stand = { kind: "video", id: "camera" };
      registerNativeTrack(stand, camera.track);
      const asked = new Promise((resolve) => (a.onnegotiationneeded = resolve));
      const arrived = new Promise((resolve) => (b.ontrack = resolve));
      const sender = a.addTrack(stand);
      await asked;
      await a.setLocalDescription();
      await b.setRemoteDescription(a.localDescription);
      await b.setLocalDescription();
      await a.setRemoteDescription(b.localDescription);
      const { track } = await arrived;
      const video = document.createElement("video");
      video.muted = true;
      video.srcObject = new MediaStream([track]);
      document.body.append(video);
      await video.play();
      const shown = [];
      for (let i = 0; i < 100 && shown.length < 2; i++) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        if (video.videoWidth > 0 && !shown.includes(video.currentTime)) shown.push(video.currentTime);
      }
      const size = video.videoWidth + "x" + video.videoHeight;
      await sender.replaceTrack(null);
      video.remove();
      a.close();
      b.close();
      await invoke("rtc_stop_track", { track: camera.track });
      return { kind: track.kind, size, advanced: shown.length >= 2, state: track.readyState };`);
    assert.equal(result.kind, "video");
    assert.equal(result.size, "640x480");
    assert.ok(result.advanced, "the picture advances");
    assert.equal(result.state, "ended", "closing the connection ended the track");
  });

  test("the page's call media come from the program's devices: a camera preview that plays, stopping releases both devices", TIMEOUT, async () => {
    const result = await desktop.evaluate(`
      const { getCallMedia } = await import("/modules/media.js");
      const { invoke } = window.callCheck;
      const stream = await getCallMedia(true);
      const kinds = stream.getTracks().map((track) => track.kind).sort();
      const preview = document.createElement("video");
      preview.muted = true;
      // The camera alone: a stream with a track of sound waits here for an audio output that
      // Xvfb does not have.
      preview.srcObject = new MediaStream(stream.getVideoTracks());
      document.body.append(preview);
      await preview.play();
      for (let i = 0; i < 100 && preview.videoWidth === 0; i++) await new Promise((resolve) => setTimeout(resolve, 50));
      const size = preview.videoWidth + "x" + preview.videoHeight;
      const [microphone] = stream.getAudioTracks();
      microphone.enabled = false;
      const stillEnabled = microphone.enabled;
      for (const track of stream.getTracks()) track.stop();
      preview.remove();
      // Both devices are closed: nothing of theirs is left to enable.
      const { nativeTrackOf } = await import("/modules/rtc-bridge/media.js");
      const left = [];
      for (const track of stream.getTracks())
        left.push(await invoke("rtc_track_enabled", { track: nativeTrackOf(track), enabled: true }).catch(String));
      return { kinds, size, stillEnabled, left };`);
    assert.deepEqual(result.kinds, ["audio", "video"]);
    // The test camera's 640 × 480, scaled to the preview's size.
    assert.equal(result.size, "320x240");
    assert.equal(result.stillEnabled, false);
    assert.deepEqual(result.left, Array(2).fill("There's no track with that id"));
  });

  test("a device that is not there is refused and the chat's channel stays open", TIMEOUT, async () => {
    const result = await desktop.evaluate(`
      const { channel, invoke, openTrack } = window.callCheck;
      const refused = await openTrack("scanner").catch(String);
      const stopped = await invoke("rtc_stop_track", { track: 424242 });
      return { refused, stopped, state: channel.readyState };`);
    assert.equal(result.refused, "There's no such device");
    assert.equal(result.stopped, null);
    assert.equal(result.state, "open");
  });
});
