// The callback record the controller hands to the interface once at start. Every callback is
// required: a missing one would only show up when the person first presses its button.

const CALLBACK_NAMES = Object.freeze([
  "onSend",
  "onTyping",
  "onJoin",
  "onEnd",
  "onVerify",
  "onCancelFile",
  "onNewRoom",
  "onNewChat",
  "onReply",
  "onCancelReply",
  "onReact",
  "onDelete",
  "onDisappear",
  "onRecord",
  "onCall",
  "onStartEdit",
  "onEditLast",
  "onCancelEdit",
  "onReadReceipts",
  "onForeground",
  "onPasteInvite",
]);

let handlers = null;

/**
 * Keeps the callbacks; throws a TypeError naming every one that is not a function.
 * @param {Record<string, Function>} callbacks
 */
function setHandlers(callbacks) {
  const missing = CALLBACK_NAMES.filter((name) => typeof callbacks?.[name] !== "function");
  if (missing.length > 0) throw new TypeError(`Interface callbacks missing: ${missing.join(", ")}`);
  handlers = Object.freeze(Object.fromEntries(CALLBACK_NAMES.map((name) => [name, callbacks[name]])));
}

/**
 * Raises one of the controller's callbacks.
 * @param {string} name
 * @param {...unknown} args
 * @returns {unknown} what the callback returned; undefined before `setHandlers`
 */
function raise(name, ...args) {
  return handlers ? handlers[name](...args) : undefined;
}

export { CALLBACK_NAMES, setHandlers, raise };
