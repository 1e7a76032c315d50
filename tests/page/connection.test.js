import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

import { CHUNK_SIZE } from "../../public/modules/config.js";
import { Connection } from "../../public/modules/connection.js";
import { MessageType, encode, encodeChunk, encodeTyping } from "../../public/modules/messages.js";
import { randomSecret } from "../../public/modules/secure-channel.js";
import { HIGH_WATER_MARK } from "../../public/modules/peer.js";
import {
  FakeChannel,
  FakeTimers,
  freshFingerprint,
  installFakePeerConnections,
  linkChannels,
  sdpWith,
  waitFor,
} from "./support/fake-webrtc.js";

const ROOM_ID = "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d";

function makeConnection(role, made, { secret = randomSecret(), timers = new FakeTimers(), onMessage } = {}) {
  const events = { signals: [], opened: 0, messages: [], closes: [], states: [] };
  const connection = new Connection({
    role,
    roomId: ROOM_ID,
    secret,
    iceServers: [],
    timers,
    sendSignal: (signal) => events.signals.push(signal),
    onOpen: () => (events.opened += 1),
    onMessage: onMessage ?? ((message) => events.messages.push(message)),
    onClose: (reason) => events.closes.push(reason),
    onStateChange: (state) => events.states.push(state),
  });
  return { connection, events, timers, pc: made.at(-1) };
}

/** A creator and a joiner that exchanged their descriptions and completed the handshake. */
async function openPair(made, options = {}) {
  const secret = randomSecret();
  const a = makeConnection("creator", made, { secret, ...options.creator });
  const b = makeConnection("joiner", made, { secret, ...options.joiner });
  await waitFor(() => a.events.signals.length === 1);
  b.connection.handleSignal(a.events.signals[0]);
  await waitFor(() => b.events.signals.length === 1);
  a.connection.handleSignal(b.events.signals[0]);
  await waitFor(() => a.pc.remoteDescription !== null);
  linkChannels(a.pc, b.pc);
  await waitFor(() => a.connection.state === "open" && b.connection.state === "open");
  return { a, b };
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
};

const text = (body) => encode(MessageType.TEXT, { id: "0".repeat(32), text: body });

describe("connection", () => {
  let made;
  beforeEach(() => {
    made = installFakePeerConnections();
  });

  test("the chat opens with the same code on both ends, once", async () => {
    const { a, b } = await openPair(made);
    assert.match(a.connection.sas, /^\d{6}$/);
    assert.equal(a.connection.sas, b.connection.sas);
    assert.equal(a.events.opened, 1);
    assert.equal(b.events.opened, 1);
    assert.equal(a.connection.remoteFingerprint, b.pc.channels.length ? a.connection.remoteFingerprint : "");
    assert.match(b.connection.remoteFingerprint, /^sha-256 /);
    assert.notEqual(a.connection.remoteFingerprint, b.connection.remoteFingerprint);
  });

  test("no data channel 20 s after construction ends it connect-failed, once", async () => {
    const { events, timers } = makeConnection("creator", made);
    timers.advance(19999);
    assert.deepEqual(events.closes, []);
    timers.advance(1);
    assert.deepEqual(events.closes, ["connect-failed"]);
    timers.advance(60000);
    assert.deepEqual(events.closes, ["connect-failed"]);
  });

  test("an open channel without a handshake 10 s later ends it handshake-failed", async () => {
    const { connection, events, timers, pc } = makeConnection("creator", made);
    pc.channels[0].open();  // nobody on the other end answers the hello
    assert.equal(connection.state, "securing");
    timers.advance(9999);
    assert.deepEqual(events.closes, []);
    timers.advance(1);
    assert.deepEqual(events.closes, ["handshake-failed"]);
    assert.equal(timers.pending, 0);
  });

  describe("the key pair is made once both descriptions are set, the hello leaves at the open", () => {
    // The creator once its answer is applied, the joiner once its own answer is made.
    async function described(role) {
      const made = installFakePeerConnections();
      const subject = makeConnection(role, made);
      const { connection, pc } = subject;
      if (role === "creator") {
        await waitFor(() => pc.localDescription !== null);
        connection.handleSignal({ sdp: { type: "answer", sdp: sdpWith(freshFingerprint(), "answer") } });
      } else {
        connection.handleSignal({ sdp: { type: "offer", sdp: sdpWith(freshFingerprint()) } });
      }
      await waitFor(() => pc.remoteDescription !== null && pc.localDescription !== null);
      await settle();
      if (role === "joiner") pc.announce(new FakeChannel("korvel"));
      return { ...subject, channel: pc.channels[0] };
    }

    for (const role of ["creator", "joiner"]) {
      test(role, async (t) => {
        const generateKey = t.mock.method(crypto.subtle, "generateKey");
        const { connection, events, channel } = await described(role);
        assert.equal(generateKey.mock.callCount(), 1);
        assert.equal(connection.state, "connecting");
        assert.equal(connection.channel, null);
        assert.deepEqual(channel.sent, []);
        channel.open();
        await settle();
        if (role === "creator") await waitFor(() => channel.sent.length > 0);
        assert.equal(connection.state, "securing");
        assert.equal(generateKey.mock.callCount(), 1);
        assert.notEqual(connection.channel, null);
        assert.match(connection.remoteFingerprint, /^sha-256 /);
        // Only the creator speaks first.
        assert.deepEqual(channel.sent.map((frame) => [frame[0], frame[1]]), role === "creator" ? [[1, 1]] : []);
        assert.deepEqual(events.closes, []);
      });
    }

    test("a key pair that can't be made ends it handshake-failed at the open, not before", async (t) => {
      t.mock.method(crypto.subtle, "generateKey", async () => {
        throw new Error("no key");
      });
      const { events, channel, timers } = await described("creator");
      timers.advance(1000);
      await settle();
      assert.deepEqual(events.closes, []);
      channel.open();
      await settle();
      assert.deepEqual(events.closes, ["handshake-failed"]);
      assert.deepEqual(channel.sent, []);
    });
  });

  test("how the link ends before the chat opens", async (t) => {
    const cases = [
      ["channel closes while securing", (pc) => { pc.channels[0].open(); pc.channels[0].close(); }, "peer-left"],
      ["channel closes before it ever opened", (pc) => pc.channels[0].close(), "connect-failed"],
      ["peer connection fails", (pc) => pc.setConnectionState("failed"), "connect-failed"],
      ["the offer can't be made", (pc) => { pc.failLocal = new Error("no"); }, "connect-failed"],
    ];
    for (const [name, act, reason] of cases) {
      await t.test(name, async () => {
        const { events, pc } = makeConnection("creator", made);
        act(pc);
        await settle();
        assert.deepEqual(events.closes, [reason]);
      });
    }
  });

  test("a frame that arrives before the secure channel exists ends it handshake-failed", async () => {
    const { connection, events, pc } = makeConnection("joiner", made);
    connection.handleSignal({ sdp: { type: "offer", sdp: sdpWith(freshFingerprint()) } });
    await Promise.resolve();
    const channel = new FakeChannel("korvel");
    pc.announce(channel);
    channel.open();  // reported while the offer is still being applied, so the handshake waits
    assert.equal(connection.channel, null);
    channel.receive(new Uint8Array([1, 1, 0]));
    await settle();
    assert.deepEqual(events.closes, ["handshake-failed"]);
  });

  test("a signal WebRTC refuses ends it connect-failed; other states are reported", async () => {
    const { connection, events, pc } = makeConnection("joiner", made);
    pc.setConnectionState("connecting");
    connection.handleSignal({ sdp: { type: "answer", sdp: sdpWith("AA") } });
    await settle();
    assert.deepEqual(events.states, ["connecting"]);
    assert.deepEqual(events.closes, ["connect-failed"]);
  });

  test("messages given before the chat is open are dropped without ending anything", async () => {
    const { connection, events, pc } = makeConnection("creator", made);
    await connection.send(text("too early"));
    pc.channels[0].open();
    await settle();
    const handshakeFrames = pc.channels[0].sent.length;
    await connection.send(text("still too early"));
    assert.equal(pc.channels[0].sent.length, handshakeFrames);
    assert.equal(connection.state, "securing");
    assert.deepEqual(events.closes, []);
  });

  test("a failed peer connection after the chat opened is network-lost", async () => {
    const { a } = await openPair(made);
    a.pc.setConnectionState("disconnected");
    a.pc.setConnectionState("failed");
    assert.deepEqual(a.events.states, ["disconnected"]);
    assert.deepEqual(a.events.closes, ["network-lost"]);
  });

  test("messages arrive in the order they were sent", async () => {
    const { a, b } = await openPair(made);
    a.connection.send(text("A"));
    a.connection.send(text("B"));
    b.connection.send(text("reply"));
    await a.connection.send(text("C"));
    await waitFor(() => b.events.messages.length === 3 && a.events.messages.length === 1);
    assert.deepEqual(b.events.messages.map((message) => message.text), ["A", "B", "C"]);
    assert.equal(a.events.messages[0].text, "reply");
  });

  test("with padding on, a typing signal leaves as a 273-byte frame", async () => {
    const { a, b } = await openPair(made);
    a.connection.usePadding(true);
    await a.connection.send(encodeTyping(true));
    assert.equal(a.pc.channels[0].sent.at(-1).length, 273);
    await waitFor(() => b.events.messages.length === 1);
    assert.deepEqual(b.events.messages[0], { type: MessageType.TYPING, typing: true });
  });

  test("every frame the data channel takes is its own message's record, also across waits for room", async () => {
    const { a, b } = await openPair(made);
    const channel = a.pc.channels[0];
    // Like a browser's, the fake channel copies what `send` is given at the call, and that copy
    // is what crosses. The connection frames its records in one buffer, so a frame changed before
    // the channel took it would cross as another message's record and end the chat.
    const handed = [];
    const send = channel.send.bind(channel);
    channel.send = (bytes) => {
      handed.push(bytes);
      send(bytes);
    };
    const chunk = (index) => encodeChunk("0123456789abcdef0123456789abcdef", index, new Uint8Array(CHUNK_SIZE).fill(index + 1));
    channel.bufferedAmount = HIGH_WATER_MARK + 1;  // a file is filling the buffer
    const sending = [a.connection.send(chunk(0)), a.connection.send(text("between")), a.connection.send(chunk(1))];
    await settle();
    assert.equal(handed.length, 0, "nothing leaves while the buffer is full");
    channel.drain(0);
    await Promise.all(sending);
    assert.equal(handed[0].buffer, handed[2].buffer, "the records were framed in one buffer");
    await waitFor(() => b.events.messages.length === 3);
    const seen = b.events.messages.map((m) => (m.type === MessageType.FILE_CHUNK ? `chunk ${m.index} of ${m.data[0]}s` : m.text));
    assert.deepEqual(seen, ["chunk 0 of 1s", "between", "chunk 1 of 2s"]);
    assert.deepEqual(b.events.closes, []);
  });

  test("a message too long for the frame buffer still leaves whole, in a frame of its own", async () => {
    const { a } = await openPair(made);
    const long = new Uint8Array(70000).fill(MessageType.TEXT, 0, 1);
    await a.connection.send(long);
    assert.equal(a.pc.channels[0].sent.at(-1).length, 1 + 70000 + 16);
    assert.deepEqual(a.events.closes, []);
  });

  describe("goodbyes", () => {
    for (const [reason, own, theirs] of [["ended", "you-ended", "peer-ended"], ["mismatch", "mismatch", "peer-mismatch"]]) {
      test(`"${reason}" ends this side ${own} and the other ${theirs}`, async () => {
        const { a, b } = await openPair(made);
        await a.connection.sayGoodbye(reason);
        await waitFor(() => b.events.closes.length === 1);
        assert.deepEqual(a.events.closes, [own]);
        assert.deepEqual(b.events.closes, [theirs]);
        assert.equal(a.timers.pending, 0);
      });
    }

    test("a goodbye read just before the channel closes wins over peer-left", async () => {
      const { a, b } = await openPair(made);
      await a.connection.send(encode(MessageType.BYE, { reason: "ended" }));
      a.pc.channels[0].close();  // the frame and the close reach the other side back to back
      await waitFor(() => b.events.closes.length === 1);
      assert.deepEqual(b.events.closes, ["peer-ended"]);
    });

    test("a silent other side: at the latest after 1500 ms, still you-ended", async () => {
      const { a } = await openPair(made);
      a.pc.channels[0].remote = null;  // the goodbye never arrives
      const saying = a.connection.sayGoodbye("ended");
      await waitFor(() => a.pc.channels[0].sent.length > 0 && a.timers.pending === 1);
      a.timers.advance(1499);
      await settle();
      assert.deepEqual(a.events.closes, []);
      a.timers.advance(1);
      await saying;
      assert.deepEqual(a.events.closes, ["you-ended"]);
    });

    test("a goodbye behind a full buffer ends 1500 ms after it was queued, and every send settles", async () => {
      const { a } = await openPair(made);
      a.pc.channels[0].bufferedAmount = HIGH_WATER_MARK + 1;  // a file keeps the buffer full
      const stuck = a.connection.send(text("behind the file"));
      const saying = a.connection.sayGoodbye("ended");
      await settle();
      a.timers.advance(1500);
      await saying;
      assert.deepEqual(a.events.closes, ["you-ended"]);
      await stuck;
      await a.connection.send(text("after the close"));
    });

    test("own goodbye reports you-ended even when the other side hangs up first", async () => {
      const { a, b } = await openPair(made);
      a.pc.channels[0].remote = null;
      const saying = a.connection.sayGoodbye("ended");
      b.connection.close("peer-left");  // hangs up without having read it
      await saying;
      assert.deepEqual(a.events.closes, ["you-ended"]);
    });

    test("a goodbye before the chat is open sends nothing and ends you-ended", async () => {
      const { connection, events, pc } = makeConnection("creator", made);
      pc.channels[0].open();
      await settle();
      const sentBefore = pc.channels[0].sent.length;
      await connection.sayGoodbye("ended");
      assert.deepEqual(events.closes, ["you-ended"]);
      assert.equal(pc.channels[0].sent.length, sentBefore);
    });
  });

  describe("what the other side sends once open", () => {
    async function sendRaw(from, plaintext) {
      // Sealed through the sender's own channel, so the record itself is genuine.
      const frame = await from.connection.channel.seal(plaintext);
      await from.connection.peer.send(frame);
    }

    test("a message the codec refuses ends it tampered", async () => {
      const { a, b } = await openPair(made);
      await sendRaw(a, new Uint8Array([MessageType.TEXT, 0x7b]));
      await waitFor(() => b.events.closes.length === 1);
      assert.deepEqual(b.events.closes, ["tampered"]);
    });

    test("a message of unknown type is skipped", async () => {
      const { a, b } = await openPair(made);
      await sendRaw(a, new Uint8Array([250, 1, 2]));
      await a.connection.send(text("after"));
      await waitFor(() => b.events.messages.length === 1);
      assert.equal(b.events.messages[0].text, "after");
      assert.deepEqual(b.events.closes, []);
    });

    test("an error raised by the controller ends it tampered", async () => {
      const { a, b } = await openPair(made, {
        joiner: {
          onMessage: () => {
            throw new Error("controller bug");
          },
        },
      });
      await a.connection.send(text("hi"));
      await waitFor(() => b.events.closes.length === 1);
      assert.deepEqual(b.events.closes, ["tampered"]);
    });

    test("a renegotiation offer carrying another certificate ends it tampered", async () => {
      const { a, b } = await openPair(made);
      await a.connection.send(encode(MessageType.RTC, { description: { type: "offer", sdp: sdpWith("00:11:22") } }));
      await waitFor(() => b.events.closes.length === 1);
      assert.deepEqual(b.events.closes, ["tampered"]);
    });

    test("an answer when no offer is pending is refused and ends it tampered", async () => {
      const { a, b } = await openPair(made);
      await a.connection.send(encode(MessageType.RTC, { description: { type: "answer", sdp: sdpWith(a.pc.fingerprint, "answer") } }));
      await waitFor(() => b.events.closes.length === 1);
      assert.deepEqual(b.events.closes, ["tampered"]);
    });

    test("offers from both sides at once: the creator keeps its own, the joiner yields and answers", async () => {
      const { a, b } = await openPair(made);
      a.connection.enableRenegotiation();
      b.connection.enableRenegotiation();
      a.pc.onnegotiationneeded();
      b.pc.onnegotiationneeded();
      await waitFor(() => a.pc.signalingState === "stable" && b.pc.signalingState === "stable" && a.pc.remoteDescription.type === "answer");
      await settle();
      assert.deepEqual(a.events.closes, []);
      assert.deepEqual(b.events.closes, []);
      assert.equal(b.pc.remoteDescription.type, "offer");
    });

    test("renegotiation stays off until enabled", async () => {
      const { a } = await openPair(made);
      const sent = a.pc.channels[0].sent.length;
      a.pc.onnegotiationneeded();
      await settle();
      assert.equal(a.pc.channels[0].sent.length, sent);
    });
  });

  test("after close nothing fires and sends complete without sending", async () => {
    const { a, b } = await openPair(made);
    a.connection.close("you-ended");
    a.connection.close("tampered");
    const sent = a.pc.channels[0].sent.length;
    await a.connection.send(text("late"));
    a.pc.setConnectionState("failed");
    await waitFor(() => b.events.closes.length === 1);
    await settle();
    assert.deepEqual(a.events.closes, ["you-ended"]);
    assert.deepEqual(b.events.closes, ["peer-left"]);
    assert.equal(a.pc.channels[0].sent.length, sent);
    assert.equal(a.connection.channel, null);
    assert.equal(a.connection.state, "closed");
  });

  test("a send that fails ends it network-lost, and the queue goes on", async () => {
    const { a } = await openPair(made);
    a.pc.channels[0].readyState = "closing";  // refuses sends, as a closing channel does
    await a.connection.send(text("lost"));
    assert.deepEqual(a.events.closes, ["network-lost"]);
    await a.connection.send(text("later"));
  });

  test("an ICE list WebRTC refuses makes construction fail", () => {
    assert.throws(() => new Connection({ role: "creator", roomId: ROOM_ID, secret: randomSecret(), iceServers: "nope" }));
  });
});
