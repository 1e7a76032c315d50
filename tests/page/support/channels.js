// Two secure channels joined by an in-memory link, for the page tests.

import { HandshakeError, SecureChannel, randomSecret } from "../../../public/modules/secure-channel.js";

export const ROOM_ID = "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d";
export const FINGERPRINTS = Object.freeze({
  creator: "sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89",
  joiner: "sha-256 10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE",
});

/** A creator and a joiner; `joinerOptions` overrides what the joiner was given. */
export function makePair(joinerOptions = {}) {
  const options = { roomId: ROOM_ID, secret: randomSecret(), fingerprints: FINGERPRINTS };
  return {
    creator: new SecureChannel({ role: "creator", ...options }),
    joiner: new SecureChannel({ role: "joiner", ...options, ...joinerOptions }),
  };
}

/**
 * Runs the whole handshake and returns every result and frame on the way, so a test can look at
 * the frames or stop short of delivering one.
 */
export async function handshake(creator, joiner) {
  const hello = await creator.start();
  const joinerStart = await joiner.start();
  const key = await joiner.receive(hello.send[0]);
  const reveal = await creator.receive(key.send[0]);
  const joinerReady = await joiner.receive(reveal.send[0]);
  const joinerOpened = await joiner.receive(reveal.send[1]);
  const creatorOpened = await creator.receive(joinerReady.send[0]);
  return { hello, joinerStart, key, reveal, joinerReady, joinerOpened, creatorOpened };
}

/** A pair that has completed its handshake. */
export async function openPair() {
  const pair = makePair();
  await handshake(pair.creator, pair.joiner);
  return pair;
}

/** Settles a promise into a plain record, so tables can compare outcomes. */
export async function outcome(promise) {
  try {
    return { value: await promise };
  } catch (error) {
    return { error };
  }
}

/**
 * Runs a handshake as a message pump: every frame a side sends goes to the other, in order, after
 * passing through `change(number, frame)` (frames are numbered 0 hello, 1 key, 2 reveal, 3 the
 * creator's ready record, 4 the joiner's). A side that fails receives nothing more.
 * @returns {Promise<{failures: Map<SecureChannel, unknown>, ready: Map<SecureChannel, string>}>}
 */
export async function pump(creator, joiner, change = (number, frame) => frame) {
  const failures = new Map();
  const ready = new Map();
  const queue = [];
  let sent = 0;
  const post = (from, result) => {
    for (const frame of result.send ?? []) {
      queue.push({ to: from === creator ? joiner : creator, frame: change(sent++, frame) });
    }
  };
  post(creator, await creator.start());
  await joiner.start();
  while (queue.length > 0) {
    const { to, frame } = queue.shift();
    if (failures.has(to)) continue;
    try {
      const result = await to.receive(frame);
      post(to, result);
      if (result.ready) ready.set(to, result.ready.sas);
    } catch (error) {
      failures.set(to, error);
    }
  }
  return { failures, ready };
}

/** True for the errors a channel may fail with: its own, or Web Crypto's for a bad point or record. */
export function isChannelError(error) {
  if (error instanceof HandshakeError) return true;
  return error instanceof DOMException && (error.name === "OperationError" || error.name === "DataError");
}
