// Every object URL the page makes goes through this registry, so that file data can be let go
// of as soon as nothing shows it, and all of it at once when the chat ends.

/** @type {Map<string, Blob>} */
const urls = new Map();

/**
 * Makes a local address for file data and records it.
 * @param {Blob} blob
 * @returns {string}
 */
function objectUrl(blob) {
  const url = URL.createObjectURL(blob);
  urls.set(url, blob);
  return url;
}

/**
 * The file data behind a URL this page made, if it is still alive.
 * @param {string} url
 * @returns {Blob|undefined}
 */
function blobFor(url) {
  return urls.get(url);
}

/**
 * Revokes one URL and forgets it.
 * @param {string} url
 */
function revoke(url) {
  URL.revokeObjectURL(url);
  urls.delete(url);
}

/**
 * Revokes every URL of a list (a message row's) and empties the list.
 * @param {string[]} list
 */
function revokeEach(list) {
  for (const url of list.splice(0)) revoke(url);
}

/** Revokes every URL the page has made; used when the conversation is cleared. */
function revokeAll() {
  for (const url of [...urls.keys()]) revoke(url);
}

/** @returns {number} how many URLs are alive */
function liveUrlCount() {
  return urls.size;
}

export { objectUrl, blobFor, revoke, revokeEach, revokeAll, liveUrlCount };
