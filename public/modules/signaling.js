// The signaling client: one WebSocket to the server's "/ws", JSON objects both ways. It carries
// create, join and signal messages until the chat is open; after that the chat needs it no more.

import { noop } from "./callbacks.js";
import { serverOrigin, socketUrl } from "./platform.js";

/**
 * Opens the signaling socket at once.
 * @param {object} options
 * @param {(message: object) => void} options.onMessage every text message that parses as a JSON object
 * @param {() => void} options.onClose a close the client did not ask for (also: it never opened)
 * @param {string} [options.url] where to connect; the server origin's signaling address by default
 * @returns {{send: (message: object) => void, close: () => void}}
 */
function connectSignaling({ onMessage, onClose, url = socketUrl(serverOrigin()) }) {
  let handlers = { onMessage, onClose };
  const waiting = [];
  let socket;
  try {
    socket = new WebSocket(url);
  } catch {
    // An address the platform refuses is a server that can't be reached. The caller learns it the
    // way it learns of any lost socket, after it has taken the client in hand.
    queueMicrotask(() => handlers.onClose());
    return { send: noop, close: () => (handlers = { onMessage: noop, onClose: noop }) };
  }

  socket.onopen = () => {
    for (const text of waiting.splice(0)) sendNow(text);
  };
  socket.onmessage = (event) => {
    // Binary messages never parse; neither do texts that are not JSON objects.
    if (typeof event.data !== "string") return;
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    if (typeof message === "object" && message !== null) handlers.onMessage(message);
  };
  // Errors are not reported on their own: the close that follows them is.
  socket.onerror = noop;
  socket.onclose = () => handlers.onClose();

  function sendNow(text) {
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
  }

  return {
    send(message) {
      const text = JSON.stringify(message);
      if (socket.readyState === WebSocket.CONNECTING) waiting.push(text);
      else sendNow(text);
    },
    close() {
      handlers = { onMessage: noop, onClose: noop };
      waiting.length = 0;
      socket.close();
    },
  };
}

export { connectSignaling };
