import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, test } from "node:test";
import fc from "fast-check";

import { audioLength } from "../../public/modules/audio-length.js";

const FIXTURES = new URL("./fixtures/audio/", import.meta.url);
/** Each recording's true length in seconds, from the samples GStreamer decodes out of it. */
const TRUE_LENGTHS = JSON.parse(readFileSync(new URL("lengths.json", FIXTURES), "utf8"));

/** A fresh copy of a fixture, so a test may damage it. */
function fixture(name) {
  return Uint8Array.from(readFileSync(new URL(name, FIXTURES)));
}

/** Where `pattern` first occurs in `data` at or after `from`; a fixture without it is a broken fixture. */
function find(data, pattern, from = 0) {
  const at = Buffer.from(data.buffer, data.byteOffset, data.length).indexOf(Buffer.from(pattern), from);
  if (at < 0) throw new Error(`fixture lacks ${Buffer.from(pattern).toString("hex")}`);
  return at;
}

function patched(data, at, replacement) {
  const copy = Uint8Array.from(data);
  copy.set(replacement, at);
  return copy;
}

/** Bytes from numbers and lists of them, nested as deep as they come. */
function joined(...parts) {
  return Uint8Array.from(parts.flat(Infinity));
}

/** Byte arrays end to end, without going through lists of numbers (they may be a megabyte). */
function concat(...parts) {
  const bytes = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.length;
  }
  return bytes;
}

function assertLength(actual, expected) {
  if (expected === null) assert.equal(actual, null);
  else assert.ok(Math.abs(actual - expected) < 1e-9, `${actual} is not ${expected}`);
}

/** A result is a length or no length, never anything else. */
function assertLengthOrNone(result) {
  assert.ok(result === null || (typeof result === "number" && Number.isFinite(result) && result > 0), `${result}`);
}

// WebM pieces.
const EBML_HEADER = [0x1a, 0x45, 0xdf, 0xa3, 0x84, 0x42, 0x86, 0x81, 0x01];
const OPEN_SIZE = [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff];
const SEGMENT_OPEN = [0x18, 0x53, 0x80, 0x67, OPEN_SIZE];
const CLUSTER_OPEN = [0x1f, 0x43, 0xb6, 0x75, OPEN_SIZE];

/** An element with its size as a one- or two-byte EBML number. */
function element(id, payload) {
  const body = payload.flat(Infinity);
  assert.ok(body.length < 0x3fff);
  const size = body.length < 0x7f ? [0x80 | body.length] : [0x40 | (body.length >> 8), body.length & 0xff];
  return [id, size, body];
}
const info = (...children) => element([0x15, 0x49, 0xa9, 0x66], children);
const timecodeScale = (...bytes) => element([0x2a, 0xd7, 0xb1], bytes);
const SCALE_MS = timecodeScale(0x0f, 0x42, 0x40);
const timecode = (...bytes) => element([0xe7], bytes);
function float32(value) {
  const bytes = Buffer.alloc(4);
  bytes.writeFloatBE(value);
  return [...bytes];
}
function float64(value) {
  const bytes = Buffer.alloc(8);
  bytes.writeDoubleBE(value);
  return [...bytes];
}
const duration = (bytes) => element([0x44, 0x89], bytes);
/** A SimpleBlock on track 1 at `relative` ticks from its cluster's time. */
const simpleBlock = (relative) => element([0xa3], [0x81, (relative >> 8) & 0xff, relative & 0xff, 0x80]);

/** A WebM file: header, a segment of open size, an Info with `infoChildren`, then the rest. */
function webm(infoChildren, ...rest) {
  return joined(EBML_HEADER, SEGMENT_OPEN, info(SCALE_MS, ...infoChildren), rest);
}

// Ogg pieces.
const OPUS_HEAD = [...Buffer.from("OpusHead"), 1, 2, 0x38, 0x01, 0x80, 0xbb, 0, 0, 0, 0, 0];
const ALL_ONES = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff];

/** One Ogg page holding `payload` (under 255 bytes) as one packet; `granule` is 8 bytes, little-endian. */
function oggPage(granule, payload) {
  return [...Buffer.from("OggS"), 0, 0, granule, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, payload.length, payload];
}
function granuleOf(samples) {
  const bytes = Buffer.alloc(8);
  bytes.writeBigUInt64LE(BigInt(samples));
  return [...bytes];
}

describe("real recordings", () => {
  // Ogg Opus counts samples: the last granule position, less the pre-skip, is the decoded length
  // to the sample (the encoder cuts the last packet to the audio's end). WebM blocks carry only
  // start times in 1 ms ticks, and the reader takes the last block to hold one 20 ms frame, so it
  // may miss the rest of a longer last packet (Chromium's are 60 ms) or count padding that the
  // file marks for discarding. Chromium's own duration is its last block's time, short by that
  // same packet.
  const SAMPLE = 1 / 48000;
  const WEBM_TOLERANCE = 0.06 + 0.001;
  const recordings = [
    ["gst-opusenc.ogg", "GStreamer opusenc and oggmux", SAMPLE],
    ["firefox-recorder.ogg", "Firefox's MediaRecorder, Ogg Opus", SAMPLE],
    ["gst-webmmux-duration.webm", "GStreamer webmmux to a file: with a duration", WEBM_TOLERANCE],
    ["gst-webmmux-streamable.webm", "GStreamer webmmux as a stream: no duration, open sizes", WEBM_TOLERANCE],
    ["chromium-recorder.webm", "Chromium's MediaRecorder in one piece: its duration", WEBM_TOLERANCE],
    ["chromium-recorder-pieces.webm", "Chromium's MediaRecorder in pieces: no duration, open sizes", WEBM_TOLERANCE],
  ];
  for (const [name, made, tolerance] of recordings) {
    test(`${name} (${made}) lasts ${TRUE_LENGTHS[name]} s`, () => {
      const length = audioLength(fixture(name));
      assert.ok(Math.abs(length - TRUE_LENGTHS[name]) <= tolerance, `read ${length}`);
    });
  }

  test("Chromium's duration is its last block's time, so without it the blocks give 20 ms more", () => {
    const whole = fixture("chromium-recorder.webm");
    const durationAt = find(whole, [0x44, 0x89, 0x84], find(whole, [0x15, 0x49, 0xa9, 0x66]));
    assertLength(audioLength(patched(whole, durationAt + 3, float32(0))), audioLength(whole) + 0.02);
  });
});

describe("damaged and built WebM", () => {
  // GStreamer's stream: clusters every 500 ms, each of open size, blocks every 20 ms; the last
  // cluster (2000) holds one block at 0 in a block group.
  const stream = fixture("gst-webmmux-streamable.webm");
  const cluster1000 = find(stream, [...CLUSTER_OPEN.flat(), 0xe7, 0x82, 0x03, 0xe8]);
  const firstBlockOf1000 = find(stream, [0xa3], cluster1000 + 16);
  const segmentSize = find(stream, [0x18, 0x53, 0x80, 0x67]) + 4;
  const tags = find(stream, [0x12, 0x54, 0xc3, 0x67]);
  // GStreamer's file: Info holds a double duration of 1500 ticks; the last block is at 1500.
  const file = fixture("gst-webmmux-duration.webm");
  const durationAt = find(file, [0x44, 0x89, 0x88]);

  const cases = [
    ["the stream", stream, 2.02],
    ["the stream cut where the 1000 ms cluster starts", stream.slice(0, cluster1000), 0.98 + 0.02],
    ["the stream cut inside that cluster's first block", stream.slice(0, firstBlockOf1000 + 9), 1.0],
    ["the stream cut right after that block", stream.slice(0, firstBlockOf1000 + 48), 1.02],
    ["the stream cut inside its first element", stream.slice(0, 6), null],
    ["the stream with a segment size that lies short", patched(stream, segmentSize, [0x01, 0, 0, 0, 0, 0, 0, 5]), 2.02],
    ["the stream with a huge segment size", patched(stream, segmentSize, [0x01, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe]), 2.02],
    ["the stream with a cluster size that lies short", patched(stream, cluster1000 + 4, [0x01, 0, 0, 0, 0, 0, 0, 1]), 2.02],
    ["the stream with Tags of huge size", patched(stream, tags + 4, [0x01, 0x7f, 0, 0, 0, 0, 0, 0]), null],
    ["the stream with Tags of open size", patched(stream, tags + 4, OPEN_SIZE.flat()), null],
    ["the stream with an id longer than 4 bytes at Tags", patched(stream, tags, [0x08]), null],
    ["the stream with a size of length 9 at Tags", patched(stream, tags + 4, [0x00]), null],
    ["the file", file, 1.5],
    ["the file cut right after the duration", file.slice(0, durationAt + 11), 1.5],
    ["the file cut inside the duration", file.slice(0, durationAt + 10), null],
    ["the file cut at half, after the duration", file.slice(0, file.length >> 1), 1.5],
    ["the file with a duration of 0: blocks decide", patched(file, durationAt + 3, float64(0)), 1.52],
    ["the file with a NaN duration: blocks decide", patched(file, durationAt + 3, float64(NaN)), 1.52],
    ["the file with a negative duration: blocks decide", patched(file, durationAt + 3, float64(-1500)), 1.52],
    ["the file with an infinite duration", patched(file, durationAt + 3, float64(Infinity)), null],
    ["the file with a 6-byte duration and a void: blocks decide",
      patched(file, durationAt, [0x44, 0x89, 0x86, 0x40, 0x97, 0x70, 0, 0, 0, 0xec, 0x80]), 1.52],
    ["the file with the duration's size lying past the end",
      patched(file, durationAt + 2, [0x01, 0, 0, 0, 0, 0x10, 0, 0]), null],
  ];
  for (const [name, bytes, expected] of cases) {
    test(name, () => assertLength(audioLength(bytes), expected));
  }

  const cluster5000 = [CLUSTER_OPEN, timecode(0x13, 0x88)];
  const built = [
    ["a single-float duration of 5000 ticks", webm([duration([0x45, 0x9c, 0x40, 0x00])]), 5.0],
    ["a block at 5000 + 20 ticks", webm([], cluster5000, simpleBlock(20)), 5.04],
    ["a double duration", webm([duration(float64(2500.5))]), 2.5005],
    ["a duration of 0 and a block", webm([duration(float32(0))], cluster5000, simpleBlock(20)), 5.04],
    ["a duration of 0 and no block", webm([duration(float32(0))]), null],
    ["a duration of 2 bytes is skipped", webm([duration([0x45, 0x9c])], cluster5000, simpleBlock(20)), 5.04],
    ["an infinite duration beats the blocks", webm([duration(float32(Infinity))], cluster5000, simpleBlock(20)), null],
    ["the largest block time, not the last",
      webm([], cluster5000, simpleBlock(40), simpleBlock(20)), 5.06],
    ["a block with a negative time", webm([], CLUSTER_OPEN, simpleBlock(-20)), null],
    ["a block before any timecode is at 0", webm([], simpleBlock(0)), 0.02],
    ["a block inside a block group",
      webm([], cluster5000, element([0xa0], [element([0xa1], [0x81, 0, 20, 0])])), 5.04],
    ["a block with a track number of open value", webm([], element([0xa3], [0xff, 0, 20, 0])), 0.04],
    ["a block with an 8-byte track number",
      webm([], element([0xa3], [0x01, 0, 0, 0, 0, 0, 0, 1, 0, 20])), 0.04],
    ["a block too short for its time", webm([], element([0xa3], [0x81, 0])), null],
    ["a block whose track number starts with 0", webm([], element([0xa3], [0x00, 0, 20, 0])), null],
    ["a long block whose track number starts with 0", webm([], element([0xa3], [0x00, ...new Array(10).fill(0)])), null],
    ["a timecode scale of 100 µs", joined(EBML_HEADER, SEGMENT_OPEN,
      info(timecodeScale(0x01, 0x86, 0xa0), duration(float32(5000)))), 0.5],
    ["a timecode scale of 0", joined(EBML_HEADER, SEGMENT_OPEN, info(timecodeScale(), duration(float32(5000)))), null],
    ["a timecode scale of 130 bytes, beyond any double",
      joined(EBML_HEADER, SEGMENT_OPEN, info(timecodeScale(...new Array(130).fill(0xff)), duration(float32(5000)))), null],
    ["a non-container of open size stops before the duration", webm([[0xec, 0xff], duration(float32(5000))]), null],
    ["a non-container of open size is not 127 bytes long",
      webm([], [0xec, 0xff], new Array(127).fill(0), duration(float32(5000))), null],
    ["an id of 5 bytes stops the scan", webm([], [0x08, 0, 0, 0, 0, 0x80], duration(float32(5000))), null],
    ["a size of 9 bytes stops the scan", webm([], [0xec, 0, 0, 0, 0, 0, 0, 0, 0, 0x80], duration(float32(5000))), null],
    ["a non-container of open size keeps what came before",
      webm([duration(float32(5000)), [0xec, 0xff], duration(float32(9000))]), 5.0],
    ["a duration running past the end keeps the one before",
      concat(webm([duration(float32(5000))]), [0x44, 0x89, 0x84, 0x45]), 5.0],
    ["a container's stated size is not believed", joined(EBML_HEADER, [0x18, 0x53, 0x80, 0x67, 0x80],
      info(SCALE_MS, duration(float32(5000)))), 5.0],
    ["ten thousand nested block groups", joined(EBML_HEADER, SEGMENT_OPEN,
      new Array(10000).fill([0xa0, 0xff]), element([0xa1], [0x81, 0, 20, 0])), 0.04],
    ["an EBML header of open size", joined([0x1a, 0x45, 0xdf, 0xa3, 0xff], SEGMENT_OPEN, info(duration(float32(5000)))), null],
    ["the EBML id alone", joined([0x1a, 0x45, 0xdf, 0xa3]), null],
  ];
  for (const [name, bytes, expected] of built) {
    test(name, () => assertLength(audioLength(bytes), expected));
  }
});

describe("damaged and built Ogg", () => {
  // GStreamer's Ogg Opus: pre-skip 312; pages at 0 (OpusHead), 47 (tags, granule 0), 152
  // (granule 24000) and the last one (granule 48312).
  const ogg = fixture("gst-opusenc.ogg");
  const third = find(ogg, [...Buffer.from("OggS"), 0], 1 + find(ogg, [...Buffer.from("OggS"), 0], 1));
  const last = find(ogg, [...Buffer.from("OggS"), 0], third + 1);
  const head = find(ogg, Buffer.from("OpusHead"));

  const cases = [
    ["the file", ogg, 1.0],
    ["the last granule all ones: the page before decides", patched(ogg, last + 6, ALL_ONES), (24000 - 312) / 48000],
    ["the last page with a bad capture pattern", patched(ogg, last, Buffer.from("OggT")), (24000 - 312) / 48000],
    ["the last page of version 1", patched(ogg, last + 4, [1]), (24000 - 312) / 48000],
    ["the last two pages unreadable: the tags page gives 0 − pre-skip",
      patched(patched(ogg, last, [0]), third, [0]), null],
    ["a last granule below the pre-skip gives none, not the page before", patched(ogg, last + 6, granuleOf(300)), null],
    ["cut with the last page's header whole", ogg.slice(0, last + 27), 1.0],
    ["cut one byte short of the last page's header", ogg.slice(0, last + 26), (24000 - 312) / 48000],
    ["cut inside the tags page", ogg.slice(0, 100), null],
    ["cut inside OpusHead", ogg.slice(0, head + 7), null],
    ["a pre-skip of 0", patched(ogg, head + 10, [0, 0]), 48312 / 48000],
    ["a pre-skip beyond the last granule", patched(ogg, head + 10, [0xff, 0xff]), null],
    ["OpusHead misspelt", patched(ogg, head, Buffer.from("OpusHeaD")), null],
    ["a Vorbis header in its place", patched(ogg, head - 1, [0x01, ...Buffer.from("vorbis")]), null],
    ["a first page's segment count that moves the payload", patched(ogg, 26, [2]), null],
    ["a huge declared granule", patched(ogg, last + 6, [0xfe, ...ALL_ONES.slice(1)]), (2 ** 64 - 2 - 312) / 48000],
    ["the last page repeated", concat(ogg, ogg.subarray(last)), 1.0],
    ["the head page alone", ogg.slice(0, 47), null],
    ["the head page with a granule of its own, never examined", patched(ogg.slice(0, 47), 6, granuleOf(96000)), null],
    ["4.9935 s", joined(oggPage(granuleOf(0), OPUS_HEAD), oggPage(granuleOf(240000), [0xf8])), 4.9935],
    ["4.9935 s, then a page where no packet ends",
      joined(oggPage(granuleOf(0), OPUS_HEAD), oggPage(granuleOf(240000), [0xf8]), oggPage(ALL_ONES, [0xf8])), 4.9935],
    ["shorter than a page header", joined([...Buffer.from("OggS")], 0, 2, new Array(10).fill(0)), null],
  ];
  for (const [name, bytes, expected] of cases) {
    test(name, () => assertLength(audioLength(bytes), expected));
  }
});

describe("not a recording", () => {
  const noise = fc.sample(fc.uint8Array({ minLength: 4096, maxLength: 4096 }), { numRuns: 1, seed: 7 })[0];
  noise[0] = 0x00;
  const cases = [
    ["0 bytes", new Uint8Array(0)],
    ["3 bytes of the EBML id", joined(0x1a, 0x45, 0xdf)],
    ["3 bytes of OggS", joined(0x4f, 0x67, 0x67)],
    ["MP4", joined(0, 0, 0, 0x18, [...Buffer.from("ftypmp42")], new Array(16).fill(0))],
    ["WAV", joined([...Buffer.from("RIFF")], 0x24, 0, 0, 0, [...Buffer.from("WAVEfmt ")])],
    ["random bytes", noise],
    ["a megabyte of zeros", new Uint8Array(1 << 20)],
  ];
  for (const [name, bytes] of cases) {
    test(name, () => assert.equal(audioLength(bytes), null));
  }
});

describe("what counts as bytes", () => {
  const example = webm([duration(float32(5000))]);
  const inside = new Uint8Array(example.length + 20).fill(0xee);
  inside.set(example, 10);

  const cases = [
    ["a Uint8Array", example, 5.0],
    ["an ArrayBuffer", example.buffer, 5.0],
    ["a view into a larger buffer", inside.subarray(10, 10 + example.length), 5.0],
    ["a DataView into a larger buffer", new DataView(inside.buffer, 10, example.length), 5.0],
    ["a node Buffer", Buffer.from(example), 5.0],
    // The buffer goes on with the duration; the view doesn't, and the reader must not look.
    ["a view that ends before the duration", inside.subarray(10, 10 + example.length - 1), null],
    ["a list of numbers", Array.from(example), null],
    ["a Blob", new Blob([example]), null],
    ["text", "\x1a\x45\xdf\xa3", null],
    ["null", null, null],
    ["undefined", undefined, null],
    ["a number", 42, null],
    ["a detached buffer", (() => {
      const buffer = example.slice().buffer;
      structuredClone(buffer, { transfer: [buffer] });
      return buffer;
    })(), null],
  ];
  for (const [name, bytes, expected] of cases) {
    test(name, () => assertLength(audioLength(bytes), expected));
  }
});

describe("any bytes", () => {
  // Generous: once compiled, a pass over a megabyte takes a few milliseconds.
  const MAX_MS = 100;
  const MAX_BYTES = 1 << 20;
  const names = Object.keys(TRUE_LENGTHS);
  const recordings = names.map(fixture);

  /**
   * The reader's result, checked, and its time checked too: CPU time rather than wall time, since
   * other work on the machine may stall the process, which says nothing about the reader.
   */
  function timedLength(bytes) {
    const before = Uint8Array.from(bytes);
    const started = process.cpuUsage();
    const result = audioLength(bytes);
    const { user, system } = process.cpuUsage(started);
    const took = (user + system) / 1000;
    assertLengthOrNone(result);
    assert.ok(took < MAX_MS, `${took} ms for ${bytes.length} bytes`);
    assert.deepEqual(bytes, before, "the bytes were changed");
    return result;
  }

  const mutation = fc.oneof(
    fc.record({ kind: fc.constant("set"), at: fc.nat(), value: fc.integer({ min: 0, max: 255 }) }),
    fc.record({ kind: fc.constant("flip"), at: fc.nat(), bit: fc.nat(7) }),
    fc.record({ kind: fc.constant("cut"), at: fc.nat() }),
    fc.record({ kind: fc.constant("splice"), other: fc.nat(), from: fc.nat(), to: fc.nat(), at: fc.nat() }),
    fc.record({ kind: fc.constant("repeat"), from: fc.nat(), length: fc.nat(256), times: fc.nat(64) }),
    fc.record({ kind: fc.constant("insert"), at: fc.nat(), bytes: fc.uint8Array({ maxLength: 16 }) }),
  );

  function mutate(data, change) {
    const at = change.at % (data.length + 1);
    switch (change.kind) {
      case "set":
        return at < data.length ? patched(data, at, [change.value]) : data;
      case "flip":
        return at < data.length ? patched(data, at, [data[at] ^ (1 << change.bit)]) : data;
      case "cut":
        return data.slice(0, at);
      case "splice": {
        const other = recordings[change.other % recordings.length];
        const from = change.from % (other.length + 1);
        const piece = other.subarray(from, from + (change.to % (other.length - from + 1)));
        return concat(data.subarray(0, at), piece, data.subarray(at));
      }
      case "repeat": {
        const from = change.from % (data.length + 1);
        const piece = data.subarray(from, from + change.length);
        const room = Math.max(0, MAX_BYTES - data.length);
        const times = Math.min(change.times, Math.floor(room / Math.max(1, piece.length)));
        return concat(data.subarray(0, from), ...new Array(times).fill(piece), data.subarray(from));
      }
      default:
        return concat(data.subarray(0, at), change.bytes, data.subarray(at));
    }
  }

  test("mutated recordings give a length or none, quickly, and stay as they were", () => {
    fc.assert(
      fc.property(fc.nat(names.length - 1), fc.array(mutation, { minLength: 1, maxLength: 8 }), (which, changes) => {
        timedLength(changes.reduce(mutate, recordings[which]));
      }),
      { numRuns: 400 },
    );
  });

  test("random bytes behind each magic give a length or none, quickly", () => {
    const magic = fc.constantFrom([], [0x1a, 0x45, 0xdf, 0xa3], [0x4f, 0x67, 0x67, 0x53]);
    fc.assert(
      fc.property(magic, fc.uint8Array({ maxLength: 4096 }), (start, rest) => {
        timedLength(concat(start, rest));
      }),
      { numRuns: 400 },
    );
  });

  test("recordings tiled to a megabyte, then damaged, give a length or none, quickly", () => {
    fc.assert(
      fc.property(fc.nat(names.length - 1), fc.array(mutation, { maxLength: 4 }), (which, changes) => {
        const recording = recordings[which];
        const tiled = new Uint8Array(MAX_BYTES);
        for (let at = 0; at < MAX_BYTES; at += recording.length) tiled.set(recording.subarray(0, MAX_BYTES - at), at);
        timedLength(changes.reduce(mutate, tiled));
      }),
      { numRuns: 20 },
    );
  });

  // The longest walks: the smallest element that moves the WebM scan forward, blocks that each
  // need reading, and Ogg pages that all say "keep searching".
  const filled = (prefix, unit) => {
    const bytes = new Uint8Array(MAX_BYTES);
    bytes.set(prefix);
    for (let at = prefix.length; at + unit.length <= MAX_BYTES; at += unit.length) bytes.set(unit, at);
    return bytes;
  };
  const worst = [
    ["a megabyte of empty block groups", filled(joined(EBML_HEADER, SEGMENT_OPEN), [0xa0, 0x80]), null],
    ["a megabyte of open segments", filled(EBML_HEADER, SEGMENT_OPEN.flat()), null],
    ["a megabyte of tiny blocks", filled(joined(EBML_HEADER, SEGMENT_OPEN), [0xa3, 0x83, 0x81, 0x00, 0x01]), 0.021],
    ["a megabyte of Ogg pages where no packet ends",
      filled(joined(oggPage(granuleOf(0), OPUS_HEAD)), oggPage(ALL_ONES, []).flat()), null],
    ["a megabyte of Ogg without another page", filled(joined(oggPage(granuleOf(0), OPUS_HEAD)), [0]), null],
  ];
  for (const [name, bytes, expected] of worst) {
    test(name, () => {
      // The first calls also pay for compiling the reader.
      audioLength(bytes.subarray(0, 1 << 16));
      assertLength(timedLength(bytes), expected);
    });
  }
});
