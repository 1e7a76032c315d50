import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { MAX_TEXT_LENGTH } from "../../public/modules/config.js";
import { MAX_PEER_ROWS, MAX_PEER_TEXT, PeerBudget } from "../../public/modules/main/peer-budget.js";
import { MessageType, ProtocolError, REACTIONS } from "../../public/modules/messages.js";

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
