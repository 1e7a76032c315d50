import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { CHUNK_SIZE, MAX_TEXT_LENGTH } from "../../public/modules/config.js";
import { shortName } from "../../public/modules/main/file-messages.js";
import { createConversation } from "../../public/modules/main/conversation.js";
import { MAX_PEER_ROWS, MAX_PEER_TEXT } from "../../public/modules/main/peer-budget.js";
import { MessageType, ProtocolError, REACTIONS, decode } from "../../public/modules/messages.js";
import { IncomingTransfers } from "../../public/modules/transfer.js";
import { FakeTimers } from "./support/fake-webrtc.js";

const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((resolve) => setImmediate(resolve));
};

/**
 * One side of an open chat whose sends decode into `sent` and, once linked, reach the other side
 * in order: in the same turn, or with `delay` a turn later, as over a real channel, where the
 * sender goes on before the other side has answered. `answer` is the person's answer to a question.
 */
function side({ role, limits, cleanImage, open = true, delay = false, answer = true }) {
  const timers = new FakeTimers();
  const calls = [];
  let urls = 0;
  const ui = new Proxy({}, {
    get: (_, name) => {
      if (name === "objectUrl") return (blob) => {
        calls.push(["objectUrl", blob]);
        urls += 1;
        return `blob:test/${role}/${urls}`;
      };
      if (name === "formatBytes") return (bytes) => `${Math.round(bytes / 1048576)} MB`;
      if (name === "choose") return (question) => {
        calls.push(["choose", question]);
        return me.answering ?? Promise.resolve({ confirmed: answer, remember: false });
      };
      return (...args) => {
        calls.push([name, ...args]);
        return name === "newestInView" ? true : undefined;
      };
    },
  });
  const sent = [];
  const chat = { phase: open ? "open" : "connecting", call: null, connection: null };
  const me = { sent, calls, chat, timers, peer: null, thrown: [] };
  const deliver = (message) => {
    try {
      me.peer?.conversation.receive(message);
    } catch (error) {
      me.peer?.thrown.push(error);  // the connection would end the chat for it
    }
  };
  chat.connection = {
    role,
    incoming: new IncomingTransfers(limits),
    usePadding() {},
    // The connection's queue: each message is handed over before the next one goes. Its bytes
    // are read at their turn and, as sealing does, copied: a file's chunks share one buffer.
    send: async (bytes) => {
      await Promise.resolve();
      const message = decode(bytes.slice());
      sent.push(message);
      if (delay) setImmediate(() => deliver(message));
      else me.peer?.conversation.receive(message);
    },
  };
  me.conversation = createConversation({
    link: chat,
    ui,
    flags: { callsAvailable: true },
    refreshStatus() {},
    refreshControls() {},
    readReceipts: false,
    clock: { now: () => timers.now, setTimeout: (f, ms) => timers.setTimeout(f, ms), clearTimeout: (id) => timers.clearTimeout(id) },
    alert() {},
    cleanImage,
  });
  me.cb = me.conversation.callbacks;
  me.uiCalls = (name) => calls.filter(([called]) => called === name).map(([, ...args]) => args);
  me.types = () => sent.map((message) => message.type);
  return me;
}

function pair(options = {}) {
  const a = side({ role: "creator", ...options.creator, ...options });
  const b = side({ role: "joiner", ...options.joiner, ...options });
  a.peer = b;
  b.peer = a;
  return { a, b };
}

const file = (size, name = "notes.txt", type = "text/plain") => new File([new Uint8Array(size).fill(7)], name, { type });

describe("attachments", () => {
  describe("what Send makes of a text and files", () => {
    const cases = [
      ["one file and a text: one file message, the text its caption", { files: 1, text: "look", reply: false }, [[MessageType.FILE_OFFER, "look"]]],
      ["the same with a reply: a text reply, then the file without caption", { files: 1, text: "look", reply: true }, [[MessageType.TEXT, "look"], [MessageType.FILE_OFFER, ""]]],
      ["two files and a text: the text, then both files without captions", { files: 2, text: "both", reply: false }, [[MessageType.TEXT, "both"], [MessageType.FILE_OFFER, ""], [MessageType.FILE_OFFER, ""]]],
      ["two files alone go in the order given", { files: 2, text: "", reply: false }, [[MessageType.FILE_OFFER, ""], [MessageType.FILE_OFFER, ""]]],
    ];
    for (const [name, { files, text, reply }, expected] of cases) {
      test(name, async () => {
        const { a } = pair();
        if (reply) {
          a.conversation.receive({ type: MessageType.TEXT, id: "f".repeat(32), text: "question" });
          a.cb.onReply("f".repeat(32));
          await settle();
          a.sent.length = 0;
        }
        const given = Array.from({ length: files }, (_, i) => file(10, `file${i}.txt`));
        a.cb.onSend({ text, files: given });
        await settle();
        const shown = a.sent
          .filter((m) => m.type === MessageType.TEXT || m.type === MessageType.FILE_OFFER)
          .map((m) => [m.type, m.type === MessageType.TEXT ? m.text : m.caption]);
        assert.deepEqual(shown, expected);
        if (reply) assert.equal(a.sent.find((m) => m.type === MessageType.TEXT).replyTo, "f".repeat(32));
        const names = a.sent.filter((m) => m.type === MessageType.FILE_OFFER).map((m) => m.name);
        assert.deepEqual(names, given.map((f) => f.name));
      });
    }
  });

  describe("chunks and completion", () => {
    for (const [size, chunks] of [[0, []], [CHUNK_SIZE, [CHUNK_SIZE]], [CHUNK_SIZE + 1, [CHUNK_SIZE, 1]]]) {
      test(`a ${size}-byte file goes as ${chunks.length} chunk(s), arrives whole and is acknowledged`, async () => {
        const { a, b } = pair();
        a.cb.onSend({ files: [file(size)] });
        await settle();
        const offer = a.sent.find((m) => m.type === MessageType.FILE_OFFER);
        assert.equal(offer.size, size);
        assert.equal(offer.mime, "");
        assert.equal(offer.kind, "file");
        assert.ok(!offer.expiresIn);
        assert.deepEqual(a.sent.filter((m) => m.type === MessageType.FILE_CHUNK).map((m) => m.data.length), chunks);
        assert.deepEqual(a.uiCalls("setFileState"), [[offer.id, "sent"]]);
        assert.equal(a.conversation.messages.get(offer.id).transfer, undefined);

        const [[id, completion]] = b.uiCalls("completeFile");
        assert.equal(id, offer.id);
        assert.equal(completion.size, size);
        const blob = b.calls.find(([name]) => name === "objectUrl")[1];
        assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), new Uint8Array(size).fill(7));
        assert.deepEqual(b.sent.filter((m) => m.type === MessageType.RECEIPT).map((m) => m.id), [offer.id]);
        assert.deepEqual(a.uiCalls("markDelivered"), [[offer.id]]);
        const progress = b.uiCalls("setFileProgress").map(([, fraction]) => fraction);
        assert.deepEqual(progress, chunks.length > 1 ? [CHUNK_SIZE / size] : []);
      });
    }

    test("a file whose chunks differ arrives with every chunk's own bytes", async () => {
      const { a, b } = pair();
      const bytes = Uint8Array.from({ length: 2 * CHUNK_SIZE + 5 }, (_, i) => Math.floor(i / CHUNK_SIZE) + 1);
      a.cb.onSend({ files: [new File([bytes], "three.bin")] });
      await settle();
      const blob = b.calls.find(([name]) => name === "objectUrl")[1];
      assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), bytes);
    });

    test("a received file is a message of theirs: counted as incoming, shown without bytes until complete", async () => {
      const { a, b } = pair();
      a.cb.onSend({ text: "caption", files: [file(5, "report.pdf", "application/pdf")] });
      await settle();
      const [[card]] = b.uiCalls("addFile");
      assert.deepEqual(card, { id: card.id, from: "them", name: "report.pdf", size: 5, kind: "file", caption: "caption" });
      assert.equal(b.uiCalls("noteIncoming").length, 1);
      assert.equal(b.conversation.messages.get(card.id).name, "report.pdf");
      const [[own]] = a.uiCalls("addFile");
      assert.equal(own.url, undefined, "a plain file of ours gets no address");
    });
  });

  describe("preparing", () => {
    const cleaned = async () => ({ blob: new Blob([new Uint8Array(3)], { type: "image/jpeg" }), type: "image/jpeg", name: "photo.jpg" });
    const broken = async () => {
      throw new Error("Could not decode");
    };
    const cases = [
      ["a photo is cleaned", file(9, "IMG_0042.png", "image/png"), false, cleaned, { name: "photo.jpg", kind: "image", mime: "image/jpeg", size: 3 }],
      ["a photo that can't be redrawn goes, once confirmed, as the file it is", file(9, "odd.png", "image/png"), false, broken, { name: "odd.png", kind: "file", mime: "", size: 9 }],
      ["an original of an inline type keeps everything", file(9, "keep.webp", "image/webp"), true, cleaned, { name: "keep.webp", kind: "image", mime: "image/webp", size: 9 }],
      ["an original of another type is a download", file(9, "scan.tiff", "image/tiff"), true, cleaned, { name: "scan.tiff", kind: "file", mime: "", size: 9 }],
      ["a video gets a generic name", file(9, "Holiday Clip.MOV", "video/quicktime"), false, cleaned, { name: "video.mov", kind: "file", mime: "", size: 9 }],
      ["an original video keeps its name", file(9, "Holiday Clip.MOV", "video/quicktime"), true, cleaned, { name: "Holiday Clip.MOV", kind: "file", mime: "", size: 9 }],
      ["audio of an inline type plays, its type without parameters", file(9, "a.ogg", "audio/ogg; codecs=opus"), false, cleaned, { name: "a.ogg", kind: "audio", mime: "audio/ogg", size: 9 }],
      ["a type too long for the other side goes as a plain file", file(9, "x.bin", `application/${"x".repeat(100)}`), false, cleaned, { name: "x.bin", kind: "file", mime: "", size: 9 }],
      ["a nameless file is called file", new Blob([new Uint8Array(2)]), false, cleaned, { name: "file", kind: "file", mime: "", size: 2 }],
    ];
    for (const [name, given, original, cleanImage, expected] of cases) {
      test(name, async () => {
        const { a } = pair({ cleanImage });
        a.cb.onSend({ files: [given], original });
        await settle();
        const { name: sentName, kind, mime, size } = a.sent.find((m) => m.type === MessageType.FILE_OFFER);
        assert.deepEqual({ name: sentName, kind, mime, size }, expected);
        const [[card]] = a.uiCalls("addFile");
        assert.equal(typeof card.url === "string", kind !== "file", "own images and audio show at once");
      });
    }

    describe("a photo that can't be cleaned", () => {
      const broken = async () => {
        throw new Error("Could not decode");
      };

      test("goes only once the person agrees to send it with what it holds", async () => {
        const { a } = pair({ cleanImage: broken });
        a.cb.onSend({ files: [file(9, "IMG_2231.heic", "image/heic")] });
        await settle();
        assert.deepEqual(a.uiCalls("choose"), [[{
          title: "Send this photo as it is?",
          text: "\u201cIMG_2231.heic\u201d couldn\u2019t be cleaned, so it would go with its own name and everything stored in it, such as where it was taken.",
          confirm: "Send as it is",
          cancel: "Don\u2019t send",
        }]]);
        assert.equal(a.sent.filter((m) => m.type === MessageType.FILE_OFFER).length, 1);
      });

      test("declined, it is not sent and the next file still goes", async () => {
        const { a } = pair({ cleanImage: broken, creator: { answer: false } });
        a.cb.onSend({ files: [file(9, "IMG_2231.heic", "image/heic"), file(3, "notes.txt")] });
        await settle();
        assert.deepEqual(a.sent.filter((m) => m.type === MessageType.FILE_OFFER).map((m) => m.name), ["notes.txt"]);
        assert.equal(a.uiCalls("addFile").length, 1);
      });

      test("a chat that ends while the question is open sends nothing", async () => {
        const { a } = pair({ cleanImage: broken });
        let agree;
        a.answering = new Promise((resolve) => {
          agree = resolve;
        });
        a.cb.onSend({ files: [file(9, "IMG_2231.heic", "image/heic")] });
        await settle();
        a.chat.phase = "ended";
        agree({ confirmed: true, remember: false });
        await settle();
        assert.deepEqual(a.sent, []);
        assert.deepEqual(a.uiCalls("addFile"), []);
      });

      test("an original or a cleaned photo asks nothing", async () => {
        const cleaned = async () => ({ blob: new Blob([new Uint8Array(3)], { type: "image/jpeg" }), type: "image/jpeg", name: "photo.jpg" });
        for (const [cleanImage, original] of [[broken, true], [cleaned, false]]) {
          const { a } = pair({ cleanImage });
          a.cb.onSend({ files: [file(9, "IMG_2231.heic", "image/heic")], original });
          await settle();
          assert.deepEqual(a.uiCalls("choose"), []);
          assert.equal(a.sent.filter((m) => m.type === MessageType.FILE_OFFER).length, 1);
        }
      });
    });

    test("a file over the limit after preparing is announced, not sent", async () => {
      const huge = { name: "big.bin", type: "", size: 104857601, slice: () => new Blob() };
      const { a } = pair();
      a.cb.onSend({ files: [huge] });
      await settle();
      assert.deepEqual(a.sent, []);
      assert.deepEqual(a.uiCalls("addSystem"), [["\u201cbig.bin\u201d is larger than 100 MB, so it can\u2019t be sent."]]);
    });

    test("a voice message keeps the recorder's whole type", async () => {
      const { a } = pair();
      a.conversation.queueFile(file(4, "voice.webm", "audio/webm;codecs=opus"), "", false, "audio");
      await settle();
      const offer = a.sent.find((m) => m.type === MessageType.FILE_OFFER);
      assert.equal(offer.mime, "audio/webm;codecs=opus");
      assert.equal(offer.kind, "audio");
    });

    test("nothing goes once the chat has left open", async () => {
      const { a } = pair();
      a.chat.phase = "ended";
      a.conversation.queueFile(file(4), "", false);
      await settle();
      assert.deepEqual(a.sent, []);
    });
  });

  test("names are cut to 255 units, keeping a short extension and whole characters", () => {
    const cases = [
      ["a".repeat(255), "a".repeat(255)],
      [`${"a".repeat(296)}.pdf`, `${"a".repeat(251)}.pdf`],
      [`${"a".repeat(279)}.${"b".repeat(20)}`, "a".repeat(255)],
      [`${"a".repeat(250)}\u{1F600}${"a".repeat(60)}.pdf`, `${"a".repeat(250)}.pdf`],
      [`.${"a".repeat(300)}`, `.${"a".repeat(254)}`],
    ];
    for (const [name, expected] of cases) assert.equal(shortName(name), expected, name.slice(-30));
  });

  describe("cancelling", () => {
    test("the receiver's cancel stops the sender, whose card shows Cancelled by them; a second cancel does nothing", async () => {
      const { a, b } = pair();
      a.cb.onSend({ files: [file(CHUNK_SIZE * 4)] });
      // Let the offer and the first chunk arrive, then cancel on the receiving card.
      for (let i = 0; i < 200 && b.uiCalls("setFileProgress").length === 0; i++) await Promise.resolve();
      const id = b.uiCalls("addFile")[0][0].id;
      b.cb.onCancelFile(id);
      b.cb.onCancelFile(id);
      await settle();
      assert.deepEqual(b.uiCalls("setFileState"), [[id, "cancelled"]]);
      assert.deepEqual(a.uiCalls("setFileState"), [[id, "cancelled-by-peer"]]);
      assert.equal(b.sent.filter((m) => m.type === MessageType.FILE_CANCEL).length, 1);
      assert.ok(a.sent.filter((m) => m.type === MessageType.FILE_CHUNK).length < 4, "sending stopped early");
      assert.deepEqual(b.uiCalls("completeFile"), []);
    });

    test("the sender's cancel makes the receiver drop the file", async () => {
      const { a, b } = pair();
      a.cb.onSend({ files: [file(CHUNK_SIZE * 4)] });
      for (let i = 0; i < 200 && a.uiCalls("setFileProgress").length === 0; i++) await Promise.resolve();
      const id = a.uiCalls("addFile")[0][0].id;
      a.cb.onCancelFile(id);
      await settle();
      assert.deepEqual(a.uiCalls("setFileState"), [[id, "cancelled"]]);
      assert.deepEqual(b.uiCalls("setFileState"), [[id, "cancelled-by-peer"]]);
      assert.equal(b.chat.connection.incoming.transfers.size, 0);
      assert.equal(a.conversation.messages.get(id).transfer.cancelled, true, "the state stays, cancelled");
    });

    test("deleting a file while it is sent stops it without a cancel; the receiver drops it", async () => {
      const { a, b } = pair();
      a.cb.onSend({ files: [file(CHUNK_SIZE * 4)] });
      for (let i = 0; i < 200 && a.uiCalls("setFileProgress").length === 0; i++) await Promise.resolve();
      const id = a.uiCalls("addFile")[0][0].id;
      a.cb.onDelete(id);
      await settle();
      assert.equal(a.sent.filter((m) => m.type === MessageType.FILE_CANCEL).length, 0);
      assert.ok(a.sent.filter((m) => m.type === MessageType.FILE_CHUNK).length < 4);
      assert.deepEqual(a.uiCalls("setFileState"), []);
      assert.equal(b.chat.connection.incoming.transfers.size, 0);
      assert.equal(b.conversation.messages.get(id).deleted, true);
    });

    test("a file that disappears while arriving is dropped, and its late chunks with it", async () => {
      const { a, b } = pair();
      a.cb.onDisappear(30);
      a.cb.onSend({ files: [file(CHUNK_SIZE * 3)] });
      for (let i = 0; i < 200 && b.uiCalls("setFileProgress").length === 0; i++) await Promise.resolve();
      b.timers.advance(30000);
      await settle();
      assert.equal(b.chat.connection.incoming.transfers.size, 0);
      assert.deepEqual(b.uiCalls("completeFile"), []);
      assert.equal(b.conversation.messages.size, 0);
    });
  });

  describe("a file handed over whole is ours until its receipt", () => {
    test("their decline that crosses the last chunk turns Sent into Cancelled by them", async () => {
      const { a, b } = pair({ delay: true, joiner: { limits: { maxTotalBytes: 100, minFileCost: 1 } } });
      a.cb.onSend({ files: [file(200, "small.txt")] });
      await settle();
      const { id } = a.sent.find((m) => m.type === MessageType.FILE_OFFER);
      assert.deepEqual(a.uiCalls("setFileState"), [[id, "sent"], [id, "cancelled-by-peer"]]);
      assert.equal(a.conversation.messages.get(id).transfer.cancelled, true);
      assert.deepEqual(a.uiCalls("markDelivered"), []);
      assert.equal(b.sent.filter((m) => m.type === MessageType.FILE_CANCEL).length, 1);
    });

    test("their cancel while the last chunk travels does the same", async () => {
      const { a, b } = pair({ delay: true });
      // The last chunk is still on its way when the receiver presses Cancel.
      const held = [];
      const receive = b.conversation.receive;
      b.conversation.receive = (m) => (m.type === MessageType.FILE_CHUNK && m.index === 1 ? held.push(m) : receive(m));
      a.cb.onSend({ files: [file(CHUNK_SIZE + 1)] });
      await settle();
      const id = b.uiCalls("addFile")[0][0].id;
      assert.deepEqual(a.uiCalls("setFileState"), [[id, "sent"]], "the sender has handed the whole file over");
      b.cb.onCancelFile(id);
      await settle();
      receive(held[0]);
      assert.deepEqual(a.uiCalls("setFileState"), [[id, "sent"], [id, "cancelled-by-peer"]]);
      assert.deepEqual(b.uiCalls("completeFile"), []);
      assert.deepEqual(b.sent.filter((m) => m.type === MessageType.RECEIPT), []);
    });

    test("after its receipt nothing changes it: a late cancel or Cancel does nothing", async () => {
      const { a, b } = pair({ delay: true });
      a.cb.onSend({ files: [file(10)] });
      await settle();
      const { id } = a.sent.find((m) => m.type === MessageType.FILE_OFFER);
      assert.deepEqual(a.uiCalls("markDelivered"), [[id]]);
      assert.equal(a.conversation.messages.get(id).transfer, undefined);
      a.conversation.receive({ type: MessageType.FILE_CANCEL, id });
      a.cb.onCancelFile(id);
      await settle();
      assert.deepEqual(a.uiCalls("setFileState"), [[id, "sent"]]);
      assert.equal(a.sent.filter((m) => m.type === MessageType.FILE_CANCEL).length, 0);
      assert.equal(b.uiCalls("completeFile").length, 1);
    });

    test("Cancel on a card already Sent sends nothing; a receipt still delivers it", async () => {
      const { a } = pair({ delay: true });
      a.peer.conversation.receive = () => {};  // the other side stays silent for now
      a.cb.onSend({ files: [file(10)] });
      await settle();
      const { id } = a.sent.find((m) => m.type === MessageType.FILE_OFFER);
      a.cb.onCancelFile(id);
      assert.equal(a.sent.filter((m) => m.type === MessageType.FILE_CANCEL).length, 0);
      a.conversation.receive({ type: MessageType.RECEIPT, id });
      assert.deepEqual(a.uiCalls("markDelivered"), [[id]]);
      assert.equal(a.conversation.messages.get(id).transfer, undefined);
    });
  });

  describe("a file that fails midway", () => {
    /** A file whose reading fails at the chunk that starts at `failAt`. */
    const unreadable = (size, failAt, name = "gone.bin") => ({
      name,
      type: "application/octet-stream",
      size,
      slice: (start, end) => ({
        arrayBuffer: () => (start >= failAt ? Promise.reject(new Error("The file could not be read")) : Promise.resolve(new ArrayBuffer(end - start))),
      }),
    });

    test("is cancelled on both sides, so failed files never use up the other side's places", async () => {
      const { a, b } = pair({ delay: true });
      a.cb.onSend({ files: [1, 2, 3].map((n) => unreadable(3 * CHUNK_SIZE, CHUNK_SIZE, `gone${n}.bin`)).concat([file(5, "fine.txt")]) });
      await settle();
      await settle();
      const offers = a.sent.filter((m) => m.type === MessageType.FILE_OFFER);
      assert.equal(offers.length, 4);
      const failed = offers.slice(0, 3).map((m) => m.id);
      assert.deepEqual(a.sent.filter((m) => m.type === MessageType.FILE_CANCEL).map((m) => m.id), failed);
      assert.deepEqual(a.uiCalls("setFileState"), [...failed.map((id) => [id, "cancelled"]), [offers[3].id, "sent"]]);
      assert.deepEqual(b.uiCalls("setFileState"), failed.map((id) => [id, "cancelled-by-peer"]));
      assert.deepEqual(b.thrown, [], "the chat goes on");
      assert.equal(b.chat.connection.incoming.transfers.size, 0);
      assert.deepEqual(b.uiCalls("completeFile").map(([id]) => id), [offers[3].id]);
    });

    test("a failure after the chat ended sends nothing more", async () => {
      const { a } = pair({ delay: true });
      const slow = unreadable(2 * CHUNK_SIZE, CHUNK_SIZE);
      a.cb.onSend({ files: [slow] });
      for (let i = 0; i < 200 && a.uiCalls("setFileProgress").length === 0; i++) await Promise.resolve();
      a.chat.phase = "ended";
      await settle();
      assert.equal(a.sent.filter((m) => m.type === MessageType.FILE_CANCEL).length, 0);
      assert.deepEqual(a.uiCalls("setFileState"), []);
    });
  });

  describe("the incoming limits", () => {
    test("past the chat's budget an offer is declined with a line; the sender shows Cancelled by them", async () => {
      const { a, b } = pair({ joiner: { limits: { maxTotalBytes: 100, minFileCost: 1 } } });
      a.cb.onSend({ files: [file(60, "first.txt"), file(41, "sec\u202Eret.txt"), file(39, "third.txt"), file(0, "empty.txt")] });
      await settle();
      const offers = a.sent.filter((m) => m.type === MessageType.FILE_OFFER);
      assert.equal(offers.length, 4);
      assert.deepEqual(b.uiCalls("addSystem"), [
        ["Declined \u201csec_ret.txt\u201d: this chat has already received a lot of data. Start a new chat to receive more."],
      ]);
      assert.deepEqual(a.uiCalls("setFileState").filter(([, state]) => state === "cancelled-by-peer"), [[offers[1].id, "cancelled-by-peer"]]);
      assert.deepEqual(b.uiCalls("completeFile").map(([id]) => id), [offers[0].id, offers[2].id, offers[3].id]);
      assert.equal(b.conversation.messages.has(offers[1].id), false);
    });

    test("an offer for an id already in the chat is ignored, and its chunks dropped", async () => {
      const b = side({ role: "joiner" });
      b.conversation.receive({ type: MessageType.TEXT, id: "a".repeat(32), text: "hi" });
      b.conversation.receive({ type: MessageType.FILE_OFFER, id: "a".repeat(32), name: "x", size: 3, mime: "", kind: "file", caption: "" });
      b.conversation.receive({ type: MessageType.FILE_CHUNK, id: "a".repeat(32), index: 0, data: new Uint8Array(3) });
      assert.deepEqual(b.uiCalls("addFile"), []);
      assert.deepEqual(b.uiCalls("completeFile"), []);
    });

    test("empty files with long captions from a flooding peer raise before the page holds more than its limits", () => {
      const b = side({ role: "joiner" });
      let refusal = null;
      let n = 0;
      for (; n < 100000 && !refusal; n++) {
        try {
          b.conversation.receive({ type: MessageType.FILE_OFFER, id: n.toString(16).padStart(32, "0"), name: "a.txt", size: 0, mime: "", kind: "file", caption: "c".repeat(MAX_TEXT_LENGTH) });
        } catch (error) {
          refusal = error;
        }
      }
      assert.ok(refusal instanceof ProtocolError, "the connection ends the chat as tampered for it");
      const cards = b.uiCalls("addFile").length;
      assert.ok(cards * MAX_TEXT_LENGTH <= MAX_PEER_TEXT && cards <= MAX_PEER_ROWS, `${cards} cards`);
      assert.ok(n < 100000);
    });

    test("reactions from them keep at most one entry per emoji on a message", () => {
      const b = side({ role: "joiner" });
      b.conversation.receive({ type: MessageType.TEXT, id: "a".repeat(32), text: "hi" });
      for (let n = 0; n < 60000; n++) {
        b.conversation.receive({ type: MessageType.REACTION, id: "a".repeat(32), emoji: REACTIONS[n % REACTIONS.length], on: n % 7 !== 0 });
      }
      assert.equal(b.conversation.messages.get("a".repeat(32)).reactions.size, REACTIONS.length);
    });

    test("breaking the transfer rules raises, which ends the chat as tampered", () => {
      const b = side({ role: "joiner", limits: { maxConcurrent: 1 } });
      const offer = (n) => ({ type: MessageType.FILE_OFFER, id: String(n).repeat(32), name: "x", size: CHUNK_SIZE * 2, mime: "", kind: "file", caption: "" });
      b.conversation.receive(offer(1));
      assert.throws(() => b.conversation.receive(offer(2)), ProtocolError);
      assert.throws(
        () => b.conversation.receive({ type: MessageType.FILE_CHUNK, id: "1".repeat(32), index: 1, data: new Uint8Array(CHUNK_SIZE) }),
        ProtocolError,
      );
    });
  });
});
