import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";

import { connectSignaling } from "../../public/modules/signaling.js";
import { FakeWebSocket } from "./support/fake-webrtc.js";

globalThis.WebSocket = FakeWebSocket;

function open(url = "ws://server.test/ws") {
  const events = { messages: [], closes: 0 };
  const client = connectSignaling({
    url,
    onMessage: (message) => events.messages.push(message),
    onClose: () => (events.closes += 1),
  });
  return { client, events, socket: FakeWebSocket.made.at(-1) };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

describe("signaling client", () => {
  beforeEach(() => {
    FakeWebSocket.made.length = 0;
  });

  test("opens the socket at once on the server's signaling address", () => {
    globalThis.__KORVEL_SERVER__ = "https://Chat.Example:443/path";
    try {
      connectSignaling({ onMessage() {}, onClose() {} });
      assert.equal(FakeWebSocket.made[0].url, "wss://chat.example/ws");
    } finally {
      delete globalThis.__KORVEL_SERVER__;
    }
  });

  test("an address the platform refuses is reported as a close, after the caller has the client", async () => {
    const Original = globalThis.WebSocket;
    globalThis.WebSocket = class {
      constructor() {
        throw new DOMException("The URL is invalid", "SyntaxError");
      }
    };
    try {
      const events = { closes: 0 };
      const client = connectSignaling({ url: "ws://[::1", onMessage() {}, onClose: () => (events.closes += 1) });
      assert.equal(events.closes, 0, "not during the call");
      client.send({ type: "create", relay: false });
      await settle();
      assert.equal(events.closes, 1);

      const closedByCaller = connectSignaling({ url: "nope", onMessage() {}, onClose: () => (events.closes += 1) });
      closedByCaller.close();
      await settle();
      assert.equal(events.closes, 1, "a client the caller closed reports nothing");
    } finally {
      globalThis.WebSocket = Original;
    }
  });

  test("messages given before the socket opens go out in order once it does", () => {
    const { client, socket } = open();
    client.send({ type: "create", relay: false });
    client.send({ type: "signal", signal: { candidate: { candidate: "a" } } });
    client.send({ type: "signal", signal: { candidate: { candidate: "b" } } });
    assert.deepEqual(socket.sent, []);
    socket.serverOpen();
    assert.deepEqual(socket.sent.map((text) => JSON.parse(text)), [
      { type: "create", relay: false },
      { type: "signal", signal: { candidate: { candidate: "a" } } },
      { type: "signal", signal: { candidate: { candidate: "b" } } },
    ]);
  });

  test("a message whose turn comes on a closed socket is dropped", () => {
    const { client, socket, events } = open();
    client.send({ type: "create" });
    socket.serverClose();
    socket.onopen?.();  // a late open event must not send on a dead socket
    client.send({ type: "join" });
    assert.deepEqual(socket.sent, []);
    assert.equal(events.closes, 1);
  });

  test("only text that parses as a JSON object is delivered", () => {
    const { socket, events } = open();
    socket.serverOpen();
    for (const data of ["not json", "42", "null", "true", '"text"', new ArrayBuffer(4), '{"type":"created"}', "[1]"]) {
      socket.serverSend(data);
    }
    assert.deepEqual(events.messages, [{ type: "created" }, [1]]);
  });

  test("a close the client asked for is never reported; an unasked one is", async () => {
    const asked = open();
    asked.socket.serverOpen();
    asked.client.close();
    await settle();
    assert.equal(asked.events.closes, 0);
    asked.socket.serverSend('{"type":"late"}');
    assert.deepEqual(asked.events.messages, []);

    const never = open();
    never.socket.serverClose();  // it never opened
    assert.equal(never.events.closes, 1);
  });
});
