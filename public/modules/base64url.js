// Base64url without padding (RFC 4648, section 5): how an invite link writes its 16-byte secret.
// Kept apart so that reading an invite needs nothing of the secure channel.

const BASE64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const BASE64URL_TEXT = /^[A-Za-z0-9_-]*$/;

/**
 * Base64url without padding (RFC 4648, section 5).
 * @param {Uint8Array} bytes
 * @returns {string}
 */
function encodeBase64Url(bytes) {
  const data = bytesOf(bytes);
  let text = "";
  for (let i = 0; i < data.length; i += 3) {
    const group = (data[i] << 16) | ((data[i + 1] ?? 0) << 8) | (data[i + 2] ?? 0);
    const characters = Math.min(3, data.length - i) + 1;
    for (let k = 0; k < characters; k++) text += BASE64URL[(group >> (18 - 6 * k)) & 63];
  }
  return text;
}

/**
 * Decodes unpadded base64url. Padding, white space and any other character refuse the text, as
 * does a length of 4n + 1; bits left over in the final group are ignored.
 * @param {string} text
 * @returns {Uint8Array|null} the bytes, or null when the text is refused
 */
function decodeBase64Url(text) {
  if (typeof text !== "string" || !BASE64URL_TEXT.test(text) || text.length % 4 === 1) return null;
  const bytes = new Uint8Array(Math.floor((text.length * 3) / 4));
  let buffer = 0;
  let bits = 0;
  let written = 0;
  for (const character of text) {
    buffer = ((buffer << 6) | BASE64URL.indexOf(character)) & 0xffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes[written++] = (buffer >> bits) & 0xff;
    }
  }
  return bytes;
}

function bytesOf(value) {
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  throw new TypeError("Expected binary data");
}

export { encodeBase64Url, decodeBase64Url };
