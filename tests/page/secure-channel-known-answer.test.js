// Pins the bytes on the wire: with fixed key pairs, every handshake frame, the transcript, the
// verification code and the first records are computed here again with node's own crypto module
// (OpenSSL), independently of Web Crypto, and must match what the channel produced.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { createCipheriv, createDecipheriv, createECDH, createHash, hkdfSync } from "node:crypto";

import { encodeChunk } from "../../public/modules/messages.js";
import { HandshakeError, MAX_FRAME_SIZE, SecureChannel } from "../../public/modules/secure-channel.js";
import { FINGERPRINTS, ROOM_ID, outcome } from "./support/channels.js";

const SECRET = Uint8Array.from({ length: 16 }, (_, i) => 0xa0 + i);

function sha256(...parts) {
  const hash = createHash("sha256");
  for (const part of parts) hash.update(part);
  return hash.digest();
}

/** A P-256 key pair from a seed, as node's ECDH and as Web Crypto keys. */
async function fixedKeyPair(seed) {
  const ecdh = createECDH("prime256v1");
  ecdh.setPrivateKey(sha256(seed));
  const publicKey = ecdh.getPublicKey();
  const jwk = {
    kty: "EC",
    crv: "P-256",
    d: ecdh.getPrivateKey().toString("base64url"),
    x: publicKey.subarray(1, 33).toString("base64url"),
    y: publicKey.subarray(33).toString("base64url"),
  };
  const algorithm = { name: "ECDH", namedCurve: "P-256" };
  const webKeys = {
    privateKey: await crypto.subtle.importKey("jwk", jwk, algorithm, false, ["deriveBits"]),
    publicKey: await crypto.subtle.importKey("raw", publicKey, algorithm, true, []),
  };
  return { ecdh, publicKey, webKeys };
}

/** What both ends must compute, derived with node's crypto module alone. */
function expected(creator, joiner, { roomId, secret, fingerprints }) {
  const field = (bytes) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(bytes.length);
    return Buffer.concat([length, Buffer.from(bytes)]);
  };
  const transcript = sha256(
    field(Buffer.from("korvel/v2")),
    field(Buffer.from(roomId)),
    field(creator.publicKey),
    field(joiner.publicKey),
    field(Buffer.from(fingerprints.creator)),
    field(Buffer.from(fingerprints.joiner)),
  );
  const shared = creator.ecdh.computeSecret(joiner.publicKey);
  assert.deepEqual(shared, joiner.ecdh.computeSecret(creator.publicKey));
  const derive = (label, length) =>
    Buffer.from(hkdfSync("sha256", shared, secret, Buffer.concat([Buffer.from(label), transcript]), length));
  const code = derive("verification code", 4).readUInt32BE(0) % 1000000;
  return {
    transcript,
    toJoiner: derive("creator to joiner", 32),
    toCreator: derive("joiner to creator", 32),
    sas: String(code).padStart(6, "0"),
  };
}

function nonce(counter) {
  const bytes = Buffer.alloc(12);
  bytes.writeBigUInt64BE(BigInt(counter), 4);
  return bytes;
}

function sealRecord(key, counter, plaintext) {
  const cipher = createCipheriv("aes-256-gcm", key, nonce(counter), { authTagLength: 16 });
  cipher.setAAD(Buffer.from([2, 2]));
  return Buffer.concat([Buffer.from([2]), cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}

function openRecord(key, counter, frame) {
  const decipher = createDecipheriv("aes-256-gcm", key, nonce(counter), { authTagLength: 16 });
  decipher.setAAD(Buffer.from([2, 2]));
  decipher.setAuthTag(frame.subarray(frame.length - 16));
  return Buffer.concat([decipher.update(frame.subarray(1, frame.length - 16)), decipher.final()]);
}

/** Channels whose start() takes the given key pairs instead of fresh ones, in call order. */
function channelsWithKeys(t, keyPairs, options) {
  const queue = [...keyPairs];
  t.mock.method(crypto.subtle, "generateKey", async () => queue.shift().webKeys);
  return {
    creator: new SecureChannel({ role: "creator", ...options }),
    joiner: new SecureChannel({ role: "joiner", ...options }),
  };
}

const buffer = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);

describe("known answers", () => {
  const settings = {
    "with fingerprints": { roomId: ROOM_ID, secret: SECRET, fingerprints: FINGERPRINTS },
    "with empty fingerprint texts": { roomId: ROOM_ID, secret: SECRET, fingerprints: { creator: "", joiner: "" } },
  };
  for (const [name, options] of Object.entries(settings)) {
    test(`handshake frames, code and first records ${name}`, async (t) => {
      const creatorKeys = await fixedKeyPair("creator key");
      const joinerKeys = await fixedKeyPair("joiner key");
      const { creator, joiner } = channelsWithKeys(t, [creatorKeys, joinerKeys], options);
      const want = expected(creatorKeys, joinerKeys, options);

      const hello = (await creator.start()).send[0];
      assert.deepEqual(buffer(hello), Buffer.concat([Buffer.from([1, 1, 2]), sha256(creatorKeys.publicKey)]));
      await joiner.start();
      const key = (await joiner.receive(hello)).send[0];
      assert.deepEqual(buffer(key), Buffer.concat([Buffer.from([1, 2]), joinerKeys.publicKey]));
      const [reveal, creatorReady] = (await creator.receive(key)).send;
      assert.deepEqual(buffer(reveal), Buffer.concat([Buffer.from([1, 3]), creatorKeys.publicKey]));
      const readyPlaintext = Buffer.concat([Buffer.from([0]), want.transcript]);
      assert.deepEqual(buffer(creatorReady), sealRecord(want.toJoiner, 0, readyPlaintext));
      const joinerReady = (await joiner.receive(reveal)).send[0];
      assert.deepEqual(buffer(joinerReady), sealRecord(want.toCreator, 0, readyPlaintext));
      assert.deepEqual(await joiner.receive(creatorReady), { ready: { sas: want.sas } });
      assert.deepEqual(await creator.receive(joinerReady), { ready: { sas: want.sas } });

      const text = Buffer.from("\x01{\"id\":\"00112233445566778899aabbccddeeff\",\"text\":\"hi\"}");
      const first = await creator.seal(text);
      assert.deepEqual(buffer(first), sealRecord(want.toJoiner, 1, text));
      assert.deepEqual(openRecord(want.toJoiner, 1, buffer(first)), text);
      const reply = sealRecord(want.toCreator, 1, Buffer.from([3, 1]));
      assert.deepEqual(await creator.receive(reply), { message: Uint8Array.of(3, 1) });
    });
  }

  test("records framed in one reused buffer carry the bytes of records in new ones", async (t) => {
    const options = settings["with fingerprints"];
    const creatorKeys = await fixedKeyPair("creator key");
    const joinerKeys = await fixedKeyPair("joiner key");
    const { creator, joiner } = channelsWithKeys(t, [creatorKeys, joinerKeys], options);
    const want = expected(creatorKeys, joinerKeys, options);
    const hello = (await creator.start()).send[0];
    await joiner.start();
    const [reveal, creatorReady] = (await creator.receive((await joiner.receive(hello)).send[0])).send;
    await creator.receive((await joiner.receive(reveal)).send[0]);
    await joiner.receive(creatorReady);

    const into = new Uint8Array(MAX_FRAME_SIZE).fill(0xee);
    const chunk = (index) => encodeChunk("00112233445566778899aabbccddeeff", index, new Uint8Array(61440).fill(index + 1));
    const plaintexts = [chunk(0), Buffer.from([3, 1]), chunk(1), chunk(2).subarray(0, 100)];
    for (const [i, plaintext] of plaintexts.entries()) {
      const frame = await creator.seal(plaintext, into);
      assert.deepEqual(buffer(frame), sealRecord(want.toJoiner, i + 1, plaintext), `record ${i + 1}`);
    }
  });

  test("a code below 100000 keeps its leading zeros", async (t) => {
    const options = settings["with fingerprints"];
    const joinerKeys = await fixedKeyPair("joiner key");
    let creatorKeys;
    let want;
    for (let seed = 0; !want || Number(want.sas) >= 100000; seed++) {
      creatorKeys = await fixedKeyPair(`creator key ${seed}`);
      want = expected(creatorKeys, joinerKeys, options);
    }
    const { creator, joiner } = channelsWithKeys(t, [creatorKeys, joinerKeys], options);
    const hello = (await creator.start()).send[0];
    await joiner.start();
    const [reveal, creatorReady] = (await creator.receive((await joiner.receive(hello)).send[0])).send;
    await joiner.receive(reveal);
    const { ready } = await joiner.receive(creatorReady);
    assert.equal(ready.sas, want.sas);
    assert.match(ready.sas, /^0\d{5}$/);
  });

  test("a ready record that opens but carries another transcript: Transcripts differ", async (t) => {
    const options = settings["with fingerprints"];
    const creatorKeys = await fixedKeyPair("creator key");
    const joinerKeys = await fixedKeyPair("joiner key");
    const want = expected(creatorKeys, joinerKeys, options);
    const otherTranscript = Buffer.from(want.transcript);
    otherTranscript[31] ^= 1;
    const readies = {
      "another transcript": Buffer.concat([Buffer.from([0]), otherTranscript]),
      "the wrong first byte": Buffer.concat([Buffer.from([1]), want.transcript]),
      "the transcript alone": want.transcript,
      "a byte too many": Buffer.concat([Buffer.from([0]), want.transcript, Buffer.from([0])]),
    };
    for (const [name, plaintext] of Object.entries(readies)) {
      const { creator } = channelsWithKeys(t, [creatorKeys], options);
      await creator.start();
      await creator.receive(Buffer.concat([Buffer.from([1, 2]), joinerKeys.publicKey]));
      const { error } = await outcome(creator.receive(sealRecord(want.toCreator, 0, plaintext)));
      assert.ok(error instanceof HandshakeError, name);
      assert.equal(error.message, "Transcripts differ", name);
      assert.equal(creator.sas, "", name);
      t.mock.restoreAll();
    }
  });
});
