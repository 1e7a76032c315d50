// The download page's reading of the release manifest: the browser tests' fixture (signed with
// the real minisign) reads as the page lists it, and every kind of damage is refused with a
// message naming what is wrong.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { ManifestError, parseManifest, readManifest, rfc3339Date, verifyCommand } from "../../public/site/release.js";

const FIXTURE = readFileSync(new URL("../browser/fixtures/downloads/update.json", import.meta.url), "utf8");
const MANIFEST_URL = "https://chat.example/downloads/update.json";

/** A fresh copy of the fixture, changed by `change`. */
function fixture(change = () => {}) {
  const manifest = JSON.parse(FIXTURE);
  change(manifest);
  return manifest;
}

const base64 = (text) => Buffer.from(text, "utf8").toString("base64");
const text = (value) => Buffer.from(value, "base64").toString("utf8");

/** The fixture's deb signature with its second line replaced by `line(oldLine)`. */
function signatureWithLine(index, line) {
  const lines = text(fixture().platforms["linux-x86_64-deb"].signature).split("\n");
  lines[index] = line(lines[index]);
  return base64(lines.join("\n"));
}

/** The signature line of the fixture's deb with its key id bytes changed. */
function otherKeyId(line) {
  const bytes = Buffer.from(line, "base64");
  bytes[2] ^= 0xff;
  return bytes.toString("base64");
}

describe("the fixture manifest", () => {
  const release = parseManifest(FIXTURE, MANIFEST_URL);

  test("gives the version, notes, date and key", () => {
    assert.equal(release.version, "0.2.0");
    assert.equal(release.notes, "Voice messages play at double speed.\nThe tray shows unread chats.");
    assert.equal(release.published.toISOString(), "2026-03-12T09:30:00.000Z");
    assert.match(release.publicKey.keyId, /^[0-9A-F]{16}$/);
    assert.match(release.publicKey.line, /^RW[A-Za-z0-9+/]{54}$/);
    assert.ok(release.publicKey.text.startsWith(`untrusted comment: minisign public key ${release.publicKey.keyId}\n`));
  });

  test("lists its three packages in order, with what a visitor needs of each", () => {
    assert.deepEqual(release.packages.map(({ signature: _, ...item }) => item), [
      {
        key: "linux-x86_64-deb", system: "Linux", architecture: "64-bit x86", kind: "Debian package",
        fileName: "korvel_0.2.0_amd64.deb", url: "https://chat.example/downloads/korvel_0.2.0_amd64.deb", size: 97,
      },
      {
        key: "linux-x86_64-bundle", system: "Linux", architecture: "64-bit x86", kind: "Self-updating bundle for one user",
        fileName: "korvel-0.2.0-linux-x86_64.tar.gz", url: "https://chat.example/downloads/korvel-0.2.0-linux-x86_64.tar.gz", size: 100,
      },
      {
        key: "windows-x86_64", system: "Windows", architecture: "64-bit x86", kind: "Installer",
        fileName: "korvel-0.2.0-setup.exe", url: "https://chat.example/downloads/korvel-0.2.0-setup.exe", size: 95,
      },
    ]);
    for (const item of release.packages) {
      assert.equal(item.signature.keyId, release.publicKey.keyId);
      assert.equal(item.signature.trustedComment, `korvel 0.2.0 ${item.fileName}`);
      assert.equal(item.signature.text, text(JSON.parse(FIXTURE).platforms[item.key].signature));
    }
  });
});

describe("manifests the page accepts", () => {
  test("a single package at the top level, without platforms, key, notes or date", () => {
    const { platforms, version } = fixture();
    const release = readManifest({ version, ...platforms["linux-x86_64-deb"] }, MANIFEST_URL);
    assert.equal(release.publicKey, null);
    assert.equal(release.notes, null);
    assert.equal(release.published, null);
    assert.deepEqual(release.packages.map((item) => [item.key, item.system, item.architecture, item.kind]),
      [[null, "Any system", null, "Debian package"]]);
  });

  test("package addresses: absolute ones kept, relative ones resolved against the manifest's", () => {
    const cases = [
      ["https://files.example/v0.2.0/korvel%20setup.exe", "https://files.example/v0.2.0/korvel%20setup.exe", "korvel setup.exe"],
      ["/releases/korvel.deb", "https://chat.example/releases/korvel.deb", "korvel.deb"],
      ["../korvel.AppImage?sig=1", "https://chat.example/korvel.AppImage?sig=1", "korvel.AppImage"],
      ["http://mirror.example/korvel.deb", "http://mirror.example/korvel.deb", "korvel.deb"],
    ];
    for (const [url, href, fileName] of cases) {
      const release = readManifest(fixture((m) => {
        m.platforms = { "linux-aarch64": { ...m.platforms["linux-x86_64-deb"], url } };
      }), MANIFEST_URL);
      assert.deepEqual([release.packages[0].url, release.packages[0].fileName], [href, fileName], url);
    }
  });

  test("kinds and names: from the key's suffix, else from the file name; unknown ones as given", () => {
    const cases = [
      ["linux-x86_64", "korvel.deb", ["Linux", "64-bit x86", "Debian package"]],
      ["linux-aarch64-appimage", "korvel", ["Linux", "64-bit ARM", "AppImage"]],
      ["windows-x86_64-msi", "korvel.exe", ["Windows", "64-bit x86", "Windows Installer package"]],
      ["freebsd-riscv64", "korvel.TAR.GZ", ["freebsd", "riscv64", "Archive"]],
      ["linux-x86_64-flatpak", "korvel.flatpak", ["Linux", "64-bit x86", "flatpak"]],
      ["linux-x86_64", "korvel.bin", ["Linux", "64-bit x86", "package"]],
    ];
    for (const [key, url, expected] of cases) {
      const release = readManifest(fixture((m) => {
        m.platforms = { [key]: { ...m.platforms["linux-x86_64-deb"], url } };
      }), MANIFEST_URL);
      const [item] = release.packages;
      assert.deepEqual([item.system, item.architecture, item.kind], expected, key);
    }
  });

  test("a size may be left out, and zero is a size", () => {
    const release = readManifest(fixture((m) => {
      delete m.platforms["linux-x86_64-deb"].size;
      m.platforms["windows-x86_64"].size = 0;
    }), MANIFEST_URL);
    assert.deepEqual(release.packages.map((item) => item.size), [null, 100, 0]);
  });
});

describe("manifests the page refuses", () => {
  const deb = (change) => fixture((m) => change(m.platforms["linux-x86_64-deb"]));
  const cases = [
    ["an array", [], /not a JSON object/],
    ["null", null, /not a JSON object/],
    ["no version", fixture((m) => delete m.version), /version is not a semantic version/],
    ["a two-part version", fixture((m) => (m.version = "1.2")), /version/],
    ["a version with a v", fixture((m) => (m.version = "v1.2.3")), /version/],
    ["a leading zero", fixture((m) => (m.version = "1.02.3")), /version/],
    ["an empty pre-release", fixture((m) => (m.version = "1.2.3-")), /version/],
    ["a numeric version", fixture((m) => (m.version = 1)), /version/],
    ["notes that are not text", fixture((m) => (m.notes = ["x"])), /notes/],
    ["an impossible date", fixture((m) => (m.pub_date = "2026-02-30T10:00:00Z")), /pub_date/],
    ["a date without a zone", fixture((m) => (m.pub_date = "2026-03-12T09:30:00")), /pub_date/],
    ["a date in words", fixture((m) => (m.pub_date = "March 12, 2026")), /pub_date/],
    ["no platforms and no top-level package", fixture((m) => delete m.platforms), /platforms is missing/],
    ["platforms as a list", fixture((m) => (m.platforms = [m.platforms["windows-x86_64"]])), /platforms is not an object/],
    ["no package at all", fixture((m) => (m.platforms = {})), /no package/],
    ["a platform key in capitals", fixture((m) => (m.platforms = { Linux: m.platforms["windows-x86_64"] })), /platforms\.Linux/],
    ["a platform entry that is text", fixture((m) => (m.platforms["windows-x86_64"] = "x")), /platforms\.windows-x86_64 is not an object/],
    ["a script address", deb((p) => (p.url = "javascript:alert(1)")), /linux-x86_64-deb: url is not a web address/],
    ["a data address", deb((p) => (p.url = "data:text/plain,x")), /url is not a web address/],
    ["an address with a password", deb((p) => (p.url = "https://me:secret@files.example/k.deb")), /url is not a web address/],
    ["no address", deb((p) => delete p.url), /url is not a web address/],
    ["an address of a folder", deb((p) => (p.url = "https://files.example/releases/")), /does not end in a file name/],
    ["a hidden file", deb((p) => (p.url = "/downloads/.update.json")), /does not end in a file name/],
    ["a name with a slash in it", deb((p) => (p.url = "/downloads/a%2Fb.deb")), /does not end in a file name/],
    ["a broken escape", deb((p) => (p.url = "/downloads/a%ZZ.deb")), /url/],
    ["a negative size", deb((p) => (p.size = -1)), /size is not a whole number of bytes/],
    ["a size as text", deb((p) => (p.size = "97")), /size/],
    ["a fractional size", deb((p) => (p.size = 1.5)), /size/],
    ["no signature", deb((p) => delete p.signature), /linux-x86_64-deb: signature: the signature is not base64 text/],
    ["a signature not in base64", deb((p) => (p.signature = "not base64!")), /not base64 text/],
    ["a signature that is not a minisign file", deb((p) => (p.signature = base64("hello\n"))), /does not have 4 lines/],
    ["a signature that is not text", deb((p) => (p.signature = Buffer.from([0xff, 0xfe, 0x00]).toString("base64"))), /is not text/],
    ["a signature without its comment label", deb((p) => (p.signature = signatureWithLine(0, (l) => l.replace("untrusted", "trusted")))), /untrusted comment/],
    ["a signature line cut short", deb((p) => (p.signature = signatureWithLine(1, (l) => l.slice(0, 64)))), /damaged/],
    ["a trusted comment on two lines", deb((p) => (p.signature = signatureWithLine(2, (l) => `${l}\r`))), /trusted comment/],
    ["a global signature cut short", deb((p) => (p.signature = signatureWithLine(3, (l) => l.slice(0, 40)))), /damaged/],
    ["a signature by another key", deb((p) => (p.signature = signatureWithLine(1, otherKeyId))), /made with another key than public_key/],
    ["a public key cut short", fixture((m) => (m.public_key = m.public_key.slice(0, 100))), /public_key: the public key/],
    ["a public key that is a signature", fixture((m) => (m.public_key = m.platforms["windows-x86_64"].signature)), /public_key/],
  ];
  for (const [name, manifest, message] of cases) {
    test(name, () => {
      assert.throws(() => readManifest(manifest, MANIFEST_URL), (error) => error instanceof ManifestError && message.test(error.message));
    });
  }

  test("a trusted comment in minisign's own form, its fields separated by tabs, reads as it is", () => {
    const stamped = "timestamp:1781234567\tfile:korvel_0.2.0_amd64.deb\thashed";
    const manifest = deb((p) => (p.signature = signatureWithLine(2, () => `trusted comment: ${stamped}`)));
    const release = readManifest(manifest, MANIFEST_URL);
    assert.equal(release.packages.find((item) => item.key === "linux-x86_64-deb").signature.trustedComment, stamped);
  });

  test("text that is not JSON, or far too long", () => {
    assert.throws(() => parseManifest("{\"version\":", MANIFEST_URL), /not JSON/);
    assert.throws(() => parseManifest(" ".repeat(300 * 1024) + FIXTURE, MANIFEST_URL), /too long/);
  });
});

describe("RFC 3339 dates", () => {
  const cases = [
    ["2026-03-12T09:30:00Z", "2026-03-12T09:30:00.000Z"],
    ["2026-03-12t09:30:00.250+02:00", "2026-03-12T07:30:00.000Z"],
    ["2026-03-12T00:10:00-01:30", "2026-03-12T01:40:00.000Z"],
    ["2024-02-29T12:00:00z", "2024-02-29T12:00:00.000Z"],
    ["2016-12-31T23:59:60Z", "2016-12-31T23:59:59.000Z"],
    ["0050-01-01T00:00:00Z", "0050-01-01T00:00:00.000Z"],
    ["2023-02-29T12:00:00Z", null],
    ["2026-04-31T12:00:00Z", null],
    ["2026-13-01T12:00:00Z", null],
    ["2026-03-12T24:00:00Z", null],
    ["2026-03-12T09:60:00Z", null],
    ["2026-03-12T09:30:00+24:00", null],
    ["2026-03-12 09:30:00Z", null],
    ["2026-03-12", null],
    [20260312, null],
  ];
  for (const [input, expected] of cases) {
    test(`${input} → ${expected}`, () => {
      assert.equal(rfc3339Date(input)?.toISOString() ?? null, expected);
    });
  }
});

describe("the command that checks a download", () => {
  const { publicKey, packages } = parseManifest(FIXTURE, MANIFEST_URL);
  const cases = [
    ["korvel_0.2.0_amd64.deb", "korvel_0.2.0_amd64.deb"],
    ["korvel setup.exe", "'korvel setup.exe'"],
    ["it's $(rm -rf ~).deb", "'it'\\''s $(rm -rf ~).deb'"],
    ["-rf.deb", "./-rf.deb"],
    ["--x; y.deb", "'./--x; y.deb'"],
  ];
  for (const [fileName, word] of cases) {
    test(fileName, () => {
      assert.equal(verifyCommand({ ...packages[0], fileName }, publicKey), `minisign -Vm ${word} -P ${publicKey.line}`);
    });
  }
});
