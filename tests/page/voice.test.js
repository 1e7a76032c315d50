import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { createConversation } from "../../public/modules/main/conversation.js";
import { RECORDING_TYPES, startRecording, voiceMessageName } from "../../public/modules/media.js";
import { MessageType, decode } from "../../public/modules/messages.js";
import { FakeTimers } from "./support/fake-webrtc.js";

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
};

/** An open chat whose microphone is a stand-in the test answers. */
function recordingChat({ blob = new Blob([new Uint8Array(5)], { type: "audio/webm;codecs=opus" }), fail = false } = {}) {
  const timers = new FakeTimers();
  const calls = [];
  const ui = new Proxy({}, {
    get: (_, name) => (...args) => {
      calls.push([name, ...args]);
      if (name === "objectUrl") return "blob:test";
      return undefined;
    },
  });
  const sent = [];
  const chat = {
    phase: "open",
    call: null,
    connection: { role: "creator", usePadding() {}, incoming: { cancel() {} }, send: async (bytes) => sent.push(decode(bytes)) },
  };
  const mic = { asked: 0, answer: null, handles: [] };
  const startRecording = () => {
    mic.asked += 1;
    return new Promise((resolve, reject) => {
      mic.answer = () => {
        if (fail) {
          reject(new Error("NotAllowedError"));
          return;
        }
        const handle = {
          stopped: 0,
          cancelled: 0,
          stop: async () => {
            handle.stopped += 1;
            return blob;
          },
          cancel: async () => {
            handle.cancelled += 1;
            return null;
          },
        };
        mic.handles.push(handle);
        resolve(handle);
      };
    });
  };
  const conversation = createConversation({
    link: chat,
    ui,
    flags: { callsAvailable: true, mediaPermissionHint: "Check this site\u2019s permissions in your browser." },
    refreshStatus() {},
    refreshControls() {},
    readReceipts: false,
    clock: { now: () => timers.now, setTimeout: (f, ms) => timers.setTimeout(f, ms), clearTimeout: (id) => timers.clearTimeout(id) },
    alert() {},
    startRecording,
  });
  const uiCalls = (name) => calls.filter(([called]) => called === name).map(([, ...args]) => args);
  return { conversation, record: conversation.callbacks.onRecord, chat, timers, mic, sent, uiCalls };
}

describe("voice messages", () => {
  test("a recording reaching 5:00 is sent by itself within one tick, as audio named for its type", async () => {
    const { record, mic, timers, sent, uiCalls } = recordingChat();
    record("start");
    mic.answer();
    await settle();
    assert.deepEqual(uiCalls("showRecording"), [[true]]);
    timers.advance(299999);
    assert.equal(mic.handles[0].stopped, 0);
    timers.advance(250);
    await settle();
    assert.equal(mic.handles[0].stopped, 1);
    assert.deepEqual(uiCalls("showRecording"), [[true], [false]]);
    assert.deepEqual(uiCalls("setRecordingTime").at(-1), [300000]);
    const offer = sent.find((m) => m.type === MessageType.FILE_OFFER);
    assert.deepEqual([offer.name, offer.kind, offer.mime, offer.caption], ["Voice message.webm", "audio", "audio/webm;codecs=opus", ""]);
    assert.equal(timers.pending, 0, "the tick stopped");
  });

  test("Cancel discards the recording; nothing is sent", async () => {
    const { record, mic, sent } = recordingChat();
    record("start");
    mic.answer();
    await settle();
    await record("cancel");
    await record("send");
    await settle();
    assert.deepEqual([mic.handles[0].cancelled, mic.handles[0].stopped], [1, 0]);
    assert.deepEqual(sent, []);
  });

  test("a second press while the microphone is being asked for opens nothing more", async () => {
    const { record, mic } = recordingChat();
    record("start");
    record("start");
    mic.answer();
    await settle();
    record("start");
    assert.equal(mic.asked, 1);
  });

  test("a refused microphone is said with the permission hint", async () => {
    const { record, mic, uiCalls } = recordingChat({ fail: true });
    record("start");
    mic.answer();
    await settle();
    assert.deepEqual(uiCalls("addSystem"), [["Couldn\u2019t use your microphone. Check this site\u2019s permissions in your browser."]]);
    assert.deepEqual(uiCalls("showRecording"), []);
    record("start");
    assert.equal(mic.asked, 2, "the next press asks again");
  });

  test("the chat ending while the microphone is asked for cancels the recording unseen", async () => {
    const { record, mic, chat, uiCalls } = recordingChat();
    record("start");
    chat.phase = "ended";
    mic.answer();
    await settle();
    assert.equal(mic.handles[0].cancelled, 1);
    assert.deepEqual(uiCalls("showRecording"), []);
  });

  test("a microphone refused after the chat ended says nothing", async () => {
    const { record, mic, chat, uiCalls } = recordingChat({ fail: true });
    record("start");
    chat.phase = "ended";
    mic.answer();
    await settle();
    assert.deepEqual(uiCalls("addSystem"), []);
    assert.deepEqual(uiCalls("showRecording"), []);
  });

  test("the chat ending while recording cancels it and stops the tick", async () => {
    const { conversation, record, mic, timers } = recordingChat();
    record("start");
    mic.answer();
    await settle();
    conversation.stopRecording();
    assert.equal(mic.handles[0].cancelled, 1);
    assert.equal(timers.pending, 0);
  });

  test("an empty recording, or one that ends after the chat, is dropped", async () => {
    for (const [blob, phaseAfter] of [[new Blob([], { type: "audio/webm" }), "open"], [new Blob([new Uint8Array(3)], { type: "audio/webm" }), "ended"]]) {
      const { record, mic, chat, sent } = recordingChat({ blob });
      record("start");
      mic.answer();
      await settle();
      const sending = record("send");
      chat.phase = phaseAfter;
      await sending;
      await settle();
      assert.deepEqual(sent, []);
    }
  });
});

describe("recording from the microphone", () => {
  function platform(supported, { failConstruct = false } = {}) {
    const tracks = [{ stopped: false, stop() { this.stopped = true; } }];
    const made = [];
    class Recorder extends EventTarget {
      static isTypeSupported = (type) => supported.includes(type);
      state = "inactive";
      constructor(stream, options) {
        super();
        if (failConstruct) throw new Error("NotSupportedError");
        this.options = options;
        this.mimeType = options?.mimeType ?? "";
        made.push(this);
      }
      start() {
        this.state = "recording";
      }
      stop() {
        // As recorders do: the last piece, then the stop, both later.
        setTimeout(() => {
          this.state = "inactive";
          const piece = new Event("dataavailable");
          piece.data = new Blob([new Uint8Array(4)]);
          this.dispatchEvent(piece);
          const empty = new Event("dataavailable");
          empty.data = new Blob([]);
          this.dispatchEvent(empty);
          this.dispatchEvent(new Event("stop"));
        }, 1);
      }
    }
    const mediaDevices = { getUserMedia: async (constraints) => ({ constraints, getTracks: () => tracks }) };
    return { mediaDevices, Recorder, tracks, made };
  }

  test("the first supported type is used; stop yields the pieces and then lets the microphone go", async () => {
    const { mediaDevices, Recorder, tracks, made } = platform(["audio/ogg;codecs=opus", "audio/mp4"]);
    const handle = await startRecording({ mediaDevices, Recorder });
    assert.equal(made[0].options.mimeType, "audio/ogg;codecs=opus");
    assert.equal(tracks[0].stopped, false, "the microphone is on while recording");
    const blob = await handle.stop();
    assert.equal(blob.size, 4);
    assert.equal(blob.type, "audio/ogg;codecs=opus");
    assert.equal(tracks[0].stopped, true);
    assert.equal(await handle.cancel(), null, "a second end changes nothing");
  });

  test("without a supported type the recorder's default is used; a failing recorder releases the microphone", async () => {
    const plain = platform([]);
    const handle = await startRecording(plain);
    assert.equal(plain.made[0].options, undefined);
    assert.equal((await handle.stop()).type, "audio/webm");

    const broken = platform(RECORDING_TYPES, { failConstruct: true });
    await assert.rejects(startRecording(broken));
    assert.equal(broken.tracks[0].stopped, true);
  });

  test("names follow the type without its parameters", () => {
    const cases = [["audio/mp4", "Voice message.m4a"], ["audio/ogg;codecs=opus", "Voice message.ogg"], ["audio/webm;codecs=opus", "Voice message.webm"], ["", "Voice message.webm"]];
    for (const [type, name] of cases) assert.equal(voiceMessageName(type), name);
  });
});

test("recording is offered only where the microphone can be opened and recorded", async () => {
  const { recordingAvailable } = await import("../../public/modules/media.js");
  const cases = [
    [{ navigator: { mediaDevices: { getUserMedia() {} } }, MediaRecorder: class {} }, true],
    [{ navigator: { mediaDevices: { getUserMedia() {} } } }, false],
    [{ navigator: {}, MediaRecorder: class {} }, false],
    [{}, false],
  ];
  for (const [scope, expected] of cases) assert.equal(recordingAvailable(scope), expected);
});
