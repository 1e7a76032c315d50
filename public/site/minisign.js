// Reads the two minisign texts a release manifest carries: a package's signature file and the
// public key to check it with, each wrapped once more in standard base64 as the desktop
// program's updater takes them. The page never verifies a signature itself (that is what the
// visitor's own minisign is for); it only makes sure the texts are well formed, so that what it
// shows and offers for download is a signature minisign can read, made with the key it shows.

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const UNTRUSTED = "untrusted comment: ";
const TRUSTED = "trusted comment: ";

// Sizes of the decoded lines: two bytes of algorithm, eight of key id, then the key or the
// signature itself.
const KEY_BYTES = 2 + 8 + 32;
const SIGNATURE_BYTES = 2 + 8 + 64;
const GLOBAL_SIGNATURE_BYTES = 64;
// "Ed" signs the file itself, "ED" its BLAKE2b hash; a public key always says "Ed".
const SIGNATURE_ALGORITHMS = new Set(["Ed", "ED"]);
const KEY_ALGORITHM = "Ed";
const MAX_COMMENT = 1024;

/** A minisign text that is not what it claims to be; the message says what is wrong. */
class MinisignError extends Error {
  constructor(message) {
    super(message);
    this.name = "MinisignError";
  }
}

/**
 * @typedef {object} PublicKey
 * @property {string} keyId the key id as minisign prints it: 16 upper-case hex digits
 * @property {string} line the key line, which `minisign -P` takes
 * @property {string} text the whole public-key file, as `minisign.pub` holds it
 */

/**
 * @typedef {object} Signature
 * @property {string} keyId the id of the key that made it
 * @property {string} trustedComment the signed comment, without its label
 * @property {string} text the whole signature file, as a `.minisig` file holds it
 */

/**
 * Reads a public key given as the standard-base64 encoding of a minisign public-key file.
 * @param {unknown} value
 * @returns {PublicKey}
 * @throws {MinisignError}
 */
function readPublicKey(value) {
  const lines = fileLines(value, "public key", 2);
  comment(lines[0], UNTRUSTED, "public key");
  const bytes = base64Bytes(lines[1], KEY_BYTES, "public key");
  if (algorithm(bytes) !== KEY_ALGORITHM) throw new MinisignError("the public key is not an Ed25519 minisign key");
  return { keyId: keyIdOf(bytes), line: lines[1], text: `${lines.join("\n")}\n` };
}

/**
 * Reads a signature given as the standard-base64 encoding of a minisign signature file.
 * @param {unknown} value
 * @returns {Signature}
 * @throws {MinisignError}
 */
function readSignature(value) {
  const lines = fileLines(value, "signature", 4);
  comment(lines[0], UNTRUSTED, "signature");
  const bytes = base64Bytes(lines[1], SIGNATURE_BYTES, "signature");
  if (!SIGNATURE_ALGORITHMS.has(algorithm(bytes))) throw new MinisignError("the signature is not a minisign signature");
  const trustedComment = comment(lines[2], TRUSTED, "signature");
  base64Bytes(lines[3], GLOBAL_SIGNATURE_BYTES, "signature");
  return { keyId: keyIdOf(bytes), trustedComment, text: `${lines.join("\n")}\n` };
}

/**
 * The lines of a base64-wrapped minisign file: exactly `count`, each ended by a line feed (the
 * last one's may be missing).
 */
function fileLines(value, what, count) {
  if (typeof value !== "string" || !BASE64.test(value)) throw new MinisignError(`the ${what} is not base64 text`);
  let text;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(bytesOf(value));
  } catch {
    throw new MinisignError(`the ${what} is not text`);
  }
  const lines = text.replace(/\n$/, "").split("\n");
  if (lines.length !== count) throw new MinisignError(`the ${what} does not have ${count} lines`);
  return lines;
}

// minisign's own trusted comment separates its fields with tabs ("timestamp:…\tfile:…\thashed"),
// so a tab belongs in a comment; every other control character would break the line.
function comment(line, label, what) {
  if (!line.startsWith(label) || line.length > label.length + MAX_COMMENT || /[\u0000-\u0008\u000a-\u001f\u007f]/.test(line)) {
    throw new MinisignError(`the ${what} lacks its “${label.trim()}” line`);
  }
  return line.slice(label.length);
}

function base64Bytes(line, size, what) {
  const bytes = BASE64.test(line) ? bytesOf(line) : null;
  if (bytes?.length !== size) throw new MinisignError(`the ${what} has a damaged key or signature line`);
  return bytes;
}

function bytesOf(base64) {
  return Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
}

function algorithm(bytes) {
  return String.fromCharCode(bytes[0], bytes[1]);
}

// minisign prints the eight key-id bytes as one little-endian number in hex.
function keyIdOf(bytes) {
  return [...bytes.subarray(2, 10)].reverse().map((b) => b.toString(16).padStart(2, "0")).join("").toUpperCase();
}

export { MinisignError, readPublicKey, readSignature };
