// The download page's entry: the shared header, then the release manifest from the server,
// listed as installers with their signatures and the command that checks each one, or a plain
// message when there is no manifest or it can't be read.
//
// `#release` carries `data-state`: `loading`, then `ready`, `missing` or `unreadable`.

import { serverOrigin } from "../modules/platform.js";
import { el } from "../modules/dom.js";
import { formatBytes } from "../modules/ui/bytes.js";
import { MANIFEST_PATH, MAX_MANIFEST_SIZE, ManifestError, parseManifest, verifyCommand } from "./release.js";
import { initSite } from "./site.js";

const FETCH_TIMEOUT_MS = 15000;
const DATE_FORMAT = new Intl.DateTimeFormat("en", { dateStyle: "long", timeZone: "UTC" });

const PROBLEMS = Object.freeze({
  missing: {
    title: "No downloads yet",
    text: "This server hasn’t published the desktop program. You can still chat in any current browser.",
  },
  unreadable: {
    title: "The list of downloads couldn’t be read",
    text: "The release information on this server is damaged or out of reach. Try again later, or chat in your browser meanwhile.",
  },
});

/** A manifest that is missing (`missing`) or can't be used (`unreadable`), and why. */
class LoadError extends Error {
  constructor(kind, detail) {
    super(detail);
    this.kind = kind;
  }
}

initSite();
showRelease();

async function showRelease() {
  const url = new URL(MANIFEST_PATH, serverOrigin()).href;
  let text;
  try {
    text = await fetchManifest(url);
  } catch (error) {
    if (error instanceof LoadError) renderProblem(error.kind, error.message);
    else renderProblem("unreadable", "The server could not be reached.");
    return;
  }
  let release;
  try {
    release = parseManifest(text, url);
  } catch (error) {
    if (!(error instanceof ManifestError)) throw error;
    renderProblem("unreadable", `The manifest is invalid: ${error.message}.`);
    return;
  }
  renderRelease(release);
}

/** @returns {Promise<string>} the manifest's text */
async function fetchManifest(url) {
  const response = await fetch(url, {
    cache: "no-cache",
    credentials: "omit",
    signal: AbortSignal.timeout(FETCH_TIMEOUT_MS),
  });
  if (response.status === 404 || response.status === 410) throw new LoadError("missing", "");
  if (!response.ok) throw new LoadError("unreadable", `The server answered ${response.status}.`);
  if (Number(response.headers.get("content-length")) > MAX_MANIFEST_SIZE) {
    throw new LoadError("unreadable", "The manifest is too long.");
  }
  return response.text();
}

function byId(id) {
  return document.getElementById(id);
}

function finish(state) {
  const section = byId("release");
  section.dataset.state = state;
  section.setAttribute("aria-busy", "false");
}

function renderProblem(kind, detail) {
  const { title, text } = PROBLEMS[kind];
  const status = byId("releaseStatus");
  status.className = "problem-title";
  status.textContent = title;
  byId("problemText").textContent = text;
  byId("problemDetail").textContent = detail;
  byId("problemDetail").hidden = detail === "";
  byId("releaseProblem").hidden = false;
  finish(kind);
}

/** @param {import("./release.js").Release} release */
function renderRelease(release) {
  const status = byId("releaseStatus");
  status.className = "release-meta";
  status.replaceChildren(el("span", { className: "release-version" }, [`Korvel ${release.version}`]));
  if (release.published) {
    status.append(el("span", { className: "release-date" }, [
      "Released ",
      el("time", { dateTime: release.published.toISOString() }, [DATE_FORMAT.format(release.published)]),
    ]));
  }
  if (release.notes) {
    byId("releaseNotesText").textContent = release.notes;
    byId("releaseNotes").hidden = false;
  }
  byId("packageList").replaceChildren(...release.packages.map((item) => packageItem(item, release.publicKey)));
  byId("releaseBody").hidden = false;
  renderPublicKey(release.publicKey);
  byId("checkSection").hidden = false;
  finish("ready");
}

/**
 * @param {import("./release.js").Package} item
 * @param {import("./minisign.js").PublicKey|null} publicKey
 */
function packageItem(item, publicKey) {
  const title = item.architecture ? `${item.system} · ${item.architecture}` : item.system;
  const facts = el("p", { className: "package-facts" }, [
    el("span", { className: "package-kind" }, [item.kind]),
    item.size === null ? null : el("span", { className: "package-size" }, [formatBytes(item.size)]),
  ]);
  const actions = el("p", { className: "package-actions" }, [
    el("a", { className: "primary-button", href: item.url, ariaLabel: `Download ${item.fileName}` }, ["Download"]),
    el("a", {
      className: "secondary-button",
      href: textUrl(item.signature.text),
      download: `${item.fileName}.minisig`,
      ariaLabel: `Signature of ${item.fileName}`,
    }, ["Signature"]),
  ]);
  return el("li", { className: "package", dataset: { platform: item.key ?? "" } }, [
    el("h4", { className: "package-title" }, [title]),
    facts,
    el("p", { className: "package-file" }, [el("code", {}, [item.fileName])]),
    actions,
    publicKey ? el("div", { className: "package-check" }, [
      el("p", { className: "check-label" }, ["Check it:"]),
      el("pre", { className: "command" }, [el("code", {}, [verifyCommand(item, publicKey)])]),
    ]) : null,
    el("details", { className: "signature-details" }, [
      el("summary", {}, ["Show the signature"]),
      el("pre", { className: "signature-text" }, [item.signature.text]),
    ]),
  ]);
}

/** @param {import("./minisign.js").PublicKey|null} publicKey */
function renderPublicKey(publicKey) {
  byId("noKeyNote").hidden = publicKey !== null;
  byId("publicKeyBox").hidden = publicKey === null;
  if (!publicKey) return;
  byId("publicKeyId").textContent = publicKey.keyId;
  byId("publicKeyLine").textContent = publicKey.line;
  byId("publicKeyLink").href = textUrl(publicKey.text);
}

// Signatures and the key are saved from the page itself: they come with the manifest, and the
// server need not publish them as files of their own.
function textUrl(text) {
  return URL.createObjectURL(new Blob([text], { type: "text/plain" }));
}
