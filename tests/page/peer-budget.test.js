import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { MAX_TEXT_LENGTH } from "../../public/modules/config.js";
import { createConversation } from "../../public/modules/main/conversation.js";
import { MAX_PEER_ROWS, MAX_PEER_TEXT, PeerBudget } from "../../public/modules/main/peer-budget.js";
import { MessageType, ProtocolError, REACTIONS, decode } from "../../public/modules/messages.js";
import { IncomingTransfers } from "../../public/modules/transfer.js";
import { FakeTimers } from "./support/fake-webrtc.js";

const ID = (n) => n.toString(16).padStart(32, "0");
const text = (n, length = 5) => ({ type: MessageType.TEXT, id: ID(n), text: "x".repeat(length) });
const offer = (n, caption = "") => ({ type: MessageType.FILE_OFFER, id: ID(n), name: "a.txt", size: 0, mime: "", kind: "file", caption });

/** Feeds `count` messages made by `make`; returns how many went in before a refusal, and its text. */
function flood(budget, count, make) {
  for (let n = 0; n < count; n++) {
    try {
      budget.take(make(n));
    } catch (error) {
      assert.ok(error instanceof ProtocolError);
      return { taken: n, refused: error.message };
    }
  }
  return { taken: count, refused: null };
}

describe("what one chat takes from the other side", () => {
  const cases = [
    ["texts up to the row limit", MAX_PEER_ROWS, (n) => text(n), { taken: MAX_PEER_ROWS, refused: null }],
    ["one text more", MAX_PEER_ROWS + 1, (n) => text(n), { taken: MAX_PEER_ROWS, refused: "Too many messages" }],
    ["empty files count as rows", MAX_PEER_ROWS + 1, (n) => offer(n), { taken: MAX_PEER_ROWS, refused: "Too many messages" }],
    ["settings changes and call signals count as rows", MAX_PEER_ROWS + 1,
      (n) => (n % 2 ? { type: MessageType.SETTINGS, disappearAfter: 30 * (n % 4), version: n, features: [] } : { type: MessageType.CALL, action: "invite", video: false }),
      { taken: MAX_PEER_ROWS, refused: "Too many messages" }],
    ["the longest texts up to the text limit", MAX_PEER_TEXT / MAX_TEXT_LENGTH, (n) => text(n, MAX_TEXT_LENGTH),
      { taken: MAX_PEER_TEXT / MAX_TEXT_LENGTH, refused: null }],
    ["captions count as text", MAX_PEER_ROWS, (n) => offer(n, "c".repeat(MAX_TEXT_LENGTH)),
      { taken: Math.floor(MAX_PEER_TEXT / (MAX_TEXT_LENGTH + 5)), refused: "Too much text" }],
    ["edits count as text, not as rows", MAX_PEER_ROWS * 10, () => ({ type: MessageType.EDIT, id: ID(1), text: "e".repeat(MAX_TEXT_LENGTH) }),
      { taken: MAX_PEER_TEXT / MAX_TEXT_LENGTH, refused: "Too much text" }],
    ["receipts, typing, reactions and chunks cost nothing", 200000,
      (n) => [{ type: MessageType.RECEIPT, id: ID(n) }, { type: MessageType.TYPING, typing: true }, { type: MessageType.REACTION, id: ID(1), emoji: REACTIONS[n % 6], on: true }, { type: MessageType.FILE_CHUNK, id: ID(n), index: 0, data: new Uint8Array(1) }][n % 4],
      { taken: 200000, refused: null }],
  ];
  for (const [name, count, make, expected] of cases) {
    test(name, () => {
      assert.deepEqual(flood(new PeerBudget(), count, make), expected);
    });
  }

  test("a new chat starts from nothing", () => {
    const budget = new PeerBudget({ maxRows: 2, maxText: 12 });
    budget.take(text(1));
    budget.take(text(2));
    assert.throws(() => budget.take(text(3)), { message: "Too many messages" });
    budget.clear();
    budget.take(text(4, 12));
    assert.throws(() => budget.take({ type: MessageType.EDIT, id: ID(4), text: "y" }), { message: "Too much text" });
  });
});

describe("a conversation flooded by the other side", () => {
  function flooded() {
    const timers = new FakeTimers();
    const counts = new Map();
    const ui = new Proxy({}, {
      get: (_, name) => (...args) => {
        counts.set(name, (counts.get(name) ?? 0) + 1);
        return name === "objectUrl" ? `blob:test/${args.length}` : undefined;
      },
    });
    const sent = [];
    const chat = {
      phase: "open",
      call: null,
      connection: { role: "joiner", incoming: new IncomingTransfers(), usePadding() {}, send: async (bytes) => sent.push(decode(bytes)) },
    };
    const made = createConversation({
      link: chat,
      ui,
      flags: { callsAvailable: true },
      refreshStatus() {},
      refreshControls() {},
      readReceipts: false,
      clock: { now: () => timers.now, setTimeout: (f, ms) => timers.setTimeout(f, ms), clearTimeout: (id) => timers.clearTimeout(id) },
      alert() {},
    });
    return { conversation: made, counts, chat };
  }

  test("empty files with long captions end it before it holds more than the limits allow", () => {
    const { conversation, counts } = flooded();
    let refusal = null;
    let n = 0;
    for (; n < 100000 && !refusal; n++) {
      try {
        conversation.receive(offer(n, "c".repeat(MAX_TEXT_LENGTH)));
      } catch (error) {
        refusal = error;
      }
    }
    assert.ok(refusal instanceof ProtocolError, "the connection ends the chat as tampered for it");
    assert.ok(conversation.messages.size <= MAX_PEER_ROWS);
    assert.ok(counts.get("addFile") * MAX_TEXT_LENGTH <= MAX_PEER_TEXT, `${counts.get("addFile")} cards`);
    assert.ok(n < 100000);
  });

  test("reactions from them keep at most one entry per emoji on a message", () => {
    const { conversation } = flooded();
    conversation.receive(text(1));
    for (let n = 0; n < 60000; n++) {
      conversation.receive({ type: MessageType.REACTION, id: ID(1), emoji: REACTIONS[n % REACTIONS.length], on: n % 7 !== 0 });
    }
    assert.equal(conversation.messages.get(ID(1)).reactions.size, REACTIONS.length);
  });
});
