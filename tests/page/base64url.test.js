import assert from "node:assert/strict";
import { describe, test } from "node:test";
import fc from "fast-check";

import { decodeBase64Url, encodeBase64Url } from "../../public/modules/base64url.js";

describe("base64url", () => {
  test("encodes like RFC 4648 base64url without padding", () => {
    fc.assert(
      fc.property(fc.uint8Array({ maxLength: 64 }), (data) => {
        const text = encodeBase64Url(data);
        assert.equal(text, Buffer.from(data).toString("base64url"));
        assert.doesNotMatch(text, /[=+/]/);
        assert.deepEqual(decodeBase64Url(text), data);
      }),
    );
  });

  test("a secret is 22 characters and its four spare bits are ignored", () => {
    fc.assert(
      fc.property(fc.uint8Array({ minLength: 16, maxLength: 16 }), fc.nat(15), (secret, spare) => {
        const text = encodeBase64Url(secret);
        assert.equal(text.length, 22);
        const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        const last = alphabet[alphabet.indexOf(text[21]) | spare];
        assert.deepEqual(decodeBase64Url(text.slice(0, 21) + last), secret);
      }),
    );
  });

  const decodeCases = [
    ["", []],
    ["AB", [0]],
    ["AA", [0]],
    ["AAE", [0, 1]],
    ["-_8", [0xfb, 0xff]],
    ["AAAA", [0, 0, 0]],
    ["AA==", null],
    ["AA=", null],
    ["AA AA", null],
    [" AA", null],
    ["AA\n", null],
    ["ABCDE", null],
    ["A", null],
    ["AB+/", null],
    ["AB.c", null],
    [undefined, null],
    [42, null],
  ];
  for (const [text, expected] of decodeCases) {
    test(`decodes ${JSON.stringify(text)}`, () => {
      const decoded = decodeBase64Url(text);
      assert.deepEqual(decoded && Array.from(decoded), expected);
    });
  }
});
