// The release manifest as the download page reads it: the same document the desktop program's
// updater fetches (`/downloads/update.json`), with two members the updater does not need and
// ignores: `public_key` at the top level (the minisign key, in the same base64 form as the
// program's built-in key) and `size` in each package entry (bytes).
//
// The manifest comes from the server's downloads folder, so it is checked as strictly as the
// updater checks it; whatever is wrong is reported as one ManifestError naming the member, and
// nothing of a manifest that fails is shown.

import { MinisignError, readPublicKey, readSignature } from "./minisign.js";

/** Where the server publishes the manifest, from its origin. */
const MANIFEST_PATH = "/downloads/update.json";

/** A longer manifest is not one this project writes; it is refused before it is parsed. */
const MAX_MANIFEST_SIZE = 256 * 1024;
const MAX_VERSION_CHARS = 64;
const MAX_NOTES_CHARS = 20000;

// Semantic versioning 2.0.0, pre-release and build metadata included.
const IDENTIFIER = String.raw`(?:0|[1-9]\d*|\d*[A-Za-z-][0-9A-Za-z-]*)`;
const SEMVER = new RegExp(
  String.raw`^(?:0|[1-9]\d*)\.(?:0|[1-9]\d*)\.(?:0|[1-9]\d*)` +
    String.raw`(?:-${IDENTIFIER}(?:\.${IDENTIFIER})*)?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$`,
);
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?(?:[Zz]|([+-])(\d{2}):(\d{2}))$/;
// Operating system, architecture and, optionally, the kind of installer: `linux-x86_64-deb`.
const PLATFORM_KEY = /^([a-z][a-z0-9]*)-([a-z0-9_]+)(?:-([a-z0-9]+))?$/;

const SYSTEMS = Object.freeze({ linux: "Linux", windows: "Windows", darwin: "macOS", android: "Android" });
const ARCHITECTURES = Object.freeze({ x86_64: "64-bit x86", aarch64: "64-bit ARM", i686: "32-bit x86", armv7: "32-bit ARM" });
const KINDS = Object.freeze({
  deb: "Debian package",
  bundle: "Self-updating bundle for one user",
  appimage: "AppImage",
  rpm: "RPM package",
  msi: "Windows Installer package",
  nsis: "Installer",
  exe: "Installer",
  dmg: "Disk image",
  apk: "Android package",
  archive: "Archive",
  zip: "Zip archive",
});
// A package without a kind in its key is known by its file name's ending.
const ENDINGS = Object.freeze([
  [".deb", "deb"], [".rpm", "rpm"], [".appimage", "appimage"], [".msi", "msi"], [".exe", "exe"],
  [".dmg", "dmg"], [".apk", "apk"], [".tar.gz", "archive"], [".tgz", "archive"], [".tar.xz", "archive"],
  [".zip", "zip"],
]);

/** What is wrong with a manifest, in words for the page. */
class ManifestError extends Error {
  constructor(message) {
    super(message);
    this.name = "ManifestError";
  }
}

/**
 * @typedef {object} Package
 * @property {string|null} key the platform key, null for the manifest's top-level package
 * @property {string} system the operating system, for people ("Linux"), or "Any system"
 * @property {string|null} architecture the processor, for people ("64-bit x86")
 * @property {string} kind what kind of package it is, for people ("Debian package")
 * @property {string} fileName the file's name as it is saved
 * @property {string} url the absolute download address
 * @property {number|null} size in bytes, null when the manifest does not say
 * @property {import("./minisign.js").Signature} signature
 */

/**
 * @typedef {object} Release
 * @property {string} version
 * @property {string|null} notes
 * @property {Date|null} published
 * @property {import("./minisign.js").PublicKey|null} publicKey
 * @property {Package[]} packages in the manifest's order, the top-level package last
 */

/**
 * Parses and checks a manifest's text.
 * @param {string} text the response body
 * @param {string} manifestUrl where it came from; package addresses resolve against it
 * @returns {Release}
 * @throws {ManifestError}
 */
function parseManifest(text, manifestUrl) {
  if (text.length > MAX_MANIFEST_SIZE) throw new ManifestError("the manifest is too long");
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new ManifestError("the manifest is not JSON");
  }
  return readManifest(value, manifestUrl);
}

/**
 * Checks a parsed manifest and turns it into what the page lists.
 * @param {unknown} manifest
 * @param {string} manifestUrl
 * @returns {Release}
 * @throws {ManifestError}
 */
function readManifest(manifest, manifestUrl) {
  if (!isRecord(manifest)) throw new ManifestError("the manifest is not a JSON object");
  const { version, notes, pub_date: pubDate, platforms, public_key: publicKeyText } = manifest;
  if (typeof version !== "string" || version.length > MAX_VERSION_CHARS || !SEMVER.test(version)) {
    throw new ManifestError("version is not a semantic version");
  }
  if (notes !== undefined && (typeof notes !== "string" || notes.length > MAX_NOTES_CHARS)) {
    throw new ManifestError("notes is not text of a sensible length");
  }
  const published = pubDate === undefined ? null : rfc3339Date(pubDate);
  if (published === null && pubDate !== undefined) throw new ManifestError("pub_date is not an RFC 3339 date and time");
  const publicKey = publicKeyText === undefined ? null : minisign(() => readPublicKey(publicKeyText), "public_key");

  const packages = [];
  const topLevel = manifest.url !== undefined || manifest.signature !== undefined;
  if (platforms === undefined && !topLevel) throw new ManifestError("platforms is missing");
  if (platforms !== undefined) {
    if (!isRecord(platforms)) throw new ManifestError("platforms is not an object");
    for (const [key, entry] of Object.entries(platforms)) {
      packages.push(readPackage(entry, key, `platforms.${key}`, manifestUrl, publicKey));
    }
  }
  if (topLevel) packages.push(readPackage(manifest, null, "the top-level package", manifestUrl, publicKey));
  if (packages.length === 0) throw new ManifestError("the manifest lists no package");
  return { version, notes: notes ?? null, published, publicKey, packages };
}

function readPackage(entry, key, where, manifestUrl, publicKey) {
  const platform = key === null ? { system: "any" } : platformOf(key, where);
  if (!isRecord(entry)) throw new ManifestError(`${where} is not an object`);
  const url = downloadUrl(entry.url, manifestUrl, where);
  const fileName = fileNameOf(url, where);
  const { size } = entry;
  if (size !== undefined && !(Number.isSafeInteger(size) && size >= 0)) {
    throw new ManifestError(`${where}: size is not a whole number of bytes`);
  }
  const signature = minisign(() => readSignature(entry.signature), `${where}: signature`);
  if (publicKey && signature.keyId !== publicKey.keyId) {
    throw new ManifestError(`${where}: the signature was made with another key than public_key`);
  }
  const kind = platform.kind ?? kindOfFile(fileName);
  return {
    key,
    system: key === null ? "Any system" : (SYSTEMS[platform.system] ?? platform.system),
    architecture: key === null ? null : (ARCHITECTURES[platform.architecture] ?? platform.architecture),
    kind: KINDS[kind] ?? kind,
    fileName,
    url: url.href,
    size: size ?? null,
    signature,
  };
}

function platformOf(key, where) {
  const match = PLATFORM_KEY.exec(key);
  if (!match) throw new ManifestError(`${where} is not named operating system-architecture`);
  return { system: match[1], architecture: match[2], kind: match[3] ?? null };
}

// Only web addresses, relative ones resolved against the manifest's own, and never with a user
// name or password in them: the page turns this into a link a visitor follows.
function downloadUrl(value, manifestUrl, where) {
  let url = null;
  try {
    url = typeof value === "string" && value !== "" ? new URL(value, manifestUrl) : null;
  } catch {
    // Not an address at all.
  }
  if (!url || !(url.protocol === "https:" || url.protocol === "http:") || url.username || url.password) {
    throw new ManifestError(`${where}: url is not a web address`);
  }
  return url;
}

function fileNameOf(url, where) {
  let name = "";
  try {
    name = decodeURIComponent(url.pathname.slice(url.pathname.lastIndexOf("/") + 1));
  } catch {
    // A malformed escape: no usable name.
  }
  if (name === "" || name.startsWith(".") || /[/\\\u0000-\u001f\u007f]/.test(name)) {
    throw new ManifestError(`${where}: url does not end in a file name`);
  }
  return name;
}

function kindOfFile(fileName) {
  const lower = fileName.toLowerCase();
  return ENDINGS.find(([ending]) => lower.endsWith(ending))?.[1] ?? "package";
}

/**
 * The one line that checks a downloaded package, run where the package and its `.minisig` file
 * were saved under their own names.
 * @param {Package} item
 * @param {import("./minisign.js").PublicKey} publicKey
 * @returns {string}
 */
function verifyCommand(item, publicKey) {
  return `minisign -Vm ${shellWord(item.fileName)} -P ${publicKey.line}`;
}

// A file name as one shell word that is never read as an option: plain names stay as they are,
// anything else is single-quoted with its own quotes escaped.
function shellWord(name) {
  const word = name.startsWith("-") ? `./${name}` : name;
  return /^[A-Za-z0-9._+/-]+$/.test(word) ? word : `'${word.replaceAll("'", "'\\''")}'`;
}

function minisign(read, where) {
  try {
    return read();
  } catch (error) {
    if (error instanceof MinisignError) throw new ManifestError(`${where}: ${error.message}`);
    throw error;
  }
}

/**
 * @param {unknown} text
 * @returns {Date|null} the moment an RFC 3339 date and time names, null when it is not one
 */
function rfc3339Date(text) {
  const match = typeof text === "string" ? RFC3339.exec(text) : null;
  if (!match) return null;
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number);
  const offsetHours = match[9] === undefined ? 0 : Number(match[9]);
  const offsetMinutes = match[10] === undefined ? 0 : Number(match[10]);
  const valid = month >= 1 && month <= 12 && day >= 1 && day <= daysIn(year, month) && hour <= 23 &&
    minute <= 59 && second <= 60 && offsetHours <= 23 && offsetMinutes <= 59;
  if (!valid) return null;
  const sign = match[8] === "-" ? -1 : 1;
  // A leap second names the last second of its minute; Date has no 60th.
  const moment = utcDate(year, month - 1, day);
  moment.setUTCHours(hour, minute, Math.min(second, 59));
  return new Date(moment.getTime() - sign * (offsetHours * 60 + offsetMinutes) * 60000);
}

// Date.UTC reads the years 0 to 99 as 1900 to 1999; setUTCFullYear takes them as they are.
function utcDate(year, monthIndex, day) {
  const date = new Date(0);
  date.setUTCFullYear(year, monthIndex, day);
  return date;
}

function daysIn(year, month) {
  return utcDate(year, month, 0).getUTCDate();
}

function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export { MANIFEST_PATH, MAX_MANIFEST_SIZE, ManifestError, parseManifest, readManifest, rfc3339Date, verifyCommand };
