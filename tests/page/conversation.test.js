import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { EDIT_ACCEPT_MS, EDIT_WINDOW_MS } from "../../public/modules/config.js";
import { theirSettingsWin } from "../../public/modules/main/chat-settings.js";
import { createConversation } from "../../public/modules/main/conversation.js";
import { quoteOf } from "../../public/modules/main/message-map.js";
import { MessageType, decode } from "../../public/modules/messages.js";
import { FakeTimers } from "./support/fake-webrtc.js";

const ID = (n) => n.toString(16).padStart(32, "0");

/** A conversation of an open chat with a recording interface and connection, on a hand-moved clock. */
function openConversation({ role = "creator", features = ["edit", "seen", "pad"], inView = true, callsAvailable = true } = {}) {
  const timers = new FakeTimers();
  const calls = [];
  const ui = new Proxy({}, {
    get: (_, name) => (...args) => {
      calls.push([name, ...args]);
      return name === "newestInView" ? inView : undefined;
    },
  });
  const sent = [];
  const connection = {
    role,
    verifiedByMe: false,
    verifiedByPeer: false,
    padding: false,
    incoming: { cancel() {} },
    send: async (bytes) => sent.push(decode(bytes)),
    confirmCode() {
      if (this.verifiedByMe) return false;
      this.verifiedByMe = true;
      return true;
    },
    peerConfirmed() {
      this.verifiedByPeer = true;
    },
    usePadding(on) {
      this.padding = on;
    },
  };
  const chat = { phase: "open", connection, call: null };
  const conversation = createConversation({
    link: chat,
    ui,
    flags: { callsAvailable },
    refreshStatus: () => calls.push(["updateStatus"]),
    refreshControls: () => calls.push(["updateControls"]),
    readReceipts: false,
    clock: { now: () => timers.now, setTimeout: (f, ms) => timers.setTimeout(f, ms), clearTimeout: (id) => timers.clearTimeout(id) },
    alert: () => calls.push(["alert"]),
  });
  conversation.receive({ type: MessageType.SETTINGS, disappearAfter: 0, version: 0, features });
  sent.length = 0;
  calls.length = 0;
  const uiCalls = (name) => calls.filter(([called]) => called === name).map(([, ...args]) => args);
  return { conversation, chat, timers, sent, calls, uiCalls, cb: conversation.callbacks };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

describe("conversation", () => {
  test("an own text can be edited until it is 15 minutes old; theirs is taken up to 16", async () => {
    const { conversation, timers, cb, uiCalls, sent } = openConversation();
    cb.onSend({ text: "first" });
    const id = [...conversation.messages.keys()][0];
    timers.advance(EDIT_WINDOW_MS - 1);
    assert.equal(conversation.canEdit(conversation.messages.get(id)), true);
    timers.advance(1);
    assert.equal(conversation.canEdit(conversation.messages.get(id)), false);
    cb.onEditLast();
    assert.deepEqual(uiCalls("startEdit"), []);

    for (const [age, taken] of [[EDIT_ACCEPT_MS, true], [EDIT_ACCEPT_MS + 1, false]]) {
      const theirs = ID(age);
      conversation.receive({ type: MessageType.TEXT, id: theirs, text: "original" });
      timers.advance(age);
      conversation.receive({ type: MessageType.EDIT, id: theirs, text: "changed" });
      assert.equal(conversation.messages.get(theirs).text, taken ? "changed" : "original", `age ${age}`);
    }
    await settle();
    assert.equal(sent.filter((m) => m.type === MessageType.EDIT).length, 0);
  });

  test("without the peer's edit feature nothing of ours is editable, yet their edits apply", () => {
    const { conversation, cb } = openConversation({ features: ["seen"] });
    cb.onSend({ text: "mine" });
    assert.equal(conversation.canEdit([...conversation.messages.values()][0]), false);
    conversation.receive({ type: MessageType.TEXT, id: ID(5), text: "theirs" });
    conversation.receive({ type: MessageType.EDIT, id: ID(5), text: "theirs, edited" });
    assert.equal(conversation.messages.get(ID(5)).text, "theirs, edited");
  });

  test("editing to the same or an empty text sends nothing and leaves edit mode", async () => {
    const { conversation, cb, sent, uiCalls } = openConversation();
    cb.onSend({ text: "hello" });
    await settle();
    for (const text of ["hello", ""]) {
      cb.onEditLast();
      cb.onSend({ text: text });
    }
    cb.onEditLast();
    cb.onSend({ text: "hello again" });
    await settle();
    const edits = sent.filter((m) => m.type === MessageType.EDIT);
    assert.equal(edits.length, 1);
    assert.equal(edits[0].text, "hello again");
    assert.equal(uiCalls("clearEdit").length, 3);
    assert.equal([...conversation.messages.values()][0].text, "hello again");
  });

  test("settings: the newer version wins, and on a tie the creator's", () => {
    const cases = [
      [{ version: 2 }, { version: 1 }, true, true],
      [{ version: 1 }, { version: 2 }, false, false],
      [{ version: 1 }, { version: 1 }, true, false],
      [{ version: 1 }, { version: 1 }, false, true],
      [{ version: 0 }, { version: 0 }, false, true],
    ];
    for (const [theirs, ours, isCreator, wins] of cases) {
      assert.equal(theirSettingsWin(theirs, ours, isCreator), wins, JSON.stringify({ theirs, ours, isCreator }));
    }
  });

  test("both sides change the duration at once: both end with the creator's value", () => {
    const creator = openConversation({ role: "creator" });
    const joiner = openConversation({ role: "joiner" });
    creator.cb.onDisappear(300);
    joiner.cb.onDisappear(30);
    creator.conversation.receive({ type: MessageType.SETTINGS, disappearAfter: 30, version: 1 });
    joiner.conversation.receive({ type: MessageType.SETTINGS, disappearAfter: 300, version: 1 });
    assert.equal(creator.conversation.settings.disappearAfter, 300);
    assert.equal(joiner.conversation.settings.disappearAfter, 300);
    assert.deepEqual(creator.uiCalls("addSystem"), [["You turned on disappearing messages. New messages vanish after 5 minutes."]]);
    assert.deepEqual(joiner.uiCalls("addSystem"), [
      ["You turned on disappearing messages. New messages vanish after 30 seconds."],
      ["They turned on disappearing messages. New messages vanish after 5 minutes."],
    ]);
  });

  test("each message keeps the expiry it was sent with; a deleted one stays as a placeholder", () => {
    const { conversation, cb, timers, uiCalls } = openConversation();
    cb.onDisappear(30);
    cb.onSend({ text: "short-lived" });
    const ownId = [...conversation.messages.keys()][0];
    cb.onDisappear(3600);
    conversation.receive({ type: MessageType.TEXT, id: ID(7), text: "theirs", expiresIn: 300 });
    cb.onDisappear(0);
    cb.onSend({ text: "kept" });
    timers.advance(30000);
    assert.equal(conversation.messages.has(ownId), false);
    assert.deepEqual(uiCalls("removeMessage"), [[ownId]]);
    timers.advance(270000 - 1);
    assert.equal(conversation.messages.has(ID(7)), true);
    timers.advance(1);
    assert.equal(conversation.messages.has(ID(7)), false);

    cb.onDisappear(30);
    cb.onSend({ text: "deleted before it vanished" });
    const deletedId = [...conversation.messages.keys()].at(-1);
    cb.onDelete(deletedId);
    timers.advance(3600000);
    assert.equal(conversation.messages.get(deletedId).deleted, true);
    assert.equal(conversation.messages.size, 2);
  });

  test("a text with an id already used, even by a placeholder, is ignored without a receipt", async () => {
    const { conversation, sent } = openConversation();
    conversation.receive({ type: MessageType.TEXT, id: ID(1), text: "one" });
    conversation.receive({ type: MessageType.DELETE, id: ID(1) });
    conversation.receive({ type: MessageType.TEXT, id: ID(1), text: "again" });
    await settle();
    assert.deepEqual(sent.filter((m) => m.type === MessageType.RECEIPT).map((m) => m.id), [ID(1)]);
    assert.equal(conversation.messages.get(ID(1)).deleted, true);
  });

  test("messages about the wrong side's messages are ignored", () => {
    const { conversation, cb, uiCalls } = openConversation();
    cb.onSend({ text: "mine" });
    const mine = [...conversation.messages.keys()][0];
    conversation.receive({ type: MessageType.TEXT, id: ID(2), text: "theirs" });
    conversation.receive({ type: MessageType.DELETE, id: mine });
    conversation.receive({ type: MessageType.EDIT, id: mine, text: "hijacked" });
    conversation.receive({ type: MessageType.RECEIPT, id: ID(2) });
    conversation.receive({ type: MessageType.REACTION, id: ID(99), emoji: "\u{1F44D}", on: true });
    assert.equal(conversation.messages.get(mine).text, "mine");
    assert.equal(conversation.messages.get(mine).deleted, false);
    assert.deepEqual(uiCalls("markDelivered"), []);
    assert.deepEqual(uiCalls("setReactions"), []);
  });

  test("reactions: toggling twice removes; both people give one chip named You and them", () => {
    const { conversation, cb, uiCalls } = openConversation();
    conversation.receive({ type: MessageType.TEXT, id: ID(3), text: "react to me" });
    const thumbs = "\u{1F44D}";
    const heart = "\u2764\uFE0F";
    cb.onReact(ID(3), thumbs);
    cb.onReact(ID(3), thumbs);
    cb.onReact(ID(3), heart);
    cb.onReact(ID(3), thumbs);
    conversation.receive({ type: MessageType.REACTION, id: ID(3), emoji: thumbs, on: true });
    conversation.receive({ type: MessageType.REACTION, id: ID(3), emoji: thumbs, on: true });
    const chips = uiCalls("setReactions");
    assert.deepEqual(chips[1], [ID(3), []]);
    // The thumb keeps its first place even after it was emptied once.
    assert.deepEqual(chips.at(-1), [ID(3), [
      { emoji: thumbs, count: 2, mine: true, names: "You and them" },
      { emoji: heart, count: 1, mine: true, names: "You" },
    ]]);
  });

  test("quotes: labels, kinds, 120-unit snippets and unavailable originals", () => {
    const long = "x".repeat(119) + "\u{1F600}";
    const cases = [
      [undefined, { label: "", snippet: "Original message isn\u2019t available" }],
      [{ deleted: true, from: "me", kind: "text", text: "gone" }, { label: "", snippet: "Original message isn\u2019t available" }],
      [{ from: "me", kind: "text", text: long }, { label: "You", snippet: long.slice(0, 120) }],
      [{ from: "them", kind: "audio", text: "" }, { label: "Them", snippet: "Voice message" }],
      [{ from: "them", kind: "image", text: "" }, { label: "Them", snippet: "Photo" }],
      [{ from: "them", kind: "image", text: "beach" }, { label: "Them", snippet: "Photo: beach" }],
      [{ from: "me", kind: "file", text: "", name: "report.pdf" }, { label: "You", snippet: "File: report.pdf" }],
    ];
    for (const [record, expected] of cases) assert.deepEqual(quoteOf("q", record), { id: "q", ...expected });
    assert.equal(quoteOf("q", { from: "me", kind: "text", text: long }).snippet.length, 120);
  });

  test("a reply's quote follows edits and is called off when its message goes", () => {
    const { conversation, cb, uiCalls } = openConversation();
    conversation.receive({ type: MessageType.TEXT, id: ID(4), text: "question" });
    cb.onReply(ID(4));
    conversation.receive({ type: MessageType.EDIT, id: ID(4), text: "better question" });
    assert.deepEqual(uiCalls("setReply").at(-1), [{ id: ID(4), label: "Them", snippet: "better question" }]);
    conversation.receive({ type: MessageType.DELETE, id: ID(4) });
    assert.deepEqual(uiCalls("updateQuotes").at(-1), [{ id: ID(4), label: "", snippet: "Original message isn\u2019t available" }]);
    assert.equal(uiCalls("clearReply").length, 1);
  });

  test("seen is sent once for the newest of theirs, only when it is in view; receipts off fall back", async () => {
    const { conversation, timers, sent, cb, uiCalls } = openConversation();
    cb.onReadReceipts(true);
    conversation.receive({ type: MessageType.PREFS, readReceipts: true });
    conversation.receive({ type: MessageType.TEXT, id: ID(8), text: "one" });
    conversation.receive({ type: MessageType.TEXT, id: ID(9), text: "two" });
    timers.advance(400);
    cb.onForeground();
    timers.advance(400);
    await settle();
    assert.deepEqual(sent.filter((m) => m.type === MessageType.SEEN).map((m) => m.id), [ID(9)]);
    const fallbacksBefore = uiCalls("clearSeen").length;
    conversation.receive({ type: MessageType.PREFS, readReceipts: false });
    assert.equal(uiCalls("clearSeen").length, fallbacksBefore + 1);

    const away = openConversation({ inView: false });
    away.cb.onReadReceipts(true);
    away.conversation.receive({ type: MessageType.PREFS, readReceipts: true });
    away.conversation.receive({ type: MessageType.TEXT, id: ID(1), text: "unseen" });
    away.timers.advance(1000);
    await settle();
    assert.equal(away.sent.filter((m) => m.type === MessageType.SEEN).length, 0);
  });

  test("typing is announced again after a pause of more than 3 s, and their indicator lapses after 6 s", async () => {
    const { conversation, cb, timers, sent, uiCalls } = openConversation();
    cb.onTyping(true);
    timers.advance(3000);
    cb.onTyping(true);
    timers.advance(1);
    cb.onTyping(true);
    cb.onTyping(false);
    cb.onTyping(false);
    await settle();
    assert.deepEqual(sent.filter((m) => m.type === MessageType.TYPING).map((m) => m.typing), [true, true, false]);

    conversation.receive({ type: MessageType.TYPING, typing: true });
    timers.advance(5999);
    assert.deepEqual(uiCalls("showTyping"), [[true]]);
    timers.advance(1);
    assert.deepEqual(uiCalls("showTyping"), [[true], [false]]);
  });

  test("verification: codes match sends VERIFIED once; they don't match says goodbye", async () => {
    const { chat, cb, sent } = openConversation();
    let goodbye = null;
    chat.connection.sayGoodbye = (reason) => (goodbye = reason);
    cb.onVerify(true);
    cb.onVerify(true);
    await settle();
    assert.equal(sent.filter((m) => m.type === MessageType.VERIFIED).length, 1);
    assert.equal(chat.connection.verifiedByMe, true);
    cb.onVerify(false);
    assert.equal(goodbye, "mismatch");
  });
});
