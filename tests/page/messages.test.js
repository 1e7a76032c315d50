import { test, describe } from "node:test";
import assert from "node:assert/strict";
import fc from "fast-check";

import { CHUNK_SIZE } from "../../public/modules/config.js";
import {
  CALL_ACTIONS,
  CHUNK_HEADER,
  ChunkEncoder,
  DISAPPEAR_OPTIONS,
  FEATURES,
  MessageType,
  NO_CALLS,
  ProtocolError,
  REACTIONS,
  decode,
  encode,
  encodeChunk,
  encodeTyping,
  encodeVerified,
  pad,
  randomId,
} from "../../public/modules/messages.js";

const ID = "00112233445566778899aabbccddeeff";
const ID2 = "ffeeddccbbaa99887766554433221100";
const utf8 = (text) => new TextEncoder().encode(text);
const bytes = (...values) => Uint8Array.from(values);
/** A message whose JSON body is given as raw text, so tests can write what encode() never would. */
const raw = (type, text) => Uint8Array.from([type, ...utf8(text)]);
const json = (type, body) => raw(type, JSON.stringify(body));
const concat = (...parts) => Uint8Array.from(parts.flatMap((part) => Array.from(part)));
const astral = "\u{1F600}";

describe("encoding", () => {
  test("encode writes the type byte and compact JSON in the order given, leaving out empty fields", () => {
    const message = encode(MessageType.TEXT, { id: ID, text: `h\u00e9 ${astral}`, replyTo: undefined, expiresIn: null });
    assert.deepEqual(message, raw(1, `{"id":"${ID}","text":"h\u00e9 ${astral}"}`));
    assert.deepEqual(
      encode(MessageType.SETTINGS, { disappearAfter: 0, version: 0, features: ["edit", "pad"] }),
      raw(11, '{"disappearAfter":0,"version":0,"features":["edit","pad"]}'),
    );
    assert.throws(() => encode(256, {}), RangeError);
  });

  test("typing, verified and chunk layouts", () => {
    assert.deepEqual(encodeTyping(true), bytes(3, 1));
    assert.deepEqual(encodeTyping(false), bytes(3, 0));
    assert.deepEqual(encodeVerified(), bytes(4));
    assert.deepEqual(
      encodeChunk(ID, 0x01020304, bytes(9, 8)),
      concat([7], [0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff], [1, 2, 3, 4], [9, 8]),
    );
    assert.throws(() => encodeChunk(ID.toUpperCase(), 0, bytes(1)), TypeError);
    assert.throws(() => encodeChunk(ID, -1, bytes(1)), RangeError);
  });

  test("encodeChunk gives every chunk a buffer of its own: one encoded earlier stays as it was", () => {
    const first = encodeChunk(ID, 0, new Uint8Array(CHUNK_SIZE).fill(1));
    const second = encodeChunk(ID, 1, new Uint8Array(CHUNK_SIZE).fill(2));
    assert.notEqual(first.buffer, second.buffer);
    assert.deepEqual(decode(first), { type: MessageType.FILE_CHUNK, id: ID, index: 0, data: new Uint8Array(CHUNK_SIZE).fill(1) });
  });

  describe("a chunk encoder", () => {
    test("writes the bytes encodeChunk writes, for full and short chunks in turn", () => {
      const encoder = new ChunkEncoder();
      const chunks = [new Uint8Array(CHUNK_SIZE).fill(1), bytes(9, 8), new Uint8Array(CHUNK_SIZE).fill(3), bytes(4)];
      chunks.forEach((data, index) => {
        const encoded = encoder.encode(ID, index, data);
        assert.deepEqual(encoded, encodeChunk(ID, index, data), `chunk ${index}`);
        assert.deepEqual(decode(encoded), { type: MessageType.FILE_CHUNK, id: ID, index, data }, `chunk ${index}`);
      });
    });

    test("writes every chunk into its one buffer, so a chunk is only good until the next one", () => {
      const encoder = new ChunkEncoder();
      const first = encoder.encode(ID, 0, new Uint8Array(CHUNK_SIZE).fill(1));
      const taken = first.slice();  // what a consumer that is done with it took
      const second = encoder.encode(ID, 1, bytes(2));
      assert.equal(second.buffer, first.buffer);
      assert.equal(decode(taken).data[0], 1);
      assert.equal(decode(taken).index, 0);
      assert.equal(first[CHUNK_HEADER], 2, "the first view now shows the second chunk's data");
    });

    test("grows for data longer than a chunk and refuses what encodeChunk refuses", () => {
      const encoder = new ChunkEncoder();
      const data = new Uint8Array(CHUNK_SIZE + 5).fill(6);
      assert.deepEqual(encoder.encode(ID, 0, data), encodeChunk(ID, 0, data));
      assert.throws(() => encoder.encode(ID.toUpperCase(), 0, bytes(1)), TypeError);
      assert.throws(() => encoder.encode(ID, -1, bytes(1)), RangeError);
      assert.throws(() => encoder.encode(ID, 2 ** 32, bytes(1)), RangeError);
    });
  });

  test("randomId is 32 lower-case hex digits and new each time", () => {
    assert.match(randomId(), /^[0-9a-f]{32}$/);
    assert.notEqual(randomId(), randomId());
  });

  const padCases = [
    [1, 256],
    [251, 256],
    [252, 1024],
    [1019, 1024],
    [1020, 4096],
    [4091, 4096],
    [4092, null],
    [61461, null],
  ];
  for (const [length, block] of padCases) {
    test(`pad: ${length} bytes ${block ? `become ${block}` : "stay as they are"}`, () => {
      const message = new Uint8Array(length).fill(0xab);
      message[0] = MessageType.TEXT;
      const padded = pad(message);
      if (!block) return assert.equal(padded, message);
      assert.equal(padded.length, block);
      assert.equal(padded[0], 17);
      assert.equal(new DataView(padded.buffer).getUint32(1), length);
      assert.deepEqual(padded.subarray(5, 5 + length), message);
      assert.ok(padded.subarray(5 + length).every((byte) => byte === 0));
    });
  }

  test("a padded typing signal is 256 bytes: 0x11, length 2, 0x03 0x01, zeros", () => {
    const padded = pad(encodeTyping(true));
    assert.deepEqual(padded, concat([0x11, 0, 0, 0, 2, 3, 1], new Uint8Array(249)));
    assert.deepEqual(decode(padded), { type: MessageType.TYPING, typing: true });
    assert.equal(pad(padded), padded, "a padded block is never padded again");
  });
});

describe("decoding", () => {
  const text10000 = "x".repeat(10000);
  const emoji10000 = astral.repeat(5000);
  const offer = { id: ID, name: "a.txt", size: 5, mime: "", kind: "file", caption: "" };
  const valid = [
    ["TEXT, only required fields", json(1, { id: ID, text: "hi" }), { type: 1, id: ID, text: "hi", replyTo: null, expiresIn: 0 }],
    ["TEXT, every field", json(1, { id: ID, text: "hi", replyTo: ID2, expiresIn: 3600 }), { type: 1, id: ID, text: "hi", replyTo: ID2, expiresIn: 3600 }],
    ["TEXT, 30.0 is 30", raw(1, `{"id":"${ID}","text":"a","expiresIn":30.0}`), { type: 1, id: ID, text: "a", replyTo: null, expiresIn: 30 }],
    ["TEXT of 10000 units", json(1, { id: ID, text: text10000 }), { type: 1, id: ID, text: text10000, replyTo: null, expiresIn: 0 }],
    ["TEXT of 5000 astral emoji", json(1, { id: ID, text: emoji10000 }), { type: 1, id: ID, text: emoji10000, replyTo: null, expiresIn: 0 }],
    ["TEXT with a byte-order mark and unknown fields", concat([1, 0xef, 0xbb, 0xbf], utf8(`{"id":"${ID}","text":"a","x":null}`)), { type: 1, id: ID, text: "a", replyTo: null, expiresIn: 0 }],
    ["RECEIPT", json(2, { id: ID }), { type: 2, id: ID }],
    ["FILE_CANCEL", json(8, { id: ID }), { type: 8, id: ID }],
    ["DELETE", json(10, { id: ID }), { type: 10, id: ID }],
    ["SEEN", json(16, { id: ID }), { type: 16, id: ID }],
    ["BYE ended", json(5, { reason: "ended" }), { type: 5, reason: "ended" }],
    ["BYE mismatch", json(5, { reason: "mismatch" }), { type: 5, reason: "mismatch" }],
    ["FILE_OFFER with empty mime and caption", json(6, offer), { type: 6, ...offer, expiresIn: 0 }],
    ["FILE_OFFER of the largest size", json(6, { ...offer, size: 104857600, expiresIn: 300 }), { type: 6, ...offer, size: 104857600, expiresIn: 300 }],
    ...REACTIONS.map((emoji) => [`REACTION ${emoji}`, json(9, { id: ID, emoji, on: false }), { type: 9, id: ID, emoji, on: false }]),
    ["SETTINGS without features", json(11, { disappearAfter: 30, version: 1e9 }), { type: 11, disappearAfter: 30, version: 1e9 }],
    ["SETTINGS with an empty list", json(11, { disappearAfter: 0, version: 0, features: [] }), { type: 11, disappearAfter: 0, version: 0, features: [] }],
    ["SETTINGS features filtered and ordered", json(11, { disappearAfter: 0, version: 2, features: ["pad", "teleport", "edit", "pad"] }), { type: 11, disappearAfter: 0, version: 2, features: ["edit", "pad"] }],
    ["SETTINGS with every known name", json(11, { disappearAfter: 0, version: 2, features: ["no-calls", "screen", "seen", "edit", "pad"] }), { type: 11, disappearAfter: 0, version: 2, features: ["edit", "seen", "screen", "pad", "no-calls"] }],
    ...CALL_ACTIONS.map((action) => [`CALL ${action}`, json(12, { action, video: true }), { type: 12, action, video: true }]),
    ["RTC keeps only type and sdp", json(13, { description: { type: "answer", sdp: "v=0", extra: 1 } }), { type: 13, description: { type: "answer", sdp: "v=0" } }],
    ["RTC of the longest SDP", json(13, { description: { type: "offer", sdp: "s".repeat(32768) } }), { type: 13, description: { type: "offer", sdp: "s".repeat(32768) } }],
    ["EDIT", json(14, { id: ID, text: "fixed" }), { type: 14, id: ID, text: "fixed" }],
    ["PREFS", json(15, { readReceipts: false }), { type: 15, readReceipts: false }],
    ["TYPING stopped", bytes(3, 0), { type: 3, typing: false }],
    ["VERIFIED", bytes(4), { type: 4 }],
    ["FILE_CHUNK of 1 data byte", concat(encodeChunk(ID, 7, bytes(5))), { type: 7, id: ID, index: 7, data: bytes(5) }],
    ["PADDED with bytes after the inner message", concat([17, 0, 0, 0, 1, 4], [9, 9, 9]), { type: 4 }],
  ];
  for (const [name, message, expected] of valid) {
    test(`accepts ${name}`, () => {
      assert.deepEqual(decode(message), expected);
    });
  }

  test("a FILE_CHUNK of 61461 bytes carries 61440 data bytes", () => {
    const data = new Uint8Array(61440).fill(3);
    const decoded = decode(encodeChunk(ID2, 4294967295, data));
    assert.equal(decoded.index, 4294967295);
    assert.equal(decoded.id, ID2);
    assert.deepEqual(decoded.data, data);
  });

  const unknown = [
    ["type 0", bytes(0, 1, 2)],
    ["type 18", raw(18, "{}")],
    ["type 255", bytes(255)],
    ["a padded unknown type", concat([17, 0, 0, 0, 2, 18, 1], new Uint8Array(10))],
  ];
  for (const [name, message] of unknown) {
    test(`${name} decodes to nothing`, () => {
      assert.equal(decode(message), null);
    });
  }

  const invalid = [
    ["an empty message", bytes()],
    ["TEXT with replyTo null", json(1, { id: ID, text: "a", replyTo: null })],
    ["TEXT with expiresIn null", json(1, { id: ID, text: "a", expiresIn: null })],
    ["TEXT with expiresIn 60", json(1, { id: ID, text: "a", expiresIn: 60 })],
    ["TEXT with expiresIn as text", json(1, { id: ID, text: "a", expiresIn: "30" })],
    ["TEXT of 10001 units", json(1, { id: ID, text: "x".repeat(10001) })],
    ["TEXT of 5000 emoji and one more unit", json(1, { id: ID, text: `${emoji10000}x` })],
    ["empty TEXT", json(1, { id: ID, text: "" })],
    ["TEXT without text", json(1, { id: ID })],
    ["TEXT with a number as text", json(1, { id: ID, text: 5 })],
    ["an upper-case id", json(2, { id: ID.toUpperCase() })],
    ["an id of 31 digits", json(2, { id: ID.slice(1) })],
    ["an id of 33 digits", json(2, { id: `${ID}0` })],
    ["an id that is a number", json(2, { id: 1 })],
    ["BYE with another reason", json(5, { reason: "left" })],
    ["FILE_OFFER without caption", json(6, { ...offer, caption: undefined })],
    ["FILE_OFFER one byte too large", json(6, { ...offer, size: 104857601 })],
    ["FILE_OFFER of 1.5 bytes", json(6, { ...offer, size: 1.5 })],
    ["FILE_OFFER of -1 bytes", json(6, { ...offer, size: -1 })],
    ["FILE_OFFER size as text", json(6, { ...offer, size: "5" })],
    ["FILE_OFFER with an empty name", json(6, { ...offer, name: "" })],
    ["FILE_OFFER with a 256-unit name", json(6, { ...offer, name: "n".repeat(256) })],
    ["FILE_OFFER with a 101-unit type", json(6, { ...offer, mime: "m".repeat(101) })],
    ["FILE_OFFER with a 10001-unit caption", json(6, { ...offer, caption: "c".repeat(10001) })],
    ["FILE_OFFER of kind video", json(6, { ...offer, kind: "video" })],
    ["FILE_OFFER with expiresIn 1", json(6, { ...offer, expiresIn: 1 })],
    ["REACTION with a bare heart", json(9, { id: ID, emoji: "\u2764", on: true })],
    ["REACTION with on as text", json(9, { id: ID, emoji: REACTIONS[0], on: "true" })],
    ["SETTINGS with 33 features", json(11, { disappearAfter: 0, version: 0, features: Array(33).fill("edit") })],
    ["SETTINGS with a 33-unit name", json(11, { disappearAfter: 0, version: 0, features: ["f".repeat(33)] })],
    ["SETTINGS with an empty name", json(11, { disappearAfter: 0, version: 0, features: [""] })],
    ["SETTINGS with a number as name", json(11, { disappearAfter: 0, version: 0, features: [1] })],
    ["SETTINGS with features null", json(11, { disappearAfter: 0, version: 0, features: null })],
    ["SETTINGS with features as text", json(11, { disappearAfter: 0, version: 0, features: "edit" })],
    ["SETTINGS with disappearAfter 60", json(11, { disappearAfter: 60, version: 0 })],
    ["SETTINGS with version 1.5", json(11, { disappearAfter: 0, version: 1.5 })],
    ["SETTINGS with version above 10^9", json(11, { disappearAfter: 0, version: 1e9 + 1 })],
    ["SETTINGS without version", json(11, { disappearAfter: 0 })],
    ["CALL with another action", json(12, { action: "ring", video: false })],
    ["CALL without video", json(12, { action: "invite" })],
    ["RTC without description", json(13, {})],
    ["RTC with description null", json(13, { description: null })],
    ["RTC with a list as description", json(13, { description: ["offer", "v=0"] })],
    ["RTC of type pranswer", json(13, { description: { type: "pranswer", sdp: "v=0" } })],
    ["RTC with an empty SDP", json(13, { description: { type: "offer", sdp: "" } })],
    ["RTC with a 32769-unit SDP", json(13, { description: { type: "offer", sdp: "s".repeat(32769) } })],
    ["EDIT without id", json(14, { text: "a" })],
    ["PREFS with 1", json(15, { readReceipts: 1 })],
    ["a JSON list", raw(2, `["${ID}"]`)],
    ["a JSON string", raw(2, '"x"')],
    ["JSON null", raw(2, "null")],
    ["a JSON number", raw(2, "5")],
    ["TYPING of 3 bytes", bytes(3, 1, 0)],
    ["TYPING with 2", bytes(3, 2)],
    ["TYPING of 1 byte", bytes(3)],
    ["VERIFIED of 2 bytes", bytes(4, 0)],
    ["FILE_CHUNK of 21 bytes", new Uint8Array(21).fill(7, 0, 1)],
    ["FILE_CHUNK of 61462 bytes", new Uint8Array(61462).fill(7, 0, 1)],
    ["PADDED of 4 bytes", bytes(17, 0, 0, 0)],
    ["PADDED with length 0", concat([17, 0, 0, 0, 0], new Uint8Array(10))],
    ["PADDED longer than its block", concat([17, 0, 0, 0, 11, 4], new Uint8Array(9))],
    ["PADDED inside PADDED", concat([17, 0, 0, 0, 6, 17, 0, 0, 0, 1, 4])],
    ["PADDED holding an invalid message", concat([17, 0, 0, 0, 2, 3, 2], new Uint8Array(20))],
  ];
  for (const [name, message] of invalid) {
    test(`refuses ${name}: Invalid message`, () => {
      assert.throws(() => decode(message), { name: "ProtocolError", message: "Invalid message" });
    });
  }

  const malformed = [
    ["a byte that is never UTF-8", concat([1], utf8(`{"id":"${ID}","text":"`), [0xff], utf8('"}'))],
    ["an overlong encoding", concat([1], utf8(`{"id":"${ID}","text":"`), [0xc0, 0xaf], utf8('"}'))],
    ["an encoded surrogate", concat([1], utf8(`{"id":"${ID}","text":"`), [0xed, 0xa0, 0x80], utf8('"}'))],
    ["a cut sequence", concat([1], utf8(`{"id":"${ID}","text":"`), [0xe2, 0x82], utf8('"}'))],
    ["an empty body", bytes(1)],
    ["a cut object", raw(2, `{"id":"${ID}"`)],
    ["single quotes", raw(2, `{'id':'${ID}'}`)],
    ["trailing text", raw(2, `{"id":"${ID}"} x`)],
  ];
  for (const [name, message] of malformed) {
    test(`refuses ${name}: Malformed message`, () => {
      assert.throws(() => decode(message), { name: "ProtocolError", message: "Malformed message" });
    });
  }
});

describe("properties", () => {
  const id = fc.uint8Array({ minLength: 16, maxLength: 16 }).map((b) => Buffer.from(b).toString("hex"));
  const text = (min, max) => fc.string({ unit: "binary", minLength: min, maxLength: max }).filter((s) => s.length >= min && s.length <= max);
  const expiresIn = fc.option(fc.constantFrom(...DISAPPEAR_OPTIONS), { nil: undefined });
  const messages = fc.oneof(
    fc.record({ type: fc.constant(1), id, text: text(1, 300), replyTo: fc.option(id, { nil: undefined }), expiresIn }),
    fc.record({ type: fc.constantFrom(2, 8, 10, 16), id }),
    fc.record({ type: fc.constant(5), reason: fc.constantFrom("ended", "mismatch") }),
    fc.record({
      type: fc.constant(6), id, name: text(1, 255), size: fc.integer({ min: 0, max: 104857600 }), mime: text(0, 100),
      kind: fc.constantFrom("image", "file", "audio"), caption: text(0, 200), expiresIn,
    }),
    fc.record({ type: fc.constant(9), id, emoji: fc.constantFrom(...REACTIONS), on: fc.boolean() }),
    fc.record({
      type: fc.constant(11), disappearAfter: fc.constantFrom(...DISAPPEAR_OPTIONS), version: fc.integer({ min: 0, max: 1e9 }),
      features: fc.option(fc.uniqueArray(fc.constantFrom(...FEATURES, NO_CALLS)), { nil: undefined }),
    }),
    fc.record({ type: fc.constant(12), action: fc.constantFrom(...CALL_ACTIONS), video: fc.boolean() }),
    fc.record({ type: fc.constant(13), description: fc.record({ type: fc.constantFrom("offer", "answer"), sdp: text(1, 400) }) }),
    fc.record({ type: fc.constant(14), id, text: text(1, 300) }),
    fc.record({ type: fc.constant(15), readReceipts: fc.boolean() }),
  );
  const expectedOf = ({ type, ...body }) => {
    const result = { type, ...body };
    if (type === 1) result.replyTo = body.replyTo ?? null;
    if (type === 1 || type === 6) result.expiresIn = body.expiresIn ?? 0;
    if (type === 11 && body.features) result.features = [...FEATURES, NO_CALLS].filter((f) => body.features.includes(f));
    if (type === 11 && !body.features) delete result.features;
    if (type === 13) result.description = { ...body.description };
    return result;
  };

  test("every valid message decodes to what was encoded, padded or not", () => {
    fc.assert(
      fc.property(messages, (message) => {
        const { type, ...body } = message;
        const encoded = encode(type, body);
        assert.deepEqual(decode(encoded), expectedOf(message));
        assert.deepEqual(decode(pad(encoded)), expectedOf(message));
      }),
      { numRuns: 300 },
    );
  });

  const allowed = (message) => {
    try {
      const result = decode(message);
      assert.ok(result === null || (typeof result === "object" && Number.isInteger(result.type)));
    } catch (error) {
      assert.ok(error instanceof ProtocolError, `unexpected ${error?.stack ?? error}`);
      assert.ok(["Invalid message", "Malformed message"].includes(error.message));
    }
  };

  test("random bytes give a message, nothing or a ProtocolError", () => {
    const typed = fc.tuple(fc.integer({ min: 0, max: 20 }), fc.uint8Array({ maxLength: 80 })).map(([t, rest]) => concat([t], rest));
    const jsonish = fc.tuple(fc.integer({ min: 1, max: 17 }), fc.json()).map(([t, body]) => raw(t, body));
    fc.assert(fc.property(fc.oneof(fc.uint8Array({ maxLength: 300 }), typed, jsonish), allowed), { numRuns: 2000 });
  });

  test("mutated valid messages give a message, nothing or a ProtocolError", () => {
    const mutated = fc.tuple(messages, fc.array(fc.tuple(fc.nat(), fc.nat(255)), { minLength: 1, maxLength: 4 }), fc.boolean())
      .map(([message, changes, padded]) => {
        const { type, ...body } = message;
        const encoded = padded ? pad(encode(type, body)) : encode(type, body);
        for (const [position, value] of changes) encoded[position % encoded.length] = value;
        return encoded;
      });
    fc.assert(fc.property(mutated, allowed), { numRuns: 2000 });
  });
});
