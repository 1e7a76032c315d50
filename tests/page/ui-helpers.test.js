import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { resolveObjectURL } from "node:buffer";

import { formatBytes } from "../../public/modules/ui/bytes.js";
import { ENDED, WARNINGS, endedFor } from "../../public/modules/ui/ended.js";
import { formatCode, verificationStatus } from "../../public/modules/ui/verify.js";
import { CALLBACK_NAMES, raise, setHandlers } from "../../public/modules/ui/handlers.js";
import {
  autoLoadMediaPreference,
  forgetChoices,
  readReceiptsPreference,
  setAutoLoadMediaPreference,
  setReadReceiptsPreference,
} from "../../public/modules/ui/prefs.js";
import { blobFor, liveUrlCount, objectUrl, revoke, revokeAll, revokeEach } from "../../public/modules/ui/urls.js";

const KB = 1024;
const MB = KB * KB;
const GB = MB * KB;

describe("formatBytes", () => {
  const cases = [
    [0, "0 B"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10 * KB - 1, "10.0 KB"],
    [10 * KB, "10 KB"],
    [10 * KB + 511, "10 KB"],
    [10 * KB + 512, "11 KB"],
    [MB - 1, "1024 KB"],
    [MB, "1.0 MB"],
    [100 * MB, "100 MB"],
    [GB, "1.0 GB"],
    [1023 * GB, "1023 GB"],
    [2 * GB * KB, "2048 GB"],
  ];
  for (const [bytes, expected] of cases) {
    test(`${bytes} bytes read ${expected}`, () => assert.equal(formatBytes(bytes), expected));
  }
});

describe("end screen texts", () => {
  const reasons = [
    "you-ended", "peer-ended", "peer-left", "mismatch", "peer-mismatch", "expired", "unavailable",
    "invalid-link", "connect-failed", "handshake-failed", "tampered", "network-lost", "server-lost",
    "rate-limited", "busy", "unsupported",
  ];

  test("every end reason has a title and a text, and nothing else is in the table", () => {
    assert.deepEqual([...ENDED.keys()].sort(), [...reasons].sort());
    for (const reason of reasons) {
      const { title, text } = endedFor(reason);
      assert.ok(title.length > 0 && text.length > 0, reason);
    }
  });

  test("the four reasons that suggest interference take the warning tone, all others neutral", () => {
    const warned = reasons.filter((reason) => endedFor(reason).tone === "warning");
    assert.deepEqual(warned.sort(), ["handshake-failed", "mismatch", "peer-mismatch", "tampered"]);
    assert.deepEqual([...WARNINGS].sort(), warned);
  });

  const rows = [
    ["you-ended", "Chat ended", "You ended the chat. Its messages are gone from this page."],
    ["peer-mismatch", "Chat closed: the codes didn’t match", "The other person saw a different code, so someone may have been listening in. Start a new chat and send the link a different way."],
    ["unavailable", "This link can’t be used", "It was already used, it expired, or the person who made it closed their tab. Ask them for a new link."],
    ["server-lost", "Couldn’t reach the server", "The connection to the server was lost before the chat started."],
  ];
  for (const [reason, title, text] of rows) {
    test(`${reason} reads "${title}"`, () => assert.deepEqual(endedFor(reason), { title, text, tone: WARNINGS.has(reason) ? "warning" : "neutral" }));
  }

  const unknown = ["", "Busy", "constructor", "__proto__", "toString", undefined, null, 42, { reason: "busy" }];
  for (const reason of unknown) {
    test(`an unknown reason (${String(reason)}) reads as a lost connection, neutral`, () => {
      assert.deepEqual(endedFor(reason), {
        title: "Connection lost",
        text: "The connection dropped and couldn’t recover.",
        tone: "neutral",
      });
    });
  }
});

describe("verification dialog texts", () => {
  const codes = [
    ["123456", "123 456"],
    ["000001", "000 001"],
    ["907310", "907 310"],
  ];
  for (const [sas, shown] of codes) {
    test(`the code ${sas} shows as ${shown}`, () => assert.equal(formatCode(sas), shown));
  }

  const lines = [
    [true, true, "You both confirmed the codes match. Verified."],
    [true, false, "Waiting for the other person to confirm."],
    [false, true, "They say the codes match. Check that you see the same code."],
    [false, false, ""],
  ];
  for (const [me, peer, line] of lines) {
    test(`me ${me}, them ${peer}: "${line}"`, () => assert.equal(verificationStatus(me, peer), line));
  }
});

describe("interface callbacks", () => {
  const complete = () => Object.fromEntries(CALLBACK_NAMES.map((name) => [name, () => name]));

  test("there are 21 callbacks and each is required", () => {
    assert.equal(CALLBACK_NAMES.length, 21);
    for (const name of CALLBACK_NAMES) {
      const callbacks = complete();
      delete callbacks[name];
      assert.throws(() => setHandlers(callbacks), new RegExp(name));
    }
    assert.throws(() => setHandlers({ ...complete(), onJoin: "not a function" }), /onJoin/);
    assert.throws(() => setHandlers(null), /onSend/);
  });

  test("raise calls the named callback with its arguments and returns its result", () => {
    const seen = [];
    setHandlers({ ...complete(), onPasteInvite: (text) => (seen.push(text), text === "#ok"), onReact: (...args) => seen.push(args) });
    assert.equal(raise("onPasteInvite", "#ok"), true);
    assert.equal(raise("onPasteInvite", "nope"), false);
    raise("onReact", "ab".repeat(16), "👍");
    assert.deepEqual(seen, ["#ok", "nope", ["ab".repeat(16), "👍"]]);
  });

  test("extra fields of the record are not kept", () => {
    setHandlers({ ...complete(), onSomethingElse: () => "extra" });
    assert.throws(() => raise("onSomethingElse"), TypeError);
  });
});

/** A local-storage stand-in that can be told to fail. */
class FakeStorage {
  values = new Map();
  failReads = false;
  failWrites = false;
  getItem(key) {
    if (this.failReads) throw new Error("SecurityError");
    return this.values.has(key) ? this.values.get(key) : null;
  }
  setItem(key, value) {
    if (this.failWrites) throw new Error("QuotaExceededError");
    this.values.set(key, String(value));
  }
}

describe("privacy preferences", () => {
  let storage;
  beforeEach(() => {
    forgetChoices();
    storage = new FakeStorage();
  });

  const stored = [
    [undefined, false],
    ["1", true],
    ["0", false],
    ["true", false],
    ["", false],
  ];
  for (const [value, on] of stored) {
    test(`a stored ${JSON.stringify(value)} reads ${on}`, () => {
      if (value !== undefined) {
        storage.setItem("readReceipts", value);
        storage.setItem("autoLoadMedia", value);
      }
      assert.equal(readReceiptsPreference(storage), on);
      assert.equal(autoLoadMediaPreference(storage), on);
    });
  }

  test("unreadable storage gives off", () => {
    storage.values.set("readReceipts", "1");
    storage.failReads = true;
    assert.equal(readReceiptsPreference(storage), false);
  });

  test("a change is stored as 1 or 0", () => {
    setReadReceiptsPreference(true, storage);
    setAutoLoadMediaPreference(false, storage);
    assert.equal(storage.values.get("readReceipts"), "1");
    assert.equal(storage.values.get("autoLoadMedia"), "0");
  });

  test("a change that storage refuses still holds for this page", () => {
    storage.values.set("autoLoadMedia", "0");
    storage.failWrites = true;
    setAutoLoadMediaPreference(true, storage);
    assert.equal(storage.values.get("autoLoadMedia"), "0");
    assert.equal(autoLoadMediaPreference(storage), true);
    assert.equal(readReceiptsPreference(storage), false);
  });
});

describe("object URL registry", () => {
  beforeEach(() => revokeAll());

  const alive = (url) => resolveObjectURL(url) !== undefined;

  test("a URL is recorded with its data and resolves until revoked", () => {
    const blob = new Blob(["voice"], { type: "audio/webm" });
    const url = objectUrl(blob);
    assert.equal(blobFor(url), blob);
    assert.ok(alive(url));
    revoke(url);
    assert.equal(blobFor(url), undefined);
    assert.equal(alive(url), false);
    assert.equal(liveUrlCount(), 0);
  });

  test("releasing a row revokes exactly its URLs and empties its list", () => {
    const row = [objectUrl(new Blob(["a"])), objectUrl(new Blob(["b"]))];
    const other = objectUrl(new Blob(["c"]));
    const released = [...row];
    revokeEach(row);
    assert.deepEqual(row, []);
    assert.ok(released.every((url) => !alive(url)));
    assert.ok(alive(other));
    assert.equal(liveUrlCount(), 1);
  });

  test("clearing revokes every URL and leaves the registry empty", () => {
    const urls = Array.from({ length: 5 }, (_, i) => objectUrl(new Blob([String(i)])));
    revokeAll();
    assert.equal(liveUrlCount(), 0);
    assert.ok(urls.every((url) => !alive(url)));
  });
});
