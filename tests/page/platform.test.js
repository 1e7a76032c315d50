import { test, describe } from "node:test";
import assert from "node:assert/strict";

import {
  ROOM_ID,
  inviteFragment,
  parseInvite,
  resolveServerOrigin,
  serverOrigin,
  socketUrl,
} from "../../public/modules/platform.js";

const PAGE = "http://localhost:3000";
const ORIGIN = "https://chat.example.com";
const ROOM = "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d";
const SECRET_TEXT = "AAECAwQFBgcICQoLDA0ODw";
const INVITE = `${ROOM}.${SECRET_TEXT}`;

describe("server origin", () => {
  const cases = [
    ["HTTPS://Chat.Example.COM:443/some/path?q=1#x", "https://chat.example.com"],
    ["http://localhost:3000", "http://localhost:3000"],
    ["http://host.example:80/", "http://host.example"],
    ["https://host.example:8443", "https://host.example:8443"],
    ["https://user:password@host.example/", "https://host.example"],
    ["wss://host.example", PAGE],
    ["ftp://host.example", PAGE],
    ["korvel://join", PAGE],
    ["not a url", PAGE],
    ["//host.example", PAGE],
    ["", PAGE],
    [undefined, PAGE],
    [null, PAGE],
    [42, PAGE],
  ];
  for (const [appServer, expected] of cases) {
    test(`resolveServerOrigin(${JSON.stringify(appServer)}) is ${expected}`, () => {
      assert.equal(resolveServerOrigin(appServer, PAGE), expected);
    });
  }

  test("serverOrigin reads the page globals when it is called", (t) => {
    t.after(() => {
      delete globalThis.__KORVEL_SERVER__;
      delete globalThis.location;
    });
    globalThis.location = { origin: PAGE };
    assert.equal(serverOrigin(), PAGE);
    globalThis.__KORVEL_SERVER__ = "https://Server.Example:8443/";
    assert.equal(serverOrigin(), "https://server.example:8443");
    globalThis.__KORVEL_SERVER__ = "wss://server.example";
    assert.equal(serverOrigin(), PAGE);
  });

  const sockets = [
    ["https://chat.example.com", "wss://chat.example.com/ws"],
    ["http://localhost:8080", "ws://localhost:8080/ws"],
    ["http://127.0.0.1:3000", "ws://127.0.0.1:3000/ws"],
    ["null", "null/ws"],
  ];
  for (const [origin, expected] of sockets) {
    test(`socketUrl(${origin}) is ${expected}`, () => {
      assert.equal(socketUrl(origin), expected);
    });
  }
});

describe("invites", () => {
  const fragments = [
    ["a bare invite", INVITE, `#${INVITE}`],
    ["a bare invite with its #", `#${INVITE}`, `#${INVITE}`],
    ["spaces and a line break around it", `  #${INVITE}\n`, `#${INVITE}`],
    ["a link on the server origin", `${ORIGIN}/#${INVITE}`, `#${INVITE}`],
    ["a link with path and query", `${ORIGIN}/a/b?x=1#${INVITE}`, `#${INVITE}`],
    ["a link written with capitals and the default port", `HTTPS://CHAT.EXAMPLE.COM:443/#${INVITE}`, `#${INVITE}`],
    ["a room part that is not yet checked", `${"-".repeat(36)}.${SECRET_TEXT}`, `#${"-".repeat(36)}.${SECRET_TEXT}`],
    ["another host", `https://evil.example.com/#${INVITE}`, null],
    ["another port", `${ORIGIN}:8443/#${INVITE}`, null],
    ["another scheme", `http://chat.example.com/#${INVITE}`, null],
    ["a link without fragment", `${ORIGIN}/`, null],
    ["a link with more after the invite", `${ORIGIN}/#${INVITE}x`, null],
    ["an app link given whole", `korvel://join#${INVITE}`, null],
    ["upper-case room digits", INVITE.toUpperCase(), null],
    ["a 21-character secret", INVITE.slice(0, -1), null],
    ["two #", `##${INVITE}`, null],
    ["text that is no link", "hello there", null],
    ["nothing", undefined, null],
  ];
  for (const [name, link, expected] of fragments) {
    test(`inviteFragment: ${name}`, () => {
      assert.equal(inviteFragment(link, ORIGIN), expected);
    });
  }

  test("a valid invite gives the room id and the 16-byte secret", () => {
    assert.deepEqual(parseInvite(`#${INVITE}`), { roomId: ROOM, secret: Uint8Array.from({ length: 16 }, (_, i) => i) });
  });

  const refused = [
    ["upper-case room digits", `#${ROOM.toUpperCase()}.${SECRET_TEXT}`],
    ["version digit 5", `#3f2b8c1e-9d4a-5b7e-a1c2-5e6f7a8b9c0d.${SECRET_TEXT}`],
    ["variant digit c", `#3f2b8c1e-9d4a-4b7e-c1c2-5e6f7a8b9c0d.${SECRET_TEXT}`],
    ["dashes in the wrong places", `#3f2b8c1e9-d4a-4b7e-a1c2-5e6f7a8b9c0d.${SECRET_TEXT}`],
    ["a 21-character secret", `#${INVITE.slice(0, -1)}`],
    ["a 23-character secret", `#${INVITE}A`],
    ["no #", INVITE],
    ["a trailing space", `#${INVITE} `],
    ["a secret with padding", `#${ROOM}.${SECRET_TEXT.slice(0, -1)}=`],
    ["nothing", undefined],
  ];
  for (const [name, text] of refused) {
    test(`parseInvite refuses ${name}`, () => {
      assert.equal(parseInvite(text), null);
    });
  }

  test("ROOM_ID takes only lower-case version-4 UUIDs", () => {
    assert.match(ROOM, ROOM_ID);
    assert.match(crypto.randomUUID(), ROOM_ID);
    for (const bad of [ROOM.toUpperCase(), ROOM.replace("-4", "-1"), ROOM.replace("-a1", "-71"), `${ROOM}0`, ` ${ROOM}`]) {
      assert.doesNotMatch(bad, ROOM_ID);
    }
  });
});
