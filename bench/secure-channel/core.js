// Seal and open throughput of full file-chunk records through SecureChannel. The same module
// runs in node and in the browser, so both measure exactly the same work.

import { SecureChannel, randomSecret } from "../../public/modules/secure-channel.js";
import { CHUNK_HEADER, encodeChunk, randomId } from "../../public/modules/messages.js";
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
 * Seals `records` chunk records one after another, as the connection's send queue does, then
 * hands them all to the receiving channel at once, as frames arrive from the data channel.
 * @returns {Promise<{sealMBps: number, openMBps: number}>} megabytes (10^6) of chunk data per second
 */
async function measureOnce(records) {
  const { creator, joiner } = await openPair();
  const id = randomId();
  const data = globalThis.crypto.getRandomValues(new Uint8Array(CHUNK_SIZE));
  const plaintexts = Array.from({ length: records }, (_, index) => encodeChunk(id, index, data));

  const frames = [];
  const sealStart = performance.now();
  for (const plaintext of plaintexts) frames.push(await creator.seal(plaintext));
  const sealSeconds = (performance.now() - sealStart) / 1000;

  const openStart = performance.now();
  const results = await Promise.all(frames.map((frame) => joiner.receive(frame)));
  const openSeconds = (performance.now() - openStart) / 1000;
  if (results.length !== records || results.some((result) => result.message.length !== plaintexts[0].length)) {
    throw new Error("a record did not open");
  }

  const megabytes = (records * CHUNK_SIZE) / 1e6;
  return { sealMBps: megabytes / sealSeconds, openMBps: megabytes / openSeconds };
}

/** The median of several rounds after a warm-up round. */
async function measure({ records = 400, rounds = 5 } = {}) {
  await measureOnce(20);
  const samples = [];
  for (let round = 0; round < rounds; round++) samples.push(await measureOnce(records));
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  return {
    records,
    rounds,
    // record byte, chunk header, data, tag
    frameBytes: 1 + CHUNK_HEADER + CHUNK_SIZE + 16,
    sealMBps: median(samples.map((sample) => sample.sealMBps)),
    openMBps: median(samples.map((sample) => sample.openMBps)),
  };
}

export { measure };
