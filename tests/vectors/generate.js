// Writes protocol.json, the known answers that the page's modules and the C++ protocol library
// both check themselves against: a handshake with fixed keys (frames, transcript, derived keys,
// code, sealed records), encoded messages with their padded forms, and how a table of incoming
// messages decodes. Made with the page's own modules; run by hand after a deliberate change of
// the protocol, and commit the output:
//   node tests/vectors/generate.js

import { createECDH, createHash, hkdfSync } from "node:crypto";
import { writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

import { encodeBase64Url } from "../../public/modules/base64url.js";
import { MessageType, decode, encode, encodeChunk, encodeTyping, encodeVerified, pad } from "../../public/modules/messages.js";
import { fingerprint } from "../../public/modules/peer.js";
import { inviteFragment, parseInvite, resolveServerOrigin } from "../../public/modules/platform.js";
import { SecureChannel } from "../../public/modules/secure-channel.js";
import { genericName, safeFileName, timeLeft } from "../../public/modules/transfer.js";

const ROOM_ID = "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d";
const SECRET = Uint8Array.from({ length: 16 }, (_, i) => 0xa0 + i);
const FINGERPRINTS = {
  creator: "sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89",
  joiner: "sha-256 10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE",
};
const ID = "00112233445566778899aabbccddeeff";
const OTHER_ID = "ffeeddccbbaa99887766554433221100";

const hex = (bytes) => Buffer.from(bytes.buffer ?? bytes, bytes.byteOffset ?? 0, bytes.byteLength ?? bytes.length).toString("hex");
const text = (value) => new TextEncoder().encode(value);
const withType = (type, body) => Uint8Array.of(type, ...text(body));

/** A P-256 key pair from a seed: its raw halves and the Web Crypto keys SecureChannel takes. */
async function fixedKeyPair(seed) {
  const ecdh = createECDH("prime256v1");
  ecdh.setPrivateKey(createHash("sha256").update(seed).digest());
  const publicKey = ecdh.getPublicKey();
  const jwk = {
    kty: "EC",
    crv: "P-256",
    d: ecdh.getPrivateKey().toString("base64url"),
    x: publicKey.subarray(1, 33).toString("base64url"),
    y: publicKey.subarray(33).toString("base64url"),
  };
  const algorithm = { name: "ECDH", namedCurve: "P-256" };
  return {
    privateKey: ecdh.getPrivateKey(),
    publicKey,
    webKeys: {
      privateKey: await crypto.subtle.importKey("jwk", jwk, algorithm, false, ["deriveBits"]),
      publicKey: await crypto.subtle.importKey("raw", publicKey, algorithm, true, []),
    },
  };
}

/**
 * Runs SecureChannel with the given key pairs and returns everything on the wire. The channel's
 * own keys can't be exported, so the derived keys are computed beside it with node's crypto and
 * proven by the records the channel sealed.
 */
async function handshake(name, fingerprints, recordPlaintexts) {
  const creatorKeys = await fixedKeyPair(`${name} creator key`);
  const joinerKeys = await fixedKeyPair(`${name} joiner key`);
  const queue = [creatorKeys.webKeys, joinerKeys.webKeys];
  const generateKey = crypto.subtle.generateKey;
  crypto.subtle.generateKey = async () => queue.shift();
  const options = { roomId: ROOM_ID, secret: SECRET, fingerprints };
  const creator = new SecureChannel({ role: "creator", ...options });
  const joiner = new SecureChannel({ role: "joiner", ...options });
  const [hello] = (await creator.start()).send;
  await joiner.start();
  crypto.subtle.generateKey = generateKey;
  const [key] = (await joiner.receive(hello)).send;
  const [reveal, creatorReady] = (await creator.receive(key)).send;
  const [joinerReady] = (await joiner.receive(reveal)).send;
  const { ready } = await joiner.receive(creatorReady);
  await creator.receive(joinerReady);

  const records = [];
  const counters = { creator: 1, joiner: 1 };
  for (const [from, plaintext] of recordPlaintexts) {
    const [sender, receiver] = from === "creator" ? [creator, joiner] : [joiner, creator];
    const frame = await sender.seal(plaintext);
    const opened = await receiver.receive(frame);
    if (hex(opened.message) !== hex(plaintext)) throw new Error("A record did not open to its plaintext");
    records.push({ from, counter: counters[from]++, plaintext: hex(plaintext), frame: hex(frame) });
  }

  const shared = createECDH("prime256v1");
  shared.setPrivateKey(creatorKeys.privateKey);
  const secret = shared.computeSecret(joinerKeys.publicKey);
  const transcript = transcriptOf(creatorKeys.publicKey, joinerKeys.publicKey, fingerprints);
  const derive = (label, length) => Buffer.from(hkdfSync("sha256", secret, SECRET, Buffer.concat([text(label), transcript]), length));
  return {
    name,
    roomId: ROOM_ID,
    secret: hex(SECRET),
    fingerprints,
    creator: { privateKey: hex(creatorKeys.privateKey), publicKey: hex(creatorKeys.publicKey) },
    joiner: { privateKey: hex(joinerKeys.privateKey), publicKey: hex(joinerKeys.publicKey) },
    sharedSecret: hex(secret),
    transcript: hex(transcript),
    creatorToJoiner: hex(derive("creator to joiner", 32)),
    joinerToCreator: hex(derive("joiner to creator", 32)),
    verificationBits: hex(derive("verification code", 4)),
    sas: ready.sas,
    frames: { hello: hex(hello), key: hex(key), reveal: hex(reveal), creatorReady: hex(creatorReady), joinerReady: hex(joinerReady) },
    records,
  };
}

function transcriptOf(creatorKey, joinerKey, fingerprints) {
  const parts = [text("korvel/v2"), text(ROOM_ID), creatorKey, joinerKey, text(fingerprints.creator), text(fingerprints.joiner)];
  const hash = createHash("sha256");
  for (const part of parts) {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(part.length);
    hash.update(length).update(part);
  }
  return hash.digest();
}

/** A decoded message as plain JSON: bytes as hex. */
function plain(message) {
  if (message === null) return null;
  return Object.fromEntries(Object.entries(message).map(([k, v]) => [k, v instanceof Uint8Array ? hex(v) : v]));
}

// Bodies as the page's senders write them: optional fields without a value are undefined.
const MESSAGES = [
  [MessageType.TEXT, { id: ID, text: "hi" }],
  [MessageType.TEXT, { id: ID, text: "quote \" backslash \\ tab \t newline \n bell \u0007 del \u007f", replyTo: OTHER_ID }],
  [MessageType.TEXT, { id: ID, text: "caf\u00e9 \u2764\uFE0F \u{1F600} \u2028 \u{10FFFF} </script>", expiresIn: 3600 }],
  [MessageType.TEXT, { id: ID, text: "x".repeat(1100) }],
  [MessageType.RECEIPT, { id: ID }],
  [MessageType.BYE, { reason: "ended" }],
  [MessageType.BYE, { reason: "mismatch" }],
  [MessageType.FILE_OFFER, { id: ID, name: "photo.jpg", size: 123456, mime: "image/jpeg", kind: "image", caption: "" }],
  [MessageType.FILE_OFFER, { id: ID, name: "\u{1F600}.bin", size: 104857600, mime: "", kind: "file", caption: "for you", expiresIn: 30 }],
  [MessageType.FILE_CANCEL, { id: ID }],
  [MessageType.REACTION, { id: ID, emoji: "\u2764\uFE0F", on: true }],
  [MessageType.REACTION, { id: ID, emoji: "\u{1F64F}", on: false }],
  [MessageType.DELETE, { id: ID }],
  [MessageType.SETTINGS, { disappearAfter: 300, version: 1000000000, features: ["edit", "seen", "screen", "pad"] }],
  [MessageType.SETTINGS, { disappearAfter: 0, version: 0 }],
  [MessageType.SETTINGS, { disappearAfter: 0, version: 3, features: [] }],
  [MessageType.CALL, { action: "screen-off", video: true }],
  [MessageType.RTC, { description: { type: "offer", sdp: "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n" } }],
  [MessageType.EDIT, { id: ID, text: "fixed" }],
  [MessageType.PREFS, { readReceipts: false }],
  [MessageType.SEEN, { id: ID }],
];

function messages() {
  const encoded = [
    ...MESSAGES.map(([type, body]) => encode(type, body)),
    encodeTyping(true),
    encodeTyping(false),
    encodeVerified(),
    encodeChunk(ID, 0, Uint8Array.from({ length: 40 }, (_, i) => i)),
    encodeChunk(OTHER_ID, 0xfffffffe, Uint8Array.of(0)),
  ];
  return encoded.map((bytes, i) => ({
    ...(i < MESSAGES.length ? { body: MESSAGES[i][1] } : {}),
    encoded: hex(bytes),
    padded: hex(pad(bytes)),
    decoded: plain(decode(bytes)),
  }));
}

const PADDED_HEADER = (length) => [MessageType.PADDED, 0, 0, length >> 8, length & 0xff];

// Incoming messages and how they decode: "ok" with the message, "skipped", or the error's text.
const DECODING = [
  withType(MessageType.TEXT, `{"id":"${ID}","text":"x","replyTo":null}`),
  withType(MessageType.TEXT, `{"text":"x","id":"${ID}","expiresIn":3.6e3,"unknown":[1,{"a":null}]}`),
  withType(MessageType.TEXT, `\uFEFF{"id":"${ID}","text":"x"}`),
  withType(MessageType.TEXT, `  {"id" : "${ID}" ,\n"text":"\\u0041\\ud83d\\ude00"}\r\n`),
  withType(MessageType.TEXT, `{"id":"${ID}","text":"first","text":"second"}`),
  withType(MessageType.TEXT, `{"id":"${ID}","text":"x","expiresIn":60}`),
  withType(MessageType.TEXT, `{"id":"${ID.toUpperCase()}","text":"x"}`),
  withType(MessageType.TEXT, `{"id":"${ID}","text":""}`),
  withType(MessageType.TEXT, `{"id":"${ID}","text":"x"`),
  withType(MessageType.TEXT, `{"id":"${ID}","text":'x'}`),
  Uint8Array.of(...withType(MessageType.TEXT, `{"id":"${ID}","text":"x"}`), 0),
  withType(MessageType.TEXT, `{"id":"${ID}","text":"x\\u0000y"}`),
  withType(MessageType.TEXT, `{"id":"${ID}","text":"x","later":[1e400,-1E+999,1e-400,0.0e99999,17976931348623159e292]}`),
  withType(MessageType.TEXT, `{"id":"${ID}","text":"x","later":01e400}`),
  withType(MessageType.TEXT, `{"id":"${ID}","text":"x","expiresIn":1e400}`),
  withType(MessageType.FILE_OFFER, `{"id":"${ID}","name":"a","size":-1e999,"mime":"","kind":"file","caption":""}`),
  withType(MessageType.TEXT, `[]`),
  withType(MessageType.TEXT, `null`),
  withType(MessageType.TEXT, `"text"`),
  Uint8Array.of(MessageType.TEXT, 0x7b, 0xff, 0x7d),
  Uint8Array.of(MessageType.TEXT, ...text(`{"id":"${ID}","text":"`), 0xed, 0xa0, 0x80, ...text(`"}`)),
  Uint8Array.of(MessageType.TEXT, ...text(`{"id":"${ID}","text":"`), 0xc0, 0xaf, ...text(`"}`)),
  withType(MessageType.FILE_OFFER, `{"id":"${ID}","name":"a","size":1.5,"mime":"","kind":"file","caption":""}`),
  withType(MessageType.FILE_OFFER, `{"id":"${ID}","name":"a","size":104857601,"mime":"","kind":"file","caption":""}`),
  withType(MessageType.FILE_OFFER, `{"id":"${ID}","name":"a","size":1e2,"mime":"","kind":"file","caption":""}`),
  withType(MessageType.FILE_OFFER, `{"id":"${ID}","name":"a","size":1,"mime":"","kind":"file"}`),
  withType(MessageType.FILE_OFFER, `{"id":"${ID}","name":"a","size":1,"mime":"","kind":"video","caption":""}`),
  withType(MessageType.REACTION, `{"id":"${ID}","emoji":"\u2764","on":true}`),
  withType(MessageType.SETTINGS, `{"disappearAfter":30,"version":2,"features":["pad","from-the-future","edit","no-calls","pad"]}`),
  withType(MessageType.SETTINGS, `{"disappearAfter":30,"version":2,"features":["${"a".repeat(33)}"]}`),
  withType(MessageType.SETTINGS, `{"disappearAfter":30,"version":2,"features":[${Array(33).fill('"a"').join(",")}]}`),
  withType(MessageType.SETTINGS, `{"disappearAfter":30,"version":-0}`),
  withType(MessageType.CALL, `{"action":"invite","video":"yes"}`),
  withType(MessageType.RTC, `{"description":{"type":"answer","sdp":"v=0","extra":1}}`),
  withType(MessageType.RTC, `{"description":null}`),
  withType(MessageType.PREFS, `{"readReceipts":true}`),
  Uint8Array.of(MessageType.TYPING, 2),
  Uint8Array.of(MessageType.TYPING, 1, 0),
  Uint8Array.of(MessageType.VERIFIED, 0),
  Uint8Array.of(MessageType.FILE_CHUNK, ...new Uint8Array(20)),
  Uint8Array.of(MessageType.FILE_CHUNK, ...new Uint8Array(21)),
  Uint8Array.of(0),
  Uint8Array.of(18, 1, 2),
  Uint8Array.of(255),
  Uint8Array.of(...PADDED_HEADER(0), 3, 1),
  Uint8Array.of(...PADDED_HEADER(3), 3, 1),
  Uint8Array.of(...PADDED_HEADER(2), MessageType.PADDED, 0),
  Uint8Array.of(...PADDED_HEADER(1), 18, 0, 0),
  Uint8Array.of(...PADDED_HEADER(2), 3, 1, 0xee, 0xee),
  Uint8Array.of(MessageType.PADDED, 0, 0, 0),
];

function decoding() {
  return DECODING.map((bytes) => {
    try {
      const message = decode(bytes);
      return message === null ? { bytes: hex(bytes), outcome: "skipped" } : { bytes: hex(bytes), outcome: "ok", decoded: plain(message) };
    } catch (error) {
      return { bytes: hex(bytes), outcome: error.message };
    }
  });
}

const FRAGMENT = `#${ROOM_ID}.${encodeBase64Url(SECRET)}`;

// Texts both implementations read alike: origins, invites, file names, time left, fingerprints.
function texts() {
  const origins = [
    "https://Chat.Example:443/some/path?q#f", "HTTP://localhost:3000", "http://localhost:80/", "https://chat.example:8443",
    "https://127.0.0.1:8443", "http://[::1]:3000/x", "https://user:pass@chat.example/", "https://chat.example:",
    "wss://chat.example", "ftp://chat.example", "chat.example", "https://", "https://chat.example:99999", "not a url",
    "https://chat.example./", "http://EXAMPLE.com:0080/", "http://example.com:00443/", "https:chat.example", "https:\\\\chat.example\\x",
    " https://chat.example ", "http://a_b.example", "https://xn--bcher-kva.example", "http://[0:0::1]/", "http://[::FFFF:1]:80/",
    "http://[2001:db8:0:0:1:0:0:1]", "http://[1:0:0:2::3]", "http://[::ffff:192.0.2.1]", "https://chat.example:443", "https://@chat.example",
  ];
  const links = [
    FRAGMENT, FRAGMENT.slice(1), `  ${FRAGMENT}\n`, `https://chat.example/${FRAGMENT}`, `https://chat.example/a/b?c=d${FRAGMENT}`,
    `https://CHAT.example:443/${FRAGMENT}`, `https://other.example/${FRAGMENT}`, `http://chat.example/${FRAGMENT}`,
    `https://chat.example:8443/${FRAGMENT}`, "https://chat.example/", `korvel://join${FRAGMENT}`, `https://chat.example/#${FRAGMENT}`,
    `${FRAGMENT}A`, `#${ROOM_ID.toUpperCase()}.${encodeBase64Url(SECRET)}`,
  ];
  const invites = [
    FRAGMENT, `#${ROOM_ID}.${encodeBase64Url(SECRET).slice(0, 21)}B`, `#${ROOM_ID.replace("-4b7e-", "-5b7e-")}.${encodeBase64Url(SECRET)}`,
    `#${ROOM_ID.replace("-a1c2-", "-71c2-")}.${encodeBase64Url(SECRET)}`, FRAGMENT.slice(1), `${FRAGMENT}=`,
  ];
  const names = [
    "report.pdf", ". . .", "", "a/b\\c:d*e?f|g<h>i\"j", "evil\u202Egpj.exe", "...hidden", "name. ", "\u00a0\u3000x\ufeff",
    "a\u00adb\u2060c\u{E0041}d\u061Ce", "line\u2028break\u2029", "tab\there\u0000\u001f\u007f\u009f", "nul.txt", "COM1", "lpt\u00b9 .log",
    "Con", "console.txt", "aux .tar.gz", "x".repeat(130), `${"x".repeat(119)}\u{1F600}`, `${"x".repeat(118)}\u{1F600}`,
    "\u200b\u200fzero\u2066width\u2069", "caf\u00e9 \u{1F600}.png", "\u3000 .dotted. \u3000",
  ];
  const generic = [["video", "Clip.MOV", "mp4"], ["video", ".hidden", "mp4"], ["video", `a.${"x".repeat(16)}`, "mp4"],
    ["video", `a.${"x".repeat(15)}`, "mp4"], ["image", "x.J-P_G", "png"], ["image", "x.__", "png"], ["image", "", "png"],
    ["audio", "voice.\u{1F600}\u{1F600}", "ogg"], ["audio", "a.b.WEBM", "ogg"]];
  const seconds = [0, 0.3, 1, 59, 59.5, 60, 5340, 5341, 9000, 5400, 86400.4];
  const sdps = [
    "v=0\r\n", "a=fingerprint:SHA-256 ab:cd\r\n", "a=fingerprint:sha-256 AB:CD\na=fingerprint:  SHA-1   01:02 extra\r\na=fingerprint:sha-256 ab:cd\n",
    " a=fingerprint:sha-256 AB:CD\r\n", "a=fingerprint:sha-256\r\n", "a=fingerprint:\r\n", "a=fingerprint:sha-512 EE:FF\r\na=fingerprint:sha-256 01:02",
  ];
  const tryFingerprint = (sdp) => {
    try {
      return fingerprint(sdp);
    } catch {
      return null;
    }
  };
  return {
    origins: origins.map((url) => ({ url, origin: resolveServerOrigin(url, null) })),
    inviteFragments: links.map((link) => ({ link, origin: "https://chat.example", fragment: inviteFragment(link, "https://chat.example") })),
    invites: invites.map((fragment) => {
      const invite = parseInvite(fragment);
      return { fragment, invite: invite && { roomId: invite.roomId, secret: hex(invite.secret) } };
    }),
    safeFileNames: names.map((name) => ({ name, safe: safeFileName(name) })),
    genericNames: generic.map(([base, name, fallback]) => ({ base, name, fallback, result: genericName(base, name, fallback) })),
    timeLeft: seconds.map((value) => ({ seconds: value, text: timeLeft(value) })),
    sdpFingerprints: sdps.map((sdp) => ({ sdp, text: tryFingerprint(sdp) })),
  };
}

async function main() {
  const chatRecords = [
    ["creator", encode(MessageType.TEXT, { id: ID, text: "hello from the creator" })],
    ["joiner", pad(encodeTyping(true))],
    ["joiner", pad(encode(MessageType.RECEIPT, { id: ID }))],
    ["creator", encodeChunk(OTHER_ID, 0, Uint8Array.from({ length: 100 }, (_, i) => 255 - i))],
    ["creator", pad(encode(MessageType.SETTINGS, { disappearAfter: 0, version: 1, features: ["pad"] }))],
  ];
  const vectors = {
    about: "Known answers of the chat protocol, made by tests/vectors/generate.js from the page's modules. Bytes are hex.",
    handshakes: [
      await handshake("with fingerprints", FINGERPRINTS, chatRecords),
      await handshake("with empty fingerprint texts", { creator: "", joiner: "" }, chatRecords.slice(0, 2)),
    ],
    base64url: [new Uint8Array(0), SECRET, Uint8Array.of(0xfb), Uint8Array.of(0xfb, 0xff), new Uint8Array(16).fill(0xff)].map((bytes) => ({
      bytes: hex(bytes),
      text: encodeBase64Url(bytes),
    })),
    messages: messages(),
    decoding: decoding(),
    ...texts(),
  };
  const path = fileURLToPath(new URL("protocol.json", import.meta.url));
  writeFileSync(path, `${JSON.stringify(vectors, null, 2)}\n`);
  console.log(`wrote ${path}`);
}

await main();
