// The two privacy preferences the settings dialog keeps in local storage as "1" or "0". A value
// chosen during this page's life wins over storage, so a choice stays in force until the page
// closes even when storage refuses to keep it.

const READ_RECEIPTS = "readReceipts";
const AUTO_LOAD_MEDIA = "autoLoadMedia";

/** @type {Map<string, boolean>} */
const chosen = new Map();

function defaultStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null; // reading localStorage itself throws where storage is switched off
  }
}

/**
 * @param {string} key
 * @param {Storage|null} [storage]
 * @returns {boolean} true only for a stored "1"; off when missing or unreadable
 */
function readFlag(key, storage = defaultStorage()) {
  if (chosen.has(key)) return chosen.get(key);
  try {
    return storage?.getItem(key) === "1";
  } catch {
    return false;
  }
}

/**
 * @param {string} key
 * @param {boolean} on
 * @param {Storage|null} [storage]
 */
function writeFlag(key, on, storage = defaultStorage()) {
  chosen.set(key, on);
  try {
    storage?.setItem(key, on ? "1" : "0");
  } catch {
    // Storage is off or full: the choice still holds for this page.
  }
}

/** Forgets the choices made during this page's life (tests start each case afresh). */
function forgetChoices() {
  chosen.clear();
}

/** @returns {boolean} whether read receipts are switched on */
const readReceiptsPreference = (storage) => readFlag(READ_RECEIPTS, storage);
/** @returns {boolean} whether the other person's images and voice messages load by themselves */
const autoLoadMediaPreference = (storage) => readFlag(AUTO_LOAD_MEDIA, storage);
const setReadReceiptsPreference = (on, storage) => writeFlag(READ_RECEIPTS, on, storage);
const setAutoLoadMediaPreference = (on, storage) => writeFlag(AUTO_LOAD_MEDIA, on, storage);

export {
  READ_RECEIPTS,
  AUTO_LOAD_MEDIA,
  readReceiptsPreference,
  autoLoadMediaPreference,
  setReadReceiptsPreference,
  setAutoLoadMediaPreference,
  forgetChoices,
};
