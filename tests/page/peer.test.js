import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

import { HIGH_WATER_MARK, LOW_WATER_MARK, Peer, fingerprint } from "../../public/modules/peer.js";
import { FakeChannel, installFakePeerConnections, sdpWith } from "./support/fake-webrtc.js";

function makePeer(role, made) {
  const events = { signals: [], frames: [], opened: 0, closed: 0, states: [] };
  const peer = new Peer({
    role,
    iceServers: [{ urls: "stun:example" }],
    onSignal: (signal) => events.signals.push(signal),
    onOpen: () => (events.opened += 1),
    onFrame: (bytes) => events.frames.push(bytes),
    onClose: () => (events.closed += 1),
    onStateChange: (state) => events.states.push(state),
  });
  return { peer, events, pc: made.at(-1) };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

describe("peer link", () => {
  let made;
  beforeEach(() => {
    made = installFakePeerConnections();
  });

  test("passes the ICE list through and uses the policy that allows direct and relayed paths", () => {
    const { pc } = makePeer("creator", made);
    assert.deepEqual(pc.configuration, { iceServers: [{ urls: "stun:example" }], iceTransportPolicy: "all" });
    assert.equal(pc.channels[0].label, "korvel");
    assert.equal(pc.channels[0].bufferedAmountLowThreshold, LOW_WATER_MARK);
    assert.equal(pc.channels[0].binaryType, "arraybuffer");
  });

  test("creator offers and signals its description; candidates trickle out", async () => {
    const { peer, pc, events } = makePeer("creator", made);
    await peer.offer();
    assert.equal(events.signals[0].sdp.type, "offer");
    assert.equal(events.signals[0].sdp.sdp, pc.localDescription.sdp);
    pc.onicecandidate({ candidate: { candidate: "c1", toJSON: () => ({ candidate: "c1", sdpMid: "0" }) } });
    pc.onicecandidate({ candidate: null });  // end of gathering is not signalled
    // nor the end-of-candidates mark some engines report as a candidate with an empty line
    pc.onicecandidate({ candidate: { candidate: "", toJSON: () => ({ candidate: "", sdpMid: "0" }) } });
    assert.deepEqual(events.signals.slice(1), [{ candidate: { candidate: "c1", sdpMid: "0" } }]);
  });

  test("joiner answers the offer, ignores a second one, and keeps only the first data channel", async () => {
    const { peer, pc, events } = makePeer("joiner", made);
    await peer.handleSignal({ sdp: { type: "offer", sdp: sdpWith("AA:BB") } });
    assert.equal(events.signals.length, 1);
    assert.equal(events.signals[0].sdp.type, "answer");
    await peer.handleSignal({ sdp: { type: "offer", sdp: sdpWith("CC:DD") } });
    assert.equal(events.signals.length, 1);
    assert.match(pc.remoteDescription.sdp, /AA:BB/);

    const first = new FakeChannel("korvel");
    const second = new FakeChannel("korvel");
    pc.announce(first);
    pc.announce(second);
    assert.equal(peer.channel, first);
    assert.equal(second.readyState, "closed");
  });

  test("a description of the wrong type fails the chain for good", async () => {
    const { peer, pc } = makePeer("creator", made);
    await peer.offer();
    await assert.rejects(peer.handleSignal({ sdp: { type: "offer", sdp: sdpWith("AA") } }), /Unexpected description/);
    // Even a perfectly good answer and candidate are not applied any more.
    await assert.rejects(peer.handleSignal({ sdp: { type: "answer", sdp: sdpWith("AA") } }), /Unexpected description/);
    await assert.rejects(peer.handleSignal({ candidate: { candidate: "c" } }));
    assert.equal(pc.remoteDescription, null);
    assert.equal(pc.candidates.length, 0);
  });

  test("an answer at the joiner and a refused description fail too; empty signals do nothing", async () => {
    const joiner = makePeer("joiner", made);
    await joiner.peer.handleSignal({});
    await joiner.peer.handleSignal(null);
    await assert.rejects(joiner.peer.handleSignal({ sdp: { type: "answer", sdp: sdpWith("AA") } }), /Unexpected description/);
    const creator = makePeer("creator", made);
    await creator.peer.offer();
    await assert.rejects(creator.peer.handleSignal({ sdp: { type: "answer", sdp: "garbage" } }));
  });

  test("takes 50 remote candidates and ignores the rest without error", async () => {
    const { peer, pc } = makePeer("joiner", made);
    for (let i = 0; i < 60; i++) await peer.handleSignal({ candidate: { candidate: `c${i}` } });
    assert.equal(pc.candidates.length, 50);
    assert.equal(pc.candidates.at(-1).candidate, "c49");
  });

  test("end-of-candidates marks are neither applied nor counted toward the 50", async () => {
    const { peer, pc } = makePeer("joiner", made);
    for (let i = 0; i < 50; i++) {
      await peer.handleSignal({ candidate: { candidate: "", sdpMid: "0" } });
      await peer.handleSignal({ candidate: { candidate: `c${i}` } });
    }
    assert.equal(pc.candidates.length, 50);
    assert.ok(pc.candidates.every(({ candidate }) => candidate !== ""));
  });

  test("every frame arrives in a buffer of its own, so one handed on is never changed by the next", async () => {
    const { pc, events } = makePeer("creator", made);
    const channel = pc.channels[0];
    channel.open();
    channel.receive(new Uint8Array(61478).fill(1));
    channel.receive(new Uint8Array(61478).fill(2));
    assert.notEqual(events.frames[0].buffer, events.frames[1].buffer);
    assert.deepEqual(events.frames[0], new Uint8Array(61478).fill(1));
  });

  test("delivers binary frames whole, ignores text, and nothing after close", async () => {
    const { peer, pc, events } = makePeer("creator", made);
    const channel = pc.channels[0];
    channel.open();
    assert.equal(events.opened, 1);
    channel.receive(new Uint8Array([1, 2, 3]));
    channel.receive("text is not part of the protocol");
    assert.deepEqual(events.frames, [new Uint8Array([1, 2, 3])]);
    peer.close();
    channel.receive(new Uint8Array([4]));
    pc.setConnectionState("failed");
    await peer.closed;
    await settle();
    assert.equal(events.frames.length, 1);
    assert.equal(events.closed, 0);
    assert.deepEqual(events.states, []);
    assert.equal(pc.closed, true);
  });

  test("the channel closing is reported after closed completes", async () => {
    const { peer, pc, events } = makePeer("creator", made);
    pc.channels[0].open();
    pc.channels[0].close();
    await peer.closed;
    await settle();
    assert.equal(events.closed, 1);
  });

  for (const [name, sdp, opens] of [["applied", sdpWith("AA:BB", "answer"), 1], ["refused", "not an sdp", 0]]) {
    test(`an open reported while the answer is still being applied waits for it (answer ${name})`, async () => {
      const { peer, pc, events } = makePeer("creator", made);
      await peer.offer();
      let finish;
      const setRemote = pc.setRemoteDescription.bind(pc);
      pc.setRemoteDescription = (description) => new Promise((resolve) => {
        finish = () => resolve(setRemote(description));
      });
      const applying = peer.handleSignal({ sdp: { type: "answer", sdp } });
      await settle();
      pc.channels[0].open();
      await settle();
      assert.equal(events.opened, 0);
      finish();
      await applying.catch(() => {});
      await settle();
      assert.equal(events.opened, opens);
      if (opens) assert.match(peer.fingerprints().joiner, /AA:BB/);
    });
  }

  describe("flow control", () => {
    for (const [buffered, waits] of [
      [HIGH_WATER_MARK - 1, false],
      [HIGH_WATER_MARK, false],
      [HIGH_WATER_MARK + 1, true],
    ]) {
      test(`with ${buffered} bytes buffered a send ${waits ? "waits" : "goes at once"}`, async () => {
        const { peer, pc } = makePeer("creator", made);
        const channel = pc.channels[0];
        channel.open();
        channel.bufferedAmount = buffered;
        const sending = peer.send(new Uint8Array([7]));
        await settle();
        assert.equal(channel.sent.length, waits ? 0 : 1);
        if (waits) {
          channel.drain(LOW_WATER_MARK);
          await sending;
          assert.equal(channel.sent.length, 1);
        }
      });
    }

    test("a send hands the channel just the bytes of the view it was given, when it goes", async () => {
      const { peer, pc } = makePeer("creator", made);
      const channel = pc.channels[0];
      channel.open();
      const handed = [];
      const send = channel.send.bind(channel);
      channel.send = (bytes) => {
        handed.push(bytes);
        send(bytes);
      };
      const buffer = new Uint8Array(64 * 1024).fill(9);
      channel.bufferedAmount = HIGH_WATER_MARK + 1;
      const sending = peer.send(buffer.subarray(0, 3));
      buffer.fill(5, 0, 3);  // the caller still owns the bytes while the send waits
      channel.drain(LOW_WATER_MARK);
      await sending;
      assert.equal(handed[0].length, 3);
      assert.deepEqual(channel.sent, [new Uint8Array([5, 5, 5])], "what was there when it went, nothing around it");
    });

    test("a send on a closed channel fails at once, though its buffered amount stays high", async () => {
      const { peer, pc } = makePeer("creator", made);
      const channel = pc.channels[0];
      channel.open();
      channel.bufferedAmount = HIGH_WATER_MARK + 1;
      channel.close();
      await settle();
      await assert.rejects(peer.send(new Uint8Array([7])), { name: "InvalidStateError" });
      const fresh = makePeer("creator", made);
      await assert.rejects(fresh.peer.send(new Uint8Array([7])), { name: "InvalidStateError" }, "never opened");
    });

    test("a send waiting for room wakes and fails when the peer is closed, even with no close event", async () => {
      const { peer, pc } = makePeer("creator", made);
      const channel = pc.channels[0];
      channel.open();
      channel.bufferedAmount = HIGH_WATER_MARK + 1;
      channel.close = () => {};  // an engine that reports nothing once the peer connection is closed
      const sending = peer.send(new Uint8Array([7]));
      await settle();
      peer.close();
      await assert.rejects(sending, { name: "InvalidStateError" });
      assert.equal(channel.sent.length, 0);
    });

    test("a waiting send wakes when the channel closes, and then fails", async () => {
      const { peer, pc } = makePeer("creator", made);
      const channel = pc.channels[0];
      channel.open();
      channel.bufferedAmount = HIGH_WATER_MARK + 1;
      const sending = peer.send(new Uint8Array([7]));
      channel.close();
      await assert.rejects(sending, { name: "InvalidStateError" });
    });
  });

  test("media: the first track of a kind adds a sender, later ones replace it", () => {
    const { peer, pc } = makePeer("creator", made);
    let added = 0;
    const addTrack = pc.addTrack.bind(pc);
    pc.addTrack = (...args) => {
      added += 1;
      return addTrack(...args);
    };
    const audio = { kind: "audio" };
    const video = { kind: "video" };
    peer.setLocalMedia({ getTracks: () => [audio] });
    assert.equal(added, 1);
    peer.setLocalMedia(null);
    assert.equal(added, 1);
    peer.setVideoTrack(video, { getTracks: () => [video] });
    assert.equal(added, 2);
    peer.setLocalMedia({ getTracks: () => [audio, video] });
    assert.equal(added, 2);
  });
});

describe("media offered by the other side", () => {
  test("a new section of theirs is answered as sending too, and our later track goes out on it unrenegotiated", async () => {
    const { peer, pc } = makePeer("joiner", installFakePeerConnections());
    const sent = [];
    const transceiver = (kind, currentDirection) => ({
      receiver: { track: { kind } },
      direction: "recvonly",
      currentDirection,
      sender: { track: null, replaceTrack: async (track) => sent.push([kind, track]) },
    });
    // Their earlier audio, already answered receive-only, stays as it was negotiated.
    const audio = transceiver("audio", "recvonly");
    const video = transceiver("video", null);
    pc.getTransceivers = () => [audio, video];
    let added = 0;
    pc.addTrack = () => {
      added += 1;
      return { replaceTrack: async () => {} };
    };
    const answer = await peer.applyRenegotiation({ type: "offer", sdp: "v=0\r\n" });
    assert.equal(answer.type, "answer");
    assert.deepEqual([audio.direction, video.direction], ["recvonly", "sendrecv"]);
    const camera = { kind: "video" };
    await peer.setVideoTrack(camera, { getTracks: () => [camera] });
    assert.deepEqual(sent, [["video", camera]]);
    assert.equal(added, 0);
  });
});

describe("fingerprint", () => {
  const cases = [
    ["no fingerprint lines", "v=0\r\ns=-\r\n", ""],
    [
      "duplicates dropped, algorithm lower-cased, value upper-cased, sorted",
      "v=0\r\na=fingerprint:SHA-256 ab:cd\r\na=fingerprint:sha-256 AB:CD\na=fingerprint:sha-1 01:ef\r\n",
      "sha-1 01:EF,sha-256 AB:CD",
    ],
    ["extra fields and spaces ignored", "a=fingerprint:  sha-256   ab:cd  extra\n", "sha-256 AB:CD"],
  ];
  for (const [name, sdp, expected] of cases) {
    test(name, () => assert.equal(fingerprint(sdp), expected));
  }

  test("a line with fewer than two fields fails", () => {
    assert.throws(() => fingerprint("a=fingerprint:sha-256\r\n"));
    assert.throws(() => fingerprint("a=fingerprint:   \r\n"));
  });
});
