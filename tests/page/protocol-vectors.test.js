// The page's protocol modules against the known answers in tests/vectors/protocol.json, which the
// C++ protocol library checks itself against too: both implementations must give these bytes.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { createDecipheriv, createECDH, createHash, hkdfSync } from "node:crypto";
import { readFileSync } from "node:fs";

import { decodeBase64Url, encodeBase64Url } from "../../public/modules/base64url.js";
import { decode, encode, pad } from "../../public/modules/messages.js";
import { fingerprint } from "../../public/modules/peer.js";
import { inviteFragment, parseInvite, resolveServerOrigin } from "../../public/modules/platform.js";
import { SecureChannel } from "../../public/modules/secure-channel.js";
import { genericName, safeFileName, timeLeft } from "../../public/modules/transfer.js";

const vectors = JSON.parse(readFileSync(new URL("../vectors/protocol.json", import.meta.url), "utf8"));
const bytes = (hexText) => Uint8Array.from(Buffer.from(hexText, "hex"));
const hex = (value) => Buffer.from(value.buffer, value.byteOffset, value.byteLength).toString("hex");

/** A decoded message as the vectors write it: bytes as hex, and numbers as JSON writes them (-0 is 0). */
function plain(message) {
  if (message === null) return null;
  const fields = Object.entries(message).map(([k, v]) => [k, v instanceof Uint8Array ? hex(v) : v]);
  return JSON.parse(JSON.stringify(Object.fromEntries(fields)));
}

async function webKeys({ privateKey, publicKey }) {
  const raw = Buffer.from(publicKey, "hex");
  const algorithm = { name: "ECDH", namedCurve: "P-256" };
  const jwk = {
    kty: "EC",
    crv: "P-256",
    d: Buffer.from(privateKey, "hex").toString("base64url"),
    x: raw.subarray(1, 33).toString("base64url"),
    y: raw.subarray(33).toString("base64url"),
  };
  return {
    privateKey: await crypto.subtle.importKey("jwk", jwk, algorithm, false, ["deriveBits"]),
    publicKey: await crypto.subtle.importKey("raw", raw, algorithm, true, []),
  };
}

function openRecord(key, counter, frame) {
  const nonce = Buffer.alloc(12);
  nonce.writeBigUInt64BE(BigInt(counter), 4);
  const decipher = createDecipheriv("aes-256-gcm", Buffer.from(key, "hex"), nonce, { authTagLength: 16 });
  decipher.setAAD(Buffer.from([2, 2]));
  decipher.setAuthTag(frame.subarray(frame.length - 16));
  return Buffer.concat([decipher.update(frame.subarray(1, frame.length - 16)), decipher.final()]).toString("hex");
}

describe("protocol vectors", () => {
  for (const vector of vectors.handshakes) {
    test(`the handshake ${vector.name} gives its frames, code and records`, async (t) => {
      const keys = [await webKeys(vector.creator), await webKeys(vector.joiner)];
      t.mock.method(crypto.subtle, "generateKey", async () => keys.shift());
      const options = { roomId: vector.roomId, secret: bytes(vector.secret), fingerprints: vector.fingerprints };
      const creator = new SecureChannel({ role: "creator", ...options });
      const joiner = new SecureChannel({ role: "joiner", ...options });
      const { frames } = vector;
      const [hello] = (await creator.start()).send;
      assert.equal(hex(hello), frames.hello);
      assert.deepEqual((await joiner.start()).send, []);
      const [key] = (await joiner.receive(hello)).send;
      assert.equal(hex(key), frames.key);
      const [reveal, creatorReady] = (await creator.receive(key)).send;
      assert.equal(hex(reveal), frames.reveal);
      assert.equal(hex(creatorReady), frames.creatorReady);
      const [joinerReady] = (await joiner.receive(reveal)).send;
      assert.equal(hex(joinerReady), frames.joinerReady);
      assert.deepEqual(await joiner.receive(creatorReady), { ready: { sas: vector.sas } });
      assert.deepEqual(await creator.receive(joinerReady), { ready: { sas: vector.sas } });
      for (const record of vector.records) {
        const [sender, receiver] = record.from === "creator" ? [creator, joiner] : [joiner, creator];
        assert.equal(hex(await sender.seal(bytes(record.plaintext))), record.frame, `record ${record.counter} of ${record.from}`);
        assert.equal(hex((await receiver.receive(bytes(record.frame))).message), record.plaintext);
      }
    });

    test(`the keys and transcript ${vector.name} are what the frames prove`, () => {
      const ecdh = createECDH("prime256v1");
      ecdh.setPrivateKey(Buffer.from(vector.joiner.privateKey, "hex"));
      assert.equal(ecdh.getPublicKey("hex"), vector.joiner.publicKey);
      assert.equal(ecdh.computeSecret(Buffer.from(vector.creator.publicKey, "hex")).toString("hex"), vector.sharedSecret);
      const hash = createHash("sha256");
      const fields = ["korvel/v2", vector.roomId, bytes(vector.creator.publicKey), bytes(vector.joiner.publicKey),
        vector.fingerprints.creator, vector.fingerprints.joiner].map((field) => Buffer.from(field));
      for (const field of fields) {
        const length = Buffer.alloc(4);
        length.writeUInt32BE(field.length);
        hash.update(length).update(field);
      }
      assert.equal(hash.digest("hex"), vector.transcript);
      const derive = (label, length) => Buffer.from(hkdfSync("sha256", bytes(vector.sharedSecret), bytes(vector.secret),
        Buffer.concat([Buffer.from(label), bytes(vector.transcript)]), length)).toString("hex");
      assert.equal(derive("creator to joiner", 32), vector.creatorToJoiner);
      assert.equal(derive("joiner to creator", 32), vector.joinerToCreator);
      assert.equal(derive("verification code", 4), vector.verificationBits);
      assert.equal(String(Buffer.from(vector.verificationBits, "hex").readUInt32BE(0) % 1000000).padStart(6, "0"), vector.sas);
      assert.equal(openRecord(vector.creatorToJoiner, 0, bytes(vector.frames.creatorReady)), `00${vector.transcript}`);
      assert.equal(openRecord(vector.joinerToCreator, 0, bytes(vector.frames.joinerReady)), `00${vector.transcript}`);
      for (const record of vector.records) {
        const key = record.from === "creator" ? vector.creatorToJoiner : vector.joinerToCreator;
        assert.equal(openRecord(key, record.counter, bytes(record.frame)), record.plaintext);
      }
    });
  }

  test("messages encode, pad and decode to their bytes", () => {
    for (const vector of vectors.messages) {
      const encoded = bytes(vector.encoded);
      if (vector.body) assert.equal(hex(encode(encoded[0], vector.body)), vector.encoded);
      assert.equal(hex(pad(encoded)), vector.padded);
      assert.deepEqual(plain(decode(encoded)), vector.decoded, vector.encoded);
      assert.deepEqual(plain(decode(bytes(vector.padded))), vector.decoded, vector.padded);
    }
  });

  test("incoming messages decode or fail as the table says", () => {
    for (const vector of vectors.decoding) {
      let outcome;
      try {
        const message = decode(bytes(vector.bytes));
        outcome = message === null ? { outcome: "skipped" } : { outcome: "ok", decoded: plain(message) };
      } catch (error) {
        outcome = { outcome: error.message };
      }
      assert.deepEqual({ bytes: vector.bytes, ...outcome }, vector);
    }
  });

  test("base64url texts", () => {
    for (const vector of vectors.base64url) {
      assert.equal(encodeBase64Url(bytes(vector.bytes)), vector.text);
      assert.equal(hex(decodeBase64Url(vector.text)), vector.bytes);
    }
  });

  test("origins, invites and links", () => {
    for (const { url, origin } of vectors.origins) assert.equal(resolveServerOrigin(url, null), origin, url);
    for (const { link, origin, fragment } of vectors.inviteFragments) assert.equal(inviteFragment(link, origin), fragment, link);
    for (const { fragment, invite } of vectors.invites) {
      const read = parseInvite(fragment);
      assert.deepEqual(read && { roomId: read.roomId, secret: hex(read.secret) }, invite, fragment);
    }
  });

  test("file names, time left and fingerprint texts", () => {
    for (const { name, safe } of vectors.safeFileNames) assert.equal(safeFileName(name), safe, name);
    for (const { base, name, fallback, result } of vectors.genericNames) assert.equal(genericName(base, name, fallback), result);
    for (const { seconds, text } of vectors.timeLeft) assert.equal(timeLeft(seconds), text);
    for (const { sdp, text } of vectors.sdpFingerprints) {
      let read = null;
      try {
        read = fingerprint(sdp);
      } catch {
        // A fingerprint line of fewer than two fields: null in the vectors.
      }
      assert.equal(read, text, sdp);
    }
  });
});
