// Page storage that may be switched off: a failed read counts as nothing stored, a failed write
// is ignored (and reported as false so a caller can choose another way).

function area(name) {
  try {
    return globalThis[name] ?? null;
  } catch {
    return null;  // some browsers throw on the mere access when storage is blocked
  }
}

function makeStore(name) {
  return {
    /** @returns {string|null} */
    get(key) {
      try {
        return area(name)?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    /** @returns {boolean} whether it was stored */
    set(key, value) {
      try {
        const storage = area(name);
        if (!storage) return false;
        storage.setItem(key, value);
        return true;
      } catch {
        return false;
      }
    },
    remove(key) {
      try {
        area(name)?.removeItem(key);
      } catch {
        // Nothing to undo: the value stays unreadable either way.
      }
    },
  };
}

const localStore = makeStore("localStorage");
const sessionStore = makeStore("sessionStorage");

export { localStore, sessionStore };
