import { test, describe } from "node:test";
import assert from "node:assert/strict";
import fc from "fast-check";

import { CHUNK_SIZE, MAX_FILE_SIZE, MAX_INCOMING_TOTAL } from "../../public/modules/config.js";
import { CHUNK_HEADER, ProtocolError } from "../../public/modules/messages.js";
import { MAX_FRAME_SIZE } from "../../public/modules/secure-channel.js";
import {
  IncomingTransfers,
  MIN_FILE_COST,
  TransferMeter,
  genericName,
  readChunks,
  safeFileName,
  timeLeft,
} from "../../public/modules/transfer.js";

const MiB = 1024 * 1024;
const idOf = (n) => n.toString(16).padStart(32, "0");
const offerOf = (n, size, extra = {}) => ({ id: idOf(n), name: `f${n}.bin`, size, mime: "", kind: "file", caption: "", ...extra });
const filled = (length, value = 1) => new Uint8Array(length).fill(value);

test("a full chunk record stays within the largest frame", () => {
  // record byte + chunk header + data + tag
  assert.ok(1 + CHUNK_HEADER + CHUNK_SIZE + 16 <= MAX_FRAME_SIZE);
});

describe("readChunks", () => {
  for (const size of [0, 1, CHUNK_SIZE, CHUNK_SIZE + 1, 3 * CHUNK_SIZE + 5]) {
    test(`a file of ${size} bytes`, async () => {
      const data = Uint8Array.from({ length: size }, (_, i) => i % 251);
      const chunks = [];
      for await (const chunk of readChunks(new Blob([data]))) chunks.push(chunk);
      const expected = Math.ceil(size / CHUNK_SIZE);
      assert.equal(chunks.length, expected);
      chunks.slice(0, -1).forEach((chunk) => assert.equal(chunk.length, CHUNK_SIZE));
      assert.deepEqual(new Uint8Array(await new Blob(chunks).arrayBuffer()), data);
    });
  }

  test("reads each piece only when asked for it", async () => {
    const blob = new Blob([filled(3 * CHUNK_SIZE)]);
    const slices = [];
    const watched = { size: blob.size, slice: (start, end) => (slices.push(start), blob.slice(start, end)) };
    const chunks = readChunks(watched);
    assert.deepEqual(slices, []);
    await chunks.next();
    assert.deepEqual(slices, [0]);
    await chunks.next();
    assert.deepEqual(slices, [0, CHUNK_SIZE]);
  });
});

describe("names", () => {
  const generic = [
    ["Clip.MOV", "video.mov"],
    ["holiday.tar.gz", "video.gz"],
    [".mov", "video.mp4"],
    ["clip.abcdefghijklmnop", "video.mp4"],
    ["clip.abcdefghijklmno", "video.abcdefghijklmno"],
    ["clip.M-P_4!", "video.mp4"],
    ["clip.W E B M", "video.webm"],
    ["clip.", "video.mp4"],
    ["clip.\u00e9\u00e8", "video.mp4"],
    ["no extension", "video.mp4"],
    ["", "video.mp4"],
    [null, "video.mp4"],
    [undefined, "video.mp4"],
  ];
  for (const [name, expected] of generic) {
    test(`genericName of ${JSON.stringify(name)} is ${expected}`, () => {
      assert.equal(genericName("video", name, "mp4"), expected);
    });
  }

  const safe = [
    ["Photo 2024.jpg", "Photo 2024.jpg"],
    [". . .  ..", "file"],
    ["", "file"],
    ["../../etc/passwd", "_.._etc_passwd"],
    ["a\\b/c", "a_b_c"],
    ["invoice\u202Egnp.exe", "invoice_gnp.exe"],
    ["...hidden", "hidden"],
    ["name.txt. \u00a0\u3000", "name.txt"],
    ["\u2003\ufeff name", "name"],
    ['<>:"|?*', "_______"],
    ["\u0000\u001f\u007f\u009f", "____"],
    ["a\u200bb\u200fc\u202ad\u2066e\u2069", "a_b_c_d_e_"],
    ["x".repeat(300), "x".repeat(120)],
    [` ${"y".repeat(125)}`, "y".repeat(120)],
    // The cut never leaves half of a character made of two code units.
    [`${"z".repeat(119)}\u{1F600}tail`, "z".repeat(119)],
    [`${"z".repeat(118)}\u{1F600}tail`, `${"z".repeat(118)}\u{1F600}`],
    ["Voice message.webm", "Voice message.webm"],
    // Invisible format characters and line breaks inside a name go without a trace.
    ["in\u061Cvoice\uFEFF.pdf", "invoice.pdf"],
    ["a\u180Eb\u2060c\u2061d\u2064e\u00ADf", "abcdef"],
    ["flag\u{E0067}\u{E0062}\u{E007F}.png", "flag.png"],
    ["tag\u{E0000}\u{E0001}.txt", "tag.txt"],
    ["two\u2028lines\u2029.txt", "twolines.txt"],
    ["\uFEFF\u2028.exe", "exe"],
    // Names Windows keeps for devices are renamed, with an extension or without.
    ["CON", "_CON"],
    ["nul.txt", "_nul.txt"],
    ["Com1.tar.gz", "_Com1.tar.gz"],
    ["lpt9", "_lpt9"],
    ["aux .log", "_aux .log"],
    ["com\u00B9", "_com\u00B9"],
    ["console.txt", "console.txt"],
    ["nullable", "nullable"],
    ["com10.txt", "com10.txt"],
  ];
  for (const [name, expected] of safe) {
    test(`safeFileName of ${JSON.stringify(name.slice(0, 20))} is ${JSON.stringify(expected.slice(0, 20))}`, () => {
      assert.equal(safeFileName(name), expected);
    });
  }
});

describe("progress", () => {
  const times = [
    [0.3, "1 s left"],
    [0, "1 s left"],
    [59, "59 s left"],
    [59.5, "1 min left"],
    [60, "1 min left"],
    [5340, "89 min left"],
    [5341, "1 h left"],
    [5400, "2 h left"],
    [9000, "3 h left"],
  ];
  for (const [seconds, expected] of times) {
    test(`timeLeft(${seconds}) is ${expected}`, () => {
      assert.equal(timeLeft(seconds), expected);
    });
  }

  test("the meter reports nothing until time has passed", () => {
    const meter = new TransferMeter(1000, 5000);
    assert.deepEqual(meter.update(500, 5000), { rate: 0, secondsLeft: Infinity });
    assert.equal(meter.window, 3000);
    assert.equal(meter.total, 1000);
  });

  test("the rate spans the last window, keeping one sample from before it", () => {
    const meter = new TransferMeter(100000, 0);
    assert.deepEqual(meter.update(1000, 1000), { rate: 1000, secondsLeft: 99 });
    meter.update(2000, 2000);
    assert.deepEqual(meter.update(3000, 3000), { rate: 1000, secondsLeft: 97 });
    // The sample at 0 ms drops out; the one at 1000 ms stays although it is older than the window.
    assert.deepEqual(meter.update(13000, 4000), { rate: 4000, secondsLeft: 21.75 });
    assert.deepEqual(meter.update(13000, 10000), { rate: 0, secondsLeft: Infinity });
  });

  test("a meter with a shorter window follows changes sooner", () => {
    const meter = new TransferMeter(10000, 0, 1000);
    meter.update(100, 1000);
    assert.deepEqual(meter.update(2100, 2000), { rate: 2000, secondsLeft: 3.95 });
  });
});

describe("IncomingTransfers", () => {
  test("an empty file completes at once and takes no chunks", async () => {
    const incoming = new IncomingTransfers();
    const result = incoming.offer(offerOf(1, 0));
    assert.equal(result.done, true);
    assert.equal(result.blob.size, 0);
    assert.equal(incoming.transfers.size, 0);
    assert.equal(incoming.chunk(idOf(1), 0, filled(1)), null);
  });

  for (const [size, chunks] of [[CHUNK_SIZE, [CHUNK_SIZE]], [CHUNK_SIZE + 1, [CHUNK_SIZE, 1]], [10, [10]]]) {
    test(`a file of ${size} bytes arrives in chunks of ${chunks.join(" and ")}`, async () => {
      const incoming = new IncomingTransfers();
      const offered = incoming.offer(offerOf(1, size, { name: "../x.png", mime: "image/png", kind: "image", caption: "hi", expiresIn: 30 }));
      assert.deepEqual(offered.transfer, {
        id: idOf(1), name: "_x.png", size, caption: "hi", expiresIn: 30, kind: "image", type: "image/png",
        parts: [], received: 0, total: chunks.length,
      });
      let result;
      chunks.forEach((length, index) => {
        result = incoming.chunk(idOf(1), index, filled(length, index + 1));
        assert.equal(result.done, index === chunks.length - 1);
        assert.equal(result.transfer.received, chunks.slice(0, index + 1).reduce((a, b) => a + b));
      });
      assert.equal(result.blob.type, "image/png");
      assert.deepEqual(new Uint8Array(await result.blob.arrayBuffer()), Uint8Array.from(chunks.flatMap((length, index) => Array(length).fill(index + 1))));
      assert.deepEqual(result.transfer.parts, []);
      assert.equal(incoming.transfers.size, 0);
    });
  }

  test("chunks are kept as they came, views of their records included, and joined once at the end", async () => {
    const incoming = new IncomingTransfers();
    incoming.offer(offerOf(1, CHUNK_SIZE + 3));
    // A decoded chunk's data is a view into its opened record, after the chunk header.
    const record = new Uint8Array(CHUNK_HEADER + CHUNK_SIZE).fill(4);
    const first = record.subarray(CHUNK_HEADER);
    const { transfer } = incoming.chunk(idOf(1), 0, first);
    assert.equal(transfer.parts[0], first, "kept without a copy");
    const result = incoming.chunk(idOf(1), 1, filled(3, 5));
    assert.equal(result.blob.size, CHUNK_SIZE + 3);
    assert.deepEqual(new Uint8Array(await result.blob.arrayBuffer()), Uint8Array.from([...filled(CHUNK_SIZE, 4), 5, 5, 5]));
  });

  const kinds = [
    ["image", "image/svg+xml", "file", "application/octet-stream"],
    ["image", " IMAGE/PNG ", "image", "image/png"],
    ["image", "image/webp; q=1", "image", "image/webp"],
    ["audio", "audio/webm;codecs=opus", "audio", "audio/webm"],
    ["audio", "audio/mpeg", "file", "application/octet-stream"],
    ["audio", "image/png", "file", "application/octet-stream"],
    ["file", "image/png", "file", "application/octet-stream"],
    ["image", "", "file", "application/octet-stream"],
  ];
  for (const [kind, mime, shown, type] of kinds) {
    test(`an offer of kind ${kind} typed ${JSON.stringify(mime)} is shown as ${shown}`, () => {
      const { transfer } = new IncomingTransfers().offer(offerOf(1, 5, { kind, mime }));
      assert.equal(transfer.kind, shown);
      assert.equal(transfer.type, type);
    });
  }

  const refusals = [
    ["a second offer of an id under way", (t) => (t.offer(offerOf(1, 5)), t.offer(offerOf(1, 5))), "Duplicate transfer"],
    ["a fourth offer at once", (t) => ([1, 2, 3].forEach((n) => t.offer(offerOf(n, 5))), t.offer(offerOf(4, 5))), "Too many transfers at once"],
    ["an offer over the file size limit", (t) => t.offer(offerOf(1, MAX_FILE_SIZE + 1)), "File too large"],
    ["chunk 1 before chunk 0", (t) => (t.offer(offerOf(1, 2 * CHUNK_SIZE)), t.chunk(idOf(1), 1, filled(CHUNK_SIZE))), "Chunk out of order"],
    ["a chunk index repeated", (t) => (t.offer(offerOf(1, 2 * CHUNK_SIZE)), t.chunk(idOf(1), 0, filled(CHUNK_SIZE)), t.chunk(idOf(1), 0, filled(CHUNK_SIZE))), "Chunk out of order"],
    ["a last chunk one byte short", (t) => (t.offer(offerOf(1, CHUNK_SIZE + 2)), t.chunk(idOf(1), 0, filled(CHUNK_SIZE)), t.chunk(idOf(1), 1, filled(1))), "Wrong chunk size"],
    ["a last chunk one byte long", (t) => (t.offer(offerOf(1, 5)), t.chunk(idOf(1), 0, filled(6))), "Wrong chunk size"],
    ["a short chunk before the last", (t) => (t.offer(offerOf(1, CHUNK_SIZE + 1)), t.chunk(idOf(1), 0, filled(CHUNK_SIZE - 1))), "Wrong chunk size"],
  ];
  for (const [name, act, message] of refusals) {
    test(`${name}: ${message}`, () => {
      const incoming = new IncomingTransfers();
      assert.throws(() => act(incoming), (error) => error instanceof ProtocolError && error.message === message);
    });
  }

  test("a refused chunk changes nothing", () => {
    const incoming = new IncomingTransfers();
    incoming.offer(offerOf(1, CHUNK_SIZE + 1));
    assert.throws(() => incoming.chunk(idOf(1), 0, filled(5)), ProtocolError);
    assert.equal(incoming.transfers.get(idOf(1)).received, 0);
    assert.equal(incoming.chunk(idOf(1), 0, filled(CHUNK_SIZE)).done, false);
  });

  test("a slot frees when a transfer completes or is cancelled", () => {
    const incoming = new IncomingTransfers();
    [1, 2, 3].forEach((n) => incoming.offer(offerOf(n, 1)));
    assert.equal(incoming.chunk(idOf(1), 0, filled(1)).done, true);
    assert.equal(incoming.offer(offerOf(4, 1)).done, false);
    assert.equal(incoming.cancel(idOf(2)), true);
    assert.equal(incoming.cancel(idOf(2)), false);
    assert.equal(incoming.chunk(idOf(2), 0, filled(1)), null, "a chunk after a cancel is dropped");
    assert.equal(incoming.offer(offerOf(5, 1)).done, false);
  });

  test("the chat's budget: exactly 500 MiB is accepted, a byte more declined, cancels still count", () => {
    const incoming = new IncomingTransfers();
    for (let n = 1; n <= 5; n++) {
      assert.equal(incoming.offer(offerOf(n, 100 * MiB)).done, false);
      assert.equal(incoming.cancel(idOf(n)), true);
    }
    assert.equal(incoming.accepted, MAX_INCOMING_TOTAL);
    [6, 7, 8].forEach((n) => assert.deepEqual(incoming.offer(offerOf(n, 1)), { declined: true }));
    assert.equal(incoming.accepted, MAX_INCOMING_TOTAL);
    assert.equal(incoming.transfers.size, 0, "a declined offer holds no slot");
    assert.equal(incoming.chunk(idOf(6), 0, filled(1)), null);
    assert.deepEqual(incoming.offer(offerOf(9, 0)), { declined: true }, "an empty file costs something too");
    incoming.clear();
    assert.equal(incoming.accepted, 0);
    assert.equal(incoming.offer(offerOf(10, 1)).done, false);
  });

  test("every offer counts at least the least cost, so a flood of empty files runs out of budget", () => {
    const incoming = new IncomingTransfers({ maxTotalBytes: 3 * MIN_FILE_COST + 10 });
    assert.equal(incoming.offer(offerOf(1, 0)).done, true);
    assert.equal(incoming.offer(offerOf(2, 1)).done, false);
    assert.equal(incoming.accepted, 2 * MIN_FILE_COST, "an empty and a one-byte file each count the least cost");
    incoming.cancel(idOf(2));
    assert.equal(incoming.offer(offerOf(3, MIN_FILE_COST + 10)).done, false, "a larger file counts its own size");
    assert.deepEqual(incoming.offer(offerOf(4, 0)), { declined: true });
    assert.equal(incoming.accepted, 3 * MIN_FILE_COST + 10);
  });

  test("limits can be given", () => {
    const incoming = new IncomingTransfers({ maxConcurrent: 1, maxFileSize: 10, maxTotalBytes: 15, minFileCost: 1 });
    assert.throws(() => incoming.offer(offerOf(1, 11)), { message: "File too large" });
    incoming.offer(offerOf(1, 10));
    assert.throws(() => incoming.offer(offerOf(2, 1)), { message: "Too many transfers at once" });
    incoming.cancel(idOf(1));
    assert.deepEqual(incoming.offer(offerOf(3, 6)), { declined: true });
  });

  test("random offers, chunks and cancels: results, nothing, or one of the five refusals", () => {
    const texts = ["Duplicate transfer", "Too many transfers at once", "File too large", "Chunk out of order", "Wrong chunk size"];
    const sizes = fc.constantFrom(0, 1, 7, CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1, 2 * CHUNK_SIZE + 3, 200 * MiB);
    const operation = fc.oneof(
      fc.record({ op: fc.constant("offer"), n: fc.nat(4), size: sizes, kind: fc.constantFrom("image", "audio", "file"), mime: fc.constantFrom("", "image/png", "AUDIO/OGG;x", "text/html") }),
      fc.record({ op: fc.constant("chunk"), n: fc.nat(4), index: fc.nat(3), length: fc.constantFrom("right", 1, 7, CHUNK_SIZE - 1, CHUNK_SIZE, CHUNK_SIZE + 1) }),
      fc.record({ op: fc.constant("cancel"), n: fc.nat(4) }),
    );
    fc.assert(
      fc.property(fc.array(operation, { maxLength: 25 }), fc.integer({ min: 0, max: 3 * CHUNK_SIZE }), (operations, budget) => {
        const incoming = new IncomingTransfers({ maxTotalBytes: budget + MAX_FILE_SIZE });
        for (const step of operations) {
          const id = idOf(step.n);
          try {
            let result;
            if (step.op === "offer") result = incoming.offer(offerOf(step.n, step.size, step));
            if (step.op === "cancel") assert.equal(typeof incoming.cancel(id), "boolean");
            if (step.op === "chunk") {
              const transfer = incoming.transfers.get(id);
              const right = transfer ? Math.min(CHUNK_SIZE, transfer.size - transfer.received) : 1;
              result = incoming.chunk(id, step.index, filled(step.length === "right" ? right : step.length));
            }
            if (result?.done) assert.equal(result.blob.size, result.transfer.size);
            if (result && !result.declined) assert.ok(result.transfer.received <= result.transfer.size);
          } catch (error) {
            assert.ok(error instanceof ProtocolError && texts.includes(error.message), `unexpected ${error}`);
          }
          assert.ok(incoming.transfers.size <= 3);
          assert.ok(incoming.accepted <= budget + MAX_FILE_SIZE);
        }
      }),
      { numRuns: 300 },
    );
  });
});
