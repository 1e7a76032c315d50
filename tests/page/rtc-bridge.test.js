import { test, describe } from "node:test";
import assert from "node:assert/strict";

import { BridgePeerConnection, packBatch, unpackBatch } from "../../public/modules/rtc-bridge.js";

/** Lets every promise callback and timer turn that is already due run. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * A command bridge whose answers the test gives by hand, in any order.
 */
function fakeIpc() {
  const calls = [];
  const unlistened = [];
  let listener = null;
  const record = (name, fields) =>
    new Promise((resolve, reject) => {
      calls.push({ name, ...fields, resolve, reject, answered: false });
    });
  const ipc = {
    invoke: (name, args) => record(name, { args }),
    invokeRaw: (name, body, headers) => record(name, { body: new Uint8Array(body), headers }),
    listen(callback) {
      listener = callback;
      return 7;
    },
    unlisten: (handle) => unlistened.push(handle),
  };
  const pending = (name) => calls.find((call) => call.name === name && !call.answered);
  return {
    ipc,
    calls,
    unlistened,
    named: (name) => calls.filter((call) => call.name === name),
    emit: (n, event) => listener({ n, event }),
    async answer(name, value) {
      await settle();
      const call = pending(name);
      assert.ok(call, `a ${name} is waiting`);
      call.answered = true;
      call.resolve(value);
      await settle();
      return call;
    },
    async fail(name, error = "broken") {
      await settle();
      const call = pending(name);
      assert.ok(call, `a ${name} is waiting`);
      call.answered = true;
      call.reject(error);
      await settle();
      return call;
    },
  };
}

const bytes = (...values) => new Uint8Array(values);

/** A connection whose rtc_create has answered 5, and the channel it made. */
async function createdWithChannel() {
  const fake = fakeIpc();
  const pc = new BridgePeerConnection({ iceServers: [{ urls: "stun:example.org" }] }, fake.ipc);
  const channel = pc.createDataChannel("korvel");
  await fake.answer("rtc_create", 5);
  await fake.answer("rtc_create_channel", null);
  return { fake, pc, channel };
}

/** The same, with the channel open and its receive loop's first rtc_recv waiting. */
async function openChannel() {
  const made = await createdWithChannel();
  const seen = { opened: 0, messages: [], closed: 0, closeEvents: 0, low: 0 };
  made.channel.onopen = () => (seen.opened += 1);
  made.channel.onmessage = (event) => seen.messages.push([...new Uint8Array(event.data)]);
  made.channel.onclose = () => (seen.closed += 1);
  made.channel.addEventListener("close", () => (seen.closeEvents += 1));
  made.channel.addEventListener("bufferedamountlow", () => (seen.low += 1));
  made.fake.emit(0, { type: "open" });
  await settle();
  return { ...made, seen };
}

describe("batches", () => {
  test("frames pack as little-endian lengths and bytes, and unpack to the same frames", () => {
    const frames = [bytes(1, 2, 3), bytes(), new Uint8Array(300).fill(9)];
    const batch = packBatch(frames);
    assert.deepEqual([...batch.subarray(0, 8)], [3, 0, 0, 0, 1, 2, 3, 0]);
    assert.equal(batch.byteLength, 3 * 4 + 303);
    assert.deepEqual(
      unpackBatch(batch).map((frame) => [...new Uint8Array(frame)]),
      frames.map((frame) => [...frame]),
    );
  });

  const tails = [
    ["an empty batch", [], []],
    ["a tail too short for a length", [1, 0, 0, 0, 7, 2, 0], [[7]]],
    ["a last frame running past the end", [1, 0, 0, 0, 7, 5, 0, 0, 0, 8, 9], [[7], [8, 9]]],
    ["a length of zero", [0, 0, 0, 0, 1, 0, 0, 0, 4], [[], [4]]],
  ];
  for (const [name, batch, expected] of tails) {
    test(`unpacking ${name}`, () => {
      assert.deepEqual(
        unpackBatch(new Uint8Array(batch)).map((frame) => [...new Uint8Array(frame)]),
        expected,
      );
    });
  }

  test("a batch that is a view into a larger buffer unpacks from its own range only", () => {
    const whole = new Uint8Array([99, 99, 2, 0, 0, 0, 5, 6, 99]);
    assert.deepEqual(
      unpackBatch(whole.subarray(2, 8)).map((frame) => [...new Uint8Array(frame)]),
      [[5, 6]],
    );
  });
});

describe("making the connection", () => {
  test("rtc_create carries the servers, the relay choice and the event handle; later commands add the id", async () => {
    const fake = fakeIpc();
    const pc = new BridgePeerConnection({ iceServers: [{ urls: "turn:t.example", username: "u", credential: "c" }], iceTransportPolicy: "relay" }, fake.ipc);
    const described = pc.setRemoteDescription({ type: "offer", sdp: "v=0" });
    await settle();
    assert.deepEqual(fake.named("rtc_set_remote"), [], "nothing goes before rtc_create has answered");
    assert.deepEqual(fake.calls[0].args, {
      config: { iceServers: [{ urls: "turn:t.example", username: "u", credential: "c" }], relayOnly: true },
      events: 7,
    });
    await fake.answer("rtc_create", 3);
    await fake.answer("rtc_set_remote", null);
    await described;
    assert.deepEqual(fake.named("rtc_set_remote")[0].args, { description: { type: "offer", sdp: "v=0" }, id: 3 });
    assert.equal(pc.signalingState, "have-remote-offer");
    assert.deepEqual(pc.remoteDescription.toJSON(), { type: "offer", sdp: "v=0" });
  });

  test("when rtc_create fails every command fails, and a made channel closes", async () => {
    const fake = fakeIpc();
    const pc = new BridgePeerConnection({}, fake.ipc);
    const channel = pc.createDataChannel("korvel");
    let closed = 0;
    channel.onclose = () => (closed += 1);
    await fake.fail("rtc_create", "no webrtcbin");
    await assert.rejects(pc.setLocalDescription(), { message: "The connection could not be made" });
    await assert.rejects(pc.addIceCandidate({ candidate: "candidate:1 1 udp 1 1.2.3.4 5 typ host" }), {
      message: "The connection could not be made",
    });
    assert.equal(channel.readyState, "closed");
    assert.equal(closed, 1);
    assert.equal(fake.calls.length, 1, "only rtc_create went out");
  });

  test("closing before rtc_create answers still closes the native connection once the id arrives", async () => {
    const fake = fakeIpc();
    const pc = new BridgePeerConnection({}, fake.ipc);
    pc.close();
    pc.close();
    assert.equal(pc.connectionState, "closed");
    assert.equal(pc.signalingState, "closed");
    assert.deepEqual(fake.unlistened, [7]);
    await fake.answer("rtc_create", 11);
    assert.deepEqual(
      fake.named("rtc_close").map((call) => call.args),
      [{ id: 11 }],
    );
  });

  test("an empty or missing candidate line is not sent; a candidate's absent fields go as null", async () => {
    const fake = fakeIpc();
    const pc = new BridgePeerConnection({}, fake.ipc);
    await fake.answer("rtc_create", 1);
    await pc.addIceCandidate({ candidate: "" });
    await pc.addIceCandidate(null);
    const adding = pc.addIceCandidate({ candidate: "candidate:x", sdpMLineIndex: 0 });
    await fake.answer("rtc_add_candidate", null);
    await adding;
    assert.deepEqual(
      fake.named("rtc_add_candidate").map((call) => call.args),
      [{ candidate: { candidate: "candidate:x", sdpMid: null, sdpMLineIndex: 0 }, id: 1 }],
    );
  });
});

describe("events and candidates", () => {
  test("candidates found before the first local description are reported after it, in order, after the caller's own code", async () => {
    const fake = fakeIpc();
    const pc = new BridgePeerConnection({}, fake.ipc);
    const order = [];
    pc.onicecandidate = (event) => order.push(event.candidate.toJSON().candidate);
    await fake.answer("rtc_create", 2);
    const applying = pc.setLocalDescription().then(() => order.push("after setLocalDescription"));
    fake.emit(0, { type: "candidate", candidate: { candidate: "candidate:a", sdpMid: "0", sdpMLineIndex: 0 } });
    fake.emit(1, { type: "candidate", candidate: { candidate: "candidate:b", sdpMid: "0", sdpMLineIndex: 0 } });
    assert.deepEqual(order, []);
    fake.answer("rtc_set_local", { type: "offer", sdp: "v=0 offer" });
    await applying;
    // Arrives between the description and the release: still behind the earlier two.
    fake.emit(2, { type: "candidate", candidate: { candidate: "candidate:c", sdpMid: "0", sdpMLineIndex: 0 } });
    await settle();
    fake.emit(3, { type: "candidate", candidate: { candidate: "candidate:d", sdpMid: null, sdpMLineIndex: 0 } });
    assert.deepEqual(order, ["after setLocalDescription", "candidate:a", "candidate:b", "candidate:c", "candidate:d"]);
    assert.equal(pc.signalingState, "have-local-offer");
    assert.deepEqual(pc.localDescription.toJSON(), { type: "offer", sdp: "v=0 offer" });
  });

  test("an open that arrives while a description is on its way waits until it has settled and the caller's code after it has run", async () => {
    const fake = fakeIpc();
    const pc = new BridgePeerConnection({}, fake.ipc);
    const order = [];
    pc.ondatachannel = (event) => {
      event.channel.onopen = () => order.push("open");
    };
    await fake.answer("rtc_create", 6);
    const applying = pc.setRemoteDescription({ type: "offer", sdp: "v=0" })
      .then(() => pc.setLocalDescription())
      .then(() => order.push("described"));
    await fake.answer("rtc_set_remote", null);
    fake.emit(0, { type: "channel", label: "korvel" });
    fake.emit(1, { type: "open" });
    await settle();
    assert.deepEqual(order, [], "no open while the answer is on its way");
    assert.equal(fake.named("rtc_recv").length, 0, "and no frames asked for");
    fake.answer("rtc_set_local", { type: "answer", sdp: "v=0 answer" });
    await applying;
    assert.deepEqual(order, ["described"]);
    await settle();
    assert.deepEqual(order, ["described", "open"]);
    assert.equal(fake.named("rtc_recv").length, 1);
  });

  test("an event that arrives early waits for the ones numbered before it; repeats and end markers are ignored", async () => {
    const fake = fakeIpc();
    const pc = new BridgePeerConnection({}, fake.ipc);
    const states = [];
    pc.onconnectionstatechange = () => states.push(pc.connectionState);
    fake.emit(2, { type: "connectionState", state: "connected" });
    fake.emit(0, { type: "signalingState", state: "have-local-offer" });
    assert.deepEqual(states, []);
    assert.equal(pc.signalingState, "have-local-offer");
    fake.emit(0, { type: "connectionState", state: "failed" });
    fake.emit(3, null);
    fake.emit(1, { type: "connectionState", state: "connecting" });
    assert.deepEqual(states, ["connecting", "connected"]);
  });

  test("the other side's channel arrives through ondatachannel with its label", async () => {
    const fake = fakeIpc();
    const pc = new BridgePeerConnection({}, fake.ipc);
    await fake.answer("rtc_create", 4);
    let announced = null;
    pc.ondatachannel = (event) => (announced = event.channel);
    fake.emit(0, { type: "channel", label: "korvel" });
    assert.equal(announced.label, "korvel");
    assert.equal(announced.readyState, "connecting");
    assert.equal(pc.channel, announced);
    fake.emit(1, { type: "open" });
    assert.equal(announced.readyState, "open");
    assert.equal(fake.named("rtc_recv")[0]?.headers["x-rtc-peer"], undefined, "no rtc_recv before its turn");
    await settle();
    assert.deepEqual(fake.named("rtc_recv")[0].headers, { "x-rtc-peer": "4" });
  });
});

describe("sending", () => {
  test("frames sent while a batch is on its way go out together in the next, in order", async () => {
    const { fake, channel } = await openChannel();
    channel.send(bytes(1));
    await settle();
    channel.send(bytes(2, 2));
    channel.send(new Uint16Array([0x0303]));
    const source = new Uint8Array([9, 4, 4, 4, 9]);
    channel.send(source.subarray(1, 4));
    source.fill(0);
    assert.equal(channel.bufferedAmount, 1 + 2 + 2 + 3);
    assert.equal(fake.named("rtc_send").length, 1);
    await fake.answer("rtc_send", 1);
    const second = fake.named("rtc_send")[1];
    assert.deepEqual(second.headers, { "x-rtc-peer": "5" });
    assert.deepEqual(
      unpackBatch(second.body).map((frame) => [...new Uint8Array(frame)]),
      [[2, 2], [3, 3], [4, 4, 4]],
    );
    await fake.answer("rtc_send", 8);
    assert.equal(channel.bufferedAmount, 0);
    assert.equal(fake.named("rtc_send").length, 2);
  });

  test("the drained rule: a late smaller total changes nothing, a total never passes what was handed, the low event fires on the crossing only", async () => {
    const { fake, channel, seen } = await openChannel();
    channel.bufferedAmountLowThreshold = 4;
    channel.send(new Uint8Array(10));
    await fake.answer("rtc_send", 2);
    assert.equal(channel.bufferedAmount, 8);
    fake.emit(1, { type: "drained", total: 7 });
    assert.equal(channel.bufferedAmount, 3);
    assert.equal(seen.low, 1);
    fake.emit(2, { type: "drained", total: 5 });
    assert.equal(channel.drained, 7, "a late smaller total changes nothing");
    fake.emit(3, { type: "drained", total: 1000 });
    assert.equal(channel.drained, 10);
    assert.equal(seen.low, 1, "already below: no second low event");
  });

  test("send on a channel that is not open fails at once; a failed rtc_send closes the channel once", async () => {
    const { fake, channel, seen } = await createdWithChannel().then(async (made) => {
      made.fake.emit(0, { type: "open" });
      await settle();
      const counted = { closed: 0, closeEvents: 0 };
      made.channel.onclose = () => (counted.closed += 1);
      made.channel.addEventListener("close", () => (counted.closeEvents += 1));
      return { ...made, seen: counted };
    });
    channel.send(bytes(1));
    await fake.fail("rtc_send");
    assert.equal(channel.readyState, "closed");
    assert.throws(() => channel.send(bytes(2)), { name: "InvalidStateError", message: "The data channel is not open" });
    await fake.answer("rtc_recv", new Uint8Array(0));
    assert.deepEqual(seen, { closed: 1, closeEvents: 1 });
  });
});

describe("receiving and closing", () => {
  test("frames arrive in order; the empty batch closes the channel after the frames before it", async () => {
    const { fake, seen } = await openChannel();
    assert.equal(seen.opened, 1);
    await fake.answer("rtc_recv", packBatch([bytes(1), bytes(2, 2)]));
    fake.emit(1, { type: "close" });
    assert.equal(seen.closed, 0, "an open channel is closed by its receive loop");
    await fake.answer("rtc_recv", packBatch([bytes(3)]));
    await fake.answer("rtc_recv", new Uint8Array(0));
    assert.deepEqual(seen.messages, [[1], [2, 2], [3]]);
    assert.equal(seen.closed, 1);
    assert.equal(seen.closeEvents, 1);
    assert.equal(fake.named("rtc_recv").length, 3, "no rtc_recv after the empty batch");
  });

  test("a close reported before the open closes the channel at once; a failed rtc_recv closes it", async () => {
    const early = await createdWithChannel();
    let closed = 0;
    early.channel.onclose = () => (closed += 1);
    early.fake.emit(0, { type: "close" });
    assert.equal(early.channel.readyState, "closed");
    assert.equal(closed, 1);

    const { fake, seen } = await openChannel();
    await fake.fail("rtc_recv");
    assert.equal(seen.closed, 1);
  });

  test("closing the channel closes its connection; nothing is delivered afterwards", async () => {
    const { fake, pc, channel, seen } = await openChannel();
    channel.close();
    assert.equal(pc.isClosed, true);
    assert.equal(channel.readyState, "closed");
    assert.deepEqual(fake.named("rtc_close").map((call) => call.args), [{ id: 5 }]);
    await fake.answer("rtc_recv", packBatch([bytes(1)]));
    fake.emit(1, { type: "connectionState", state: "connected" });
    assert.deepEqual(seen.messages, []);
    assert.equal(pc.connectionState, "closed");
    assert.equal(seen.closed, 1);
  });
});
