// Seal and open throughput of full file-chunk records through SecureChannel. The same module
// runs in node and in the browser, so both measure exactly the same work.

import { MAX_FRAME_SIZE, SecureChannel, randomSecret } from "../../public/modules/secure-channel.js";
import { CHUNK_HEADER, ChunkEncoder, encodeChunk, randomId } from "../../public/modules/messages.js";
import { CHUNK_SIZE } from "../../public/modules/config.js";

const ROOM_ID = "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d";
const FINGERPRINTS = { creator: "sha-256 AA", joiner: "sha-256 BB" };

/** A creator and a joiner after a complete handshake over an in-memory link. */
async function openPair() {
  const options = { roomId: ROOM_ID, secret: randomSecret(), fingerprints: FINGERPRINTS };
  const creator = new SecureChannel({ role: "creator", ...options });
  const joiner = new SecureChannel({ role: "joiner", ...options });
  const inFlight = [];
  const post = (from, result) => {
    for (const frame of result.send ?? []) inFlight.push([from === creator ? joiner : creator, frame]);
  };
  post(creator, await creator.start());
  await joiner.start();
  while (inFlight.length > 0) {
    const [to, frame] = inFlight.shift();
    post(to, await to.receive(frame));
  }
  if (creator.state !== "ready" || joiner.state !== "ready") throw new Error("handshake did not complete");
  return { creator, joiner };
}

/**
 * Encodes and seals `records` chunk records one after another, as the connection's send queue
 * does: once with a new buffer for every encoding and frame, and once, on a second pair of
 * channels, with one buffer for each, reused for every record. Then hands the first lot all at
 * once to the receiving channel, as frames arrive from the data channel.
 * @returns {Promise<{sealMBps: number, reusedSealMBps: number, openMBps: number}>} megabytes
 *   (10^6) of chunk data per second
 */
async function measureOnce(records, reusedFirst) {
  const { creator, joiner } = await openPair();
  const other = await openPair();
  const id = randomId();
  const data = globalThis.crypto.getRandomValues(new Uint8Array(CHUNK_SIZE));
  const timed = async (work) => {
    const start = performance.now();
    await work();
    return (performance.now() - start) / 1000;
  };

  const frames = [];
  const sealNew = () => timed(async () => {
    for (let index = 0; index < records; index++) frames.push(await creator.seal(encodeChunk(id, index, data)));
  });
  // The frames of this lot are not kept: each is overwritten by the next, as once it has been sent.
  const encoder = new ChunkEncoder();
  const into = new Uint8Array(MAX_FRAME_SIZE);
  let reusedBytes = 0;
  const sealReused = () => timed(async () => {
    for (let index = 0; index < records; index++) reusedBytes += (await other.creator.seal(encoder.encode(id, index, data), into)).length;
  });
  let sealSeconds;
  let reusedSealSeconds;
  if (reusedFirst) {
    reusedSealSeconds = await sealReused();
    sealSeconds = await sealNew();
  } else {
    sealSeconds = await sealNew();
    reusedSealSeconds = await sealReused();
  }

  const openStart = performance.now();
  const results = await Promise.all(frames.map((frame) => joiner.receive(frame)));
  const openSeconds = (performance.now() - openStart) / 1000;
  if (results.length !== records || results.some((result) => result.message.length !== CHUNK_HEADER + CHUNK_SIZE)) {
    throw new Error("a record did not open");
  }
  if (reusedBytes !== records * frames[0].length) throw new Error("a record framed in one buffer came out wrong");

  const megabytes = (records * CHUNK_SIZE) / 1e6;
  return { sealMBps: megabytes / sealSeconds, reusedSealMBps: megabytes / reusedSealSeconds, openMBps: megabytes / openSeconds };
}

/** The median of several rounds after a warm-up round. */
async function measure({ records = 400, rounds = 5 } = {}) {
  await measureOnce(20, false);
  const samples = [];
  // Which lot goes first alternates, so neither always meets the other's garbage.
  for (let round = 0; round < rounds; round++) samples.push(await measureOnce(records, round % 2 === 1));
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  return {
    records,
    rounds,
    // record byte, chunk header, data, tag
    frameBytes: 1 + CHUNK_HEADER + CHUNK_SIZE + 16,
    sealMBps: median(samples.map((sample) => sample.sealMBps)),
    reusedSealMBps: median(samples.map((sample) => sample.reusedSealMBps)),
    openMBps: median(samples.map((sample) => sample.openMBps)),
  };
}

export { measure };
