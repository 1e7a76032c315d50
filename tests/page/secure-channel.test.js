import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import fc from "fast-check";

import { HandshakeError, MAX_FRAME_SIZE, SecureChannel, randomSecret } from "../../public/modules/secure-channel.js";
import { FINGERPRINTS, ROOM_ID, handshake, isChannelError, makePair, openPair, outcome, pump } from "./support/channels.js";

const bytes = (...values) => Uint8Array.from(values);
const sha256 = (data) => new Uint8Array(createHash("sha256").update(data).digest());
const frame = (length, first = 1, second = 1) => {
  const result = new Uint8Array(length);
  result[0] = first;
  if (length > 1) result[1] = second;
  return result;
};

test("a new secret is 16 bytes from the secure random source", () => {
  assert.equal(randomSecret().length, 16);
  assert.notDeepEqual(randomSecret(), randomSecret());
});

describe("handshake", () => {
  test("frame sizes and layouts, and the same code on both ends", async () => {
    const { creator, joiner } = makePair();
    const run = await handshake(creator, joiner);
    assert.deepEqual(run.hello.send.map((f) => f.length), [35]);
    assert.deepEqual(run.joinerStart.send, []);
    assert.deepEqual(run.key.send.map((f) => f.length), [67]);
    assert.deepEqual(run.reveal.send.map((f) => f.length), [67, 50]);
    assert.deepEqual(run.joinerReady.send.map((f) => f.length), [50]);

    const [hello] = run.hello.send;
    const [key] = run.key.send;
    const [reveal, creatorReady] = run.reveal.send;
    assert.deepEqual(hello.subarray(0, 3), bytes(1, 1, 2));
    assert.deepEqual(key.subarray(0, 3), bytes(1, 2, 4));
    assert.deepEqual(reveal.subarray(0, 3), bytes(1, 3, 4));
    assert.equal(creatorReady[0], 2);
    assert.deepEqual(hello.subarray(3), sha256(reveal.subarray(2)), "hello commits to the revealed key");

    assert.match(run.joinerOpened.ready.sas, /^\d{6}$/);
    assert.deepEqual(run.joinerOpened, { ready: { sas: run.joinerOpened.ready.sas } });
    assert.deepEqual(run.creatorOpened, run.joinerOpened);
    assert.equal(creator.sas, joiner.sas);
    assert.equal(creator.state, "ready");
    assert.equal(joiner.state, "ready");
  });

  test("key material: private key never exportable, shared secret zeroed, keys single-purpose", async (t) => {
    const subtle = crypto.subtle;
    const calls = { generateKey: [], importKey: [], deriveKey: [] };
    for (const name of Object.keys(calls)) {
      const original = subtle[name].bind(subtle);
      t.mock.method(subtle, name, (...args) => (calls[name].push(args), original(...args)));
    }
    const { creator, joiner } = makePair();
    await handshake(creator, joiner);

    assert.equal(calls.generateKey.length, 2);
    for (const [, extractable, usages] of calls.generateKey) {
      assert.equal(extractable, false);
      assert.deepEqual(usages, ["deriveBits"]);
    }
    const secrets = calls.importKey.filter(([format, , algorithm]) => format === "raw" && algorithm === "HKDF");
    assert.equal(secrets.length, 2);
    for (const [, sharedSecret, , extractable] of secrets) {
      assert.equal(sharedSecret.length, 32);
      assert.ok(sharedSecret.every((byte) => byte === 0), "the shared secret is zeroed");
      assert.equal(extractable, false);
    }
    assert.deepEqual(
      calls.deriveKey.map(([, , , extractable, usages]) => [extractable, usages]),
      [[false, ["encrypt"]], [false, ["decrypt"]], [false, ["encrypt"]], [false, ["decrypt"]]],
    );
  });

  test("a frame that arrives while the key pair is being made waits for it", async () => {
    const { creator, joiner } = makePair();
    const hello = await creator.start();
    const started = joiner.start();
    const answered = joiner.receive(hello.send[0]);
    assert.deepEqual(await started, { send: [] });
    assert.deepEqual((await answered).send.map((f) => f.length), [67]);
  });

  test("no code is reported when the two ends disagree on what the transcript binds", async () => {
    const cases = {
      "room id": { roomId: "0f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d" },
      secret: { secret: randomSecret() },
      "creator fingerprint": { fingerprints: { ...FINGERPRINTS, creator: "sha-256 00" } },
      "joiner fingerprint": { fingerprints: { ...FINGERPRINTS, joiner: "" } },
    };
    for (const [name, difference] of Object.entries(cases)) {
      const { creator, joiner } = makePair(difference);
      const { failures, ready } = await pump(creator, joiner);
      assert.equal(ready.size, 0, name);
      assert.equal(creator.sas, "", name);
      assert.equal(joiner.sas, "", name);
      assert.equal(failures.get(joiner)?.name, "OperationError", `${name}: the ready record must not open`);
      assert.equal(failures.get(creator)?.name, "OperationError", name);
    }
  });
});

/** A fresh channel in the named state; "awaiting-ready" is the joiner right after its reveal. */
async function channelIn(state) {
  const { creator, joiner } = makePair();
  switch (state) {
    case "creator new":
      return creator;
    case "joiner new":
      return joiner;
    case "awaiting-key":
      await creator.start();
      return creator;
    case "awaiting-hello":
      await joiner.start();
      return joiner;
    case "awaiting-reveal": {
      const hello = await creator.start();
      await joiner.start();
      await joiner.receive(hello.send[0]);
      return joiner;
    }
    case "awaiting-ready": {
      const run = await pumpUntilReveal(creator, joiner);
      await joiner.receive(run.reveal);
      return joiner;
    }
    case "ready":
      return (await openPair()).joiner;
    default:
      throw new Error(state);
  }
}

async function pumpUntilReveal(creator, joiner) {
  const hello = await creator.start();
  await joiner.start();
  const key = await joiner.receive(hello.send[0]);
  const [reveal, ready] = (await creator.receive(key.send[0])).send;
  return { reveal, ready };
}

describe("refusals", () => {
  const otherKey = async () => {
    const pair = await crypto.subtle.generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
    return new Uint8Array(await crypto.subtle.exportKey("raw", pair.publicKey));
  };
  const cases = [
    ["a 1-byte frame", "awaiting-hello", () => frame(1), "Bad frame size"],
    ["a 65537-byte frame", "awaiting-hello", () => frame(65537), "Bad frame size"],
    ["a 65536-byte frame is looked at", "awaiting-hello", () => frame(65536), "Unsupported version"],
    ["a 65536-byte record before the handshake", "awaiting-hello", () => frame(65536, 2), "Record before handshake"],
    ["first byte 0", "awaiting-hello", () => frame(35, 0), "Unknown frame"],
    ["first byte 3", "ready", () => frame(50, 3), "Unknown frame"],
    ["text instead of binary", "awaiting-hello", () => "hello", "Unknown frame"],
    ["hello with version 1", "awaiting-hello", () => frame(35, 1, 1).fill(1, 2, 3), "Unsupported version"],
    ["hello with version 3", "awaiting-hello", () => frame(35, 1, 1).fill(3, 2, 3), "Unsupported version"],
    ["hello with a 32-byte body", "awaiting-hello", () => frame(34, 1, 1).fill(2, 2, 3), "Unsupported version"],
    ["hello with a 34-byte body", "awaiting-hello", () => frame(36, 1, 1).fill(2, 2, 3), "Unsupported version"],
    ["hello to the creator", "awaiting-key", () => frame(35, 1, 1).fill(2, 2, 3), "Unexpected handshake message"],
    ["hello before start", "joiner new", () => frame(35, 1, 1).fill(2, 2, 3), "Unexpected handshake message"],
    ["a second hello", "awaiting-reveal", () => frame(35, 1, 1).fill(2, 2, 3), "Unexpected handshake message"],
    ["key to the joiner", "awaiting-hello", () => frame(67, 1, 2), "Unexpected handshake message"],
    ["reveal to the creator", "awaiting-key", () => frame(67, 1, 3), "Unexpected handshake message"],
    ["handshake type 0", "awaiting-key", () => frame(67, 1, 0), "Unexpected handshake message"],
    ["handshake type 4", "awaiting-reveal", () => frame(67, 1, 4), "Unexpected handshake message"],
    ["any handshake frame once ready", "ready", () => frame(67, 1, 3), "Unexpected handshake message"],
    ["a 64-byte key", "awaiting-key", () => frame(66, 1, 2), "Bad public key"],
    ["a 66-byte key", "awaiting-key", async () => concat(bytes(1, 2), await otherKey(), bytes(0)), "Bad public key"],
    ["a reveal of another valid key", "awaiting-reveal", async () => concat(bytes(1, 3), await otherKey()), "Key does not match its commitment"],
    ["a record before the handshake", "awaiting-key", () => frame(50, 2), "Record before handshake"],
    ["a key that is no point", "awaiting-key", () => frame(67, 1, 2).fill(4, 2, 3), "DataError"],
    ["a record that doesn't authenticate", "awaiting-ready", () => frame(50, 2), "OperationError"],
    ["a sealed part shorter than a tag", "ready", () => frame(2, 2), "OperationError"],
  ];
  for (const [name, state, makeFrame, expected] of cases) {
    test(`${name}: ${expected}`, async () => {
      const channel = await channelIn(state);
      const { error } = await outcome(channel.receive(await makeFrame()));
      assert.ok(isChannelError(error), `unexpected ${error}`);
      assert.equal(error instanceof HandshakeError ? error.message : error.name, expected);
    });
  }

  test("seal before the handshake completes: Channel is not ready", async () => {
    for (const state of ["creator new", "awaiting-key", "awaiting-ready"]) {
      const channel = await channelIn(state);
      const { error } = await outcome(channel.seal(bytes(1, 2)));
      assert.ok(error instanceof HandshakeError);
      assert.equal(error.message, "Channel is not ready");
    }
  });

  test("a chat record that is empty or begins with 0x00: Unexpected record", async () => {
    for (const plaintext of [bytes(), bytes(0), bytes(0, 1, 2)]) {
      const { creator, joiner } = await openPair();
      const { error } = await outcome(joiner.receive(await creator.seal(plaintext)));
      assert.ok(error instanceof HandshakeError);
      assert.equal(error.message, "Unexpected record");
    }
  });

  test("after a failure every later start, receive and seal fails with the same error", async () => {
    const { creator, joiner } = await openPair();
    const good = await creator.seal(bytes(1));
    const { error } = await outcome(joiner.receive(frame(1)));
    assert.equal(error.message, "Bad frame size");
    for (const later of [joiner.receive(good), joiner.start(), joiner.seal(bytes(1)), joiner.receive(good)]) {
      assert.equal((await outcome(later)).error, error);
    }
  });

  test("constructor refuses an unknown role or missing fingerprints", () => {
    const options = { roomId: ROOM_ID, secret: randomSecret(), fingerprints: FINGERPRINTS };
    assert.throws(() => new SecureChannel({ ...options, role: "observer" }), TypeError);
    assert.throws(() => new SecureChannel({ ...options, role: "creator", fingerprints: { creator: "" } }), TypeError);
  });
});

function concat(...parts) {
  return Uint8Array.from(parts.flatMap((part) => Array.from(part)));
}

describe("records", () => {
  test("chat records open in order, both ways", async () => {
    const { creator, joiner } = await openPair();
    for (const [from, to] of [[creator, joiner], [joiner, creator]]) {
      const messages = [bytes(1, 2, 3), new Uint8Array(61461).fill(7), bytes(17)];
      const frames = [];
      for (const message of messages) frames.push(await from.seal(message));
      assert.deepEqual(frames.map((f) => f.length), messages.map((m) => 1 + m.length + 16));
      // The connection hands frames over without waiting; the channel keeps them in order.
      const results = await Promise.all(frames.map((f) => to.receive(f)));
      assert.deepEqual(results, messages.map((message) => ({ message })));
    }
  });

  test("nonces follow the order of the seal calls, not of their completion", async () => {
    const { creator, joiner } = await openPair();
    const first = creator.seal(new Uint8Array(60000).fill(1));
    const second = creator.seal(bytes(2));
    const [a, b] = await Promise.all([first, second]);
    assert.deepEqual(await joiner.receive(a), { message: new Uint8Array(60000).fill(1) });
    assert.deepEqual(await joiner.receive(b), { message: bytes(2) });
  });

  test("two records sealed back to back, without waiting, each open to their own plaintext", async () => {
    const { creator, joiner } = await openPair();
    const frames = await Promise.all([creator.seal(new Uint8Array(61461).fill(1)), creator.seal(new Uint8Array(61461).fill(2))]);
    assert.notEqual(frames[0].buffer, frames[1].buffer);
    assert.deepEqual(await joiner.receive(frames[0]), { message: new Uint8Array(61461).fill(1) });
    assert.deepEqual(await joiner.receive(frames[1]), { message: new Uint8Array(61461).fill(2) });
  });

  test("the plaintext is read at the call: its buffer may be refilled as soon as seal returns", async () => {
    const { creator, joiner } = await openPair();
    const plaintext = new Uint8Array(61461);
    const sealing = [];
    for (let i = 1; i <= 3; i++) {
      plaintext.fill(i);
      sealing.push(creator.seal(plaintext));
    }
    plaintext.fill(0);
    for (const [i, frame] of (await Promise.all(sealing)).entries()) {
      assert.deepEqual(await joiner.receive(frame), { message: new Uint8Array(61461).fill(i + 1) });
    }
  });

  test("a record framed in a given buffer is a view of it that opens like any other", async () => {
    const { creator, joiner } = await openPair();
    const into = new Uint8Array(MAX_FRAME_SIZE);
    const frame = await creator.seal(new Uint8Array(61461).fill(5), into);
    assert.equal(frame.buffer, into.buffer);
    assert.equal(frame.byteOffset, 0);
    assert.equal(frame.length, 1 + 61461 + 16);
    assert.deepEqual(await joiner.receive(frame.slice()), { message: new Uint8Array(61461).fill(5) });
  });

  test("a record that does not fit the given buffer gets one of its own, and the buffer is left alone", async () => {
    const { creator, joiner } = await openPair();
    const into = new Uint8Array(1 + 9 + 16 - 1).fill(0xee);
    const frame = await creator.seal(new Uint8Array(9).fill(4), into);
    assert.notEqual(frame.buffer, into.buffer);
    assert.deepEqual(into, new Uint8Array(into.length).fill(0xee));
    const exact = new Uint8Array(1 + 9 + 16);
    assert.equal((await creator.seal(new Uint8Array(9).fill(6), exact)).buffer, exact.buffer);
    assert.deepEqual(await joiner.receive(frame), { message: new Uint8Array(9).fill(4) });
    assert.deepEqual(await joiner.receive(exact.slice()), { message: new Uint8Array(9).fill(6) });
  });

  test("records framed in one buffer, each taken before the next is sealed, open in order", async () => {
    // As the connection sends: seal into its one buffer, let the channel copy the frame, repeat.
    const { creator, joiner } = await openPair();
    const into = new Uint8Array(MAX_FRAME_SIZE);
    const messages = [new Uint8Array(61461).fill(1), bytes(2, 2), new Uint8Array(30000).fill(3), new Uint8Array(61461).fill(4)];
    const wire = [];
    for (const message of messages) wire.push((await creator.seal(message, into)).slice());
    const results = await Promise.all(wire.map((f) => joiner.receive(f)));
    assert.deepEqual(results, messages.map((message) => ({ message })));
  });

  const flip = (f, index, bit) => {
    const copy = f.slice();
    copy[index] ^= 1 << bit;
    return copy;
  };
  const tamperings = {
    "swapped": (r) => [r[1], r[0], r[2], r[3]],
    "dropped": (r) => [r[0], r[2], r[3]],
    "replayed": (r) => [r[0], r[0], r[1], r[2]],
    "frame type bit flipped": (r) => [flip(r[0], 0, 0), r[1], r[2]],
    "ciphertext bit flipped": (r) => [r[0], flip(r[1], 1, 7), r[2], r[3]],
    "middle bit flipped": (r) => [flip(r[0], 20, 3), r[1]],
    "tag bit flipped": (r) => [r[0], r[1], flip(r[2], r[2].length - 1, 0), r[3]],
    "truncated": (r) => [r[0].subarray(0, r[0].length - 1), r[1]],
  };
  for (const [name, tamper] of Object.entries(tamperings)) {
    test(`${name}: that record fails and so does every later frame`, async () => {
      const { creator, joiner } = await openPair();
      const records = [];
      for (let i = 1; i <= 4; i++) records.push(await creator.seal(new Uint8Array(40).fill(i)));
      const delivered = tamper(records);
      let firstError;
      let opened = 0;
      for (const f of delivered) {
        const { value, error } = await outcome(joiner.receive(f));
        if (!firstError && value) {
          assert.deepEqual(value.message, new Uint8Array(40).fill(opened + 1), "only untouched records in order open");
          opened++;
          continue;
        }
        assert.ok(isChannelError(error), `unexpected ${error}`);
        firstError ??= error;
        assert.equal(error, firstError);
      }
      assert.ok(firstError, "the tampering went unnoticed");
      assert.equal((await outcome(joiner.receive(await creator.seal(bytes(9))))).error, firstError);
    });
  }
});

describe("properties", () => {
  const states = ["creator new", "joiner new", "awaiting-key", "awaiting-hello", "awaiting-reveal", "awaiting-ready", "ready"];
  const frames = fc.oneof(
    fc.uint8Array({ maxLength: 200 }),
    fc.tuple(fc.constantFrom(1, 2), fc.nat(5), fc.uint8Array({ maxLength: 140 })).map(([a, b, rest]) => concat(bytes(a, b), rest)),
    fc.tuple(fc.nat(5), fc.uint8Array({ minLength: 32, maxLength: 32 })).map(([v, hash]) => concat(bytes(1, 1, v), hash)),
  );

  test("random frames give a result or a channel error, never anything else", async () => {
    await fc.assert(
      fc.asyncProperty(fc.constantFrom(...states), fc.array(frames, { minLength: 1, maxLength: 4 }), async (state, list) => {
        const channel = await channelIn(state);
        for (const f of list) {
          const { value, error } = await outcome(channel.receive(f));
          if (error) assert.ok(isChannelError(error), `unexpected ${error?.stack ?? error}`);
          else assert.ok(isResult(value), `unexpected result ${JSON.stringify(value)}`);
        }
      }),
      { numRuns: 150 },
    );
  });

  test("a changed handshake frame keeps its receiver from ever reporting a code", async () => {
    const change = fc.record({
      number: fc.nat(4),
      how: fc.oneof(
        fc.record({ flip: fc.nat(65 * 8) }),
        fc.record({ cut: fc.nat(66) }),
        fc.record({ append: fc.uint8Array({ minLength: 1, maxLength: 8 }) }),
        fc.record({ replace: fc.uint8Array({ maxLength: 70 }) }),
      ),
    });
    await fc.assert(
      fc.asyncProperty(change, async ({ number, how }) => {
        const { creator, joiner } = makePair();
        let original;
        let changed;
        const { failures, ready } = await pump(creator, joiner, (n, f) => {
          if (n !== number) return f;
          original = f;
          changed = mutate(f, how);
          return changed;
        });
        for (const error of failures.values()) assert.ok(isChannelError(error), `unexpected ${error}`);
        if (!sameBytes(original, changed)) {
          const receiver = number === 1 || number === 4 ? creator : joiner;
          assert.equal(ready.has(receiver), false);
          assert.ok(failures.has(receiver));
        } else {
          assert.equal(ready.size, 2);
        }
      }),
      { numRuns: 120 },
    );
  });
});

function mutate(f, how) {
  if ("flip" in how) {
    const copy = f.slice();
    const bit = how.flip % (f.length * 8);
    copy[bit >> 3] ^= 1 << (bit & 7);
    return copy;
  }
  if ("cut" in how) return f.subarray(0, Math.min(how.cut, f.length));
  if ("append" in how) return concat(f, how.append);
  return how.replace;
}

function sameBytes(a, b) {
  return a.length === b.length && a.every((value, i) => value === b[i]);
}

function isResult(value) {
  if (typeof value !== "object" || value === null) return false;
  const keys = Object.keys(value);
  if (keys.length !== 1) return false;
  if (keys[0] === "send") return Array.isArray(value.send) && value.send.every((f) => f instanceof Uint8Array);
  if (keys[0] === "ready") return /^\d{6}$/.test(value.ready.sas);
  return keys[0] === "message" && value.message instanceof Uint8Array && value.message.length > 0;
}
