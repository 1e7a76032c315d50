import { test, describe, afterEach, mock } from "node:test";
import assert from "node:assert/strict";

// Each test loads its own copy of the module, so preferences chosen and listeners added by one
// test stay in that test.
let copies = 0;
async function loadAlerts(setup = {}) {
  const page = fakePage(setup);
  const alerts = await import(`../../public/modules/alerts.js?copy=${(copies += 1)}`);
  // The controller hands the shell this report when the page loads inside the app.
  if (setup.app) globalThis.korvelWindowFocused = alerts.windowFocusChanged;
  return { alerts, ...page };
}

const GLOBALS = ["localStorage", "Notification", "AudioContext", "document", "__KORVEL_IPC__", "korvelWindowFocused", "focus"];
afterEach(() => {
  for (const name of GLOBALS) delete globalThis[name];
  mock.timers.reset();
});

describe("preferences", () => {
  const cases = [
    ["nothing stored", {}, "granted", { sound: true, notify: false }],
    ["sound turned off", { alertSound: "0" }, "granted", { sound: false, notify: false }],
    ["an unknown sound value", { alertSound: "yes" }, "granted", { sound: false, notify: false }],
    ["notifications on and allowed", { alertNotify: "1" }, "granted", { sound: true, notify: true }],
    ["notifications on but the permission revoked", { alertNotify: "1" }, "denied", { sound: true, notify: false }],
    ["notifications on but not decided", { alertNotify: "1" }, "default", { sound: true, notify: false }],
    ["notifications on without a notification facility", { alertNotify: "1" }, null, { sound: true, notify: false }],
  ];
  for (const [name, stored, permission, expected] of cases) {
    test(name, async () => {
      const { alerts } = await loadAlerts({ stored, permission });
      assert.deepEqual(alerts.preferences(), expected);
    });
  }

  test("unreadable storage gives the defaults", async () => {
    const { alerts } = await loadAlerts({ stored: { alertSound: "0", alertTone: "bell" }, readFails: true });
    assert.deepEqual(alerts.preferences(), { sound: true, notify: false });
    assert.equal(alerts.tone(), "chime");
  });

  test("a choice that cannot be stored holds until the page closes", async () => {
    const { alerts, storage } = await loadAlerts({ writeFails: true });
    alerts.setSound(false);
    alerts.setTone("bell");
    assert.equal(alerts.preferences().sound, false);
    assert.equal(alerts.tone(), "bell");
    assert.equal(storage.size, 0);
  });

  test("a choice is written through and wins over what was stored", async () => {
    const { alerts, storage } = await loadAlerts({ stored: { alertSound: "0" } });
    alerts.setSound(true);
    assert.equal(storage.get("alertSound"), "1");
    storage.set("alertSound", "0");
    assert.equal(alerts.preferences().sound, true);
  });
});

describe("tone", () => {
  const cases = [
    [undefined, "chime"],
    ["bell", "bell"],
    ["pop", "pop"],
    ["trumpet", "chime"],
    ["toString", "chime"],
  ];
  for (const [stored, expected] of cases) {
    test(`stored ${stored} reads ${expected}`, async () => {
      const { alerts } = await loadAlerts({ stored: stored === undefined ? {} : { alertTone: stored } });
      assert.equal(alerts.tone(), expected);
    });
  }

  test("setTone stores only one of the four", async () => {
    const { alerts, storage } = await loadAlerts();
    alerts.setTone("trumpet");
    alerts.setTone("constructor");
    assert.equal(storage.has("alertTone"), false);
    alerts.setTone("soft");
    assert.equal(storage.get("alertTone"), "soft");
    assert.equal(alerts.tone(), "soft");
  });
});

describe("setNotify", () => {
  const cases = [
    // [name, permission before, answer to the question, enabled, result, stored, questions asked]
    ["on, undecided, granted", "default", "granted", true, true, "1", 1],
    ["on, undecided, refused", "default", "denied", true, false, "0", 1],
    ["on, undecided, question dismissed", "default", "default", true, false, "0", 1],
    ["on, already granted", "granted", "denied", true, true, "1", 0],
    ["on, already denied", "denied", "granted", true, false, "0", 0],
    ["off", "granted", "granted", false, false, "0", 0],
    ["on without a notification facility", null, "granted", true, false, "0", 0],
  ];
  for (const [name, permission, answer, enabled, result, stored, questions] of cases) {
    test(name, async () => {
      const { alerts, storage, notifications } = await loadAlerts({ permission, answer });
      assert.equal(await alerts.setNotify(enabled), result);
      assert.equal(storage.get("alertNotify"), stored);
      assert.equal(notifications?.questions ?? 0, questions);
      assert.equal(alerts.preferences().notify, result);
    });
  }

  test("a failing permission question counts as not granted", async () => {
    const { alerts, notifications } = await loadAlerts({ permission: "default" });
    notifications.requestPermission = async () => {
      throw new Error("no prompt here");
    };
    assert.equal(await alerts.setNotify(true), false);
  });

  const blocked = [
    ["denied", true],
    ["granted", false],
    ["default", false],
    [null, false],
  ];
  for (const [permission, expected] of blocked) {
    test(`notificationsBlocked with permission ${permission} is ${expected}`, async () => {
      const { alerts } = await loadAlerts({ permission });
      assert.equal(alerts.notificationsBlocked(), expected);
    });
  }
});

describe("tones", () => {
  test("each note: waveform, frequency, envelope and stop time", async () => {
    const { alerts, audio } = await loadAlerts({ stored: { alertTone: "soft" } });
    alerts.preview();
    const [context] = audio.contexts;
    const at = (offset) => round(context.currentTime + offset);
    assert.deepEqual(context.notes(), [
      {
        wave: "sine",
        frequency: 523,
        start: at(0),
        stop: at(0.4),
        gain: [
          ["set", 0.0001, at(0)],
          ["ramp", 0.15, at(0.02)],
          ["ramp", 0.0001, at(0.35)],
        ],
      },
      {
        wave: "sine",
        frequency: 659,
        start: at(0.18),
        stop: at(0.63),
        gain: [
          ["set", 0.0001, at(0.18)],
          ["ramp", 0.15, at(0.2)],
          ["ramp", 0.0001, at(0.58)],
        ],
      },
    ]);
  });

  const cases = [
    ["chime", [[0, 880, "sine"], [0.12, 1320, "sine"]]],
    ["pop", [[0, 1200, "triangle"], [0.07, 1600, "triangle"]]],
    ["bell", [[0, 988, "sine"], [0, 1976, "sine"]]],
  ];
  for (const [name, notes] of cases) {
    test(`${name}: starts, frequencies and waveforms`, async () => {
      const { alerts, audio } = await loadAlerts({ stored: { alertTone: name } });
      alerts.preview();
      const [context] = audio.contexts;
      const played = context.notes().map((n) => [round(n.start - context.currentTime), n.frequency, n.wave]);
      assert.deepEqual(played, notes);
    });
  }

  test("one audio context serves every tone, and a suspended one is resumed", async () => {
    const { alerts, audio } = await loadAlerts();
    alerts.preview();
    alerts.preview();
    assert.equal(audio.contexts.length, 1);
    assert.equal(audio.contexts[0].resumed, 1);
    assert.equal(audio.contexts[0].notes().length, 4);
  });

  test("without audio output nothing plays and nothing fails", async () => {
    mock.timers.enable({ apis: ["setInterval"] });
    const { alerts } = await loadAlerts({ audioFails: true, hidden: true });
    assert.doesNotThrow(() => alerts.preview());
    assert.doesNotThrow(() => alerts.alertMessage());
    assert.doesNotThrow(() => alerts.startRinging());
    alerts.stopRinging();
  });
});

describe("alertMessage", () => {
  const cases = [
    // [name, page hidden, stored, tones played, notifications shown]
    ["in the foreground: nothing", false, { alertNotify: "1" }, 0, []],
    ["in the background: tone and notification", true, { alertNotify: "1" }, 1, ["New message"]],
    ["in the background without sound", true, { alertNotify: "1", alertSound: "0" }, 0, ["New message"]],
    ["in the background without notifications", true, {}, 1, []],
  ];
  for (const [name, hidden, stored, tones, shown] of cases) {
    test(name, async () => {
      const { alerts, audio, notifications } = await loadAlerts({ hidden, stored, permission: "granted" });
      alerts.alertMessage();
      assert.equal(audio.tonesPlayed(), tones);
      assert.deepEqual(notifications.shown.map((n) => n.body), shown);
    });
  }

  test("the notification says only that something arrived, and a click brings the window forward", async () => {
    const { alerts, notifications } = await loadAlerts({ hidden: true, stored: { alertNotify: "1" }, permission: "granted" });
    let focused = 0;
    globalThis.focus = () => (focused += 1);
    alerts.alertMessage();
    const [shown] = notifications.shown;
    assert.deepEqual({ title: shown.title, body: shown.body, tag: shown.tag }, { title: "Korvel", body: "New message", tag: "korvel" });
    shown.onclick();
    assert.equal(focused, 1);
    assert.equal(shown.closed, true);
  });

  test("a platform that refuses to make a notification is ignored", async () => {
    const { alerts, notifications } = await loadAlerts({ hidden: true, stored: { alertNotify: "1" }, permission: "granted" });
    notifications.refuse = true;
    assert.doesNotThrow(() => alerts.alertMessage());
  });
});

describe("ringing", () => {
  test("rings twice at once, again every 3 s, until stopped", async () => {
    mock.timers.enable({ apis: ["setInterval"] });
    const { alerts, audio } = await loadAlerts();
    alerts.startRinging();
    const [context] = audio.contexts;
    const starts = () => context.notes().map((n) => round(n.start - context.currentTime));
    assert.deepEqual(starts(), [0, 0.12, 0.6, 0.72]);
    mock.timers.tick(alerts.RING_EVERY_MS - 1);
    assert.equal(audio.tonesPlayed(), 2);
    mock.timers.tick(1);
    assert.equal(audio.tonesPlayed(), 4);
    mock.timers.tick(alerts.RING_EVERY_MS);
    assert.equal(audio.tonesPlayed(), 6);
    alerts.stopRinging();
    mock.timers.tick(alerts.RING_EVERY_MS * 3);
    assert.equal(audio.tonesPlayed(), 6);
  });

  test("a second ring replaces the first", async () => {
    mock.timers.enable({ apis: ["setInterval"] });
    const { alerts, audio } = await loadAlerts();
    alerts.startRinging();
    alerts.startRinging();
    mock.timers.tick(alerts.RING_EVERY_MS);
    assert.equal(audio.tonesPlayed(), 6);
    alerts.stopRinging();
    mock.timers.tick(alerts.RING_EVERY_MS);
    assert.equal(audio.tonesPlayed(), 6);
  });

  test("turning sound off silences the rings still to come", async () => {
    mock.timers.enable({ apis: ["setInterval"] });
    const { alerts, audio } = await loadAlerts();
    alerts.startRinging();
    alerts.setSound(false);
    mock.timers.tick(alerts.RING_EVERY_MS * 2);
    assert.equal(audio.tonesPlayed(), 2);
    alerts.stopRinging();
  });

  const cases = [
    // [name, page hidden, stored, tones played at once, notifications shown]
    ["in the foreground: rings without a notification", false, { alertNotify: "1" }, 2, []],
    ["in the background: rings and notifies", true, { alertNotify: "1" }, 2, ["Incoming call"]],
    ["sound off: no ring, still a notification", true, { alertNotify: "1", alertSound: "0" }, 0, ["Incoming call"]],
  ];
  for (const [name, hidden, stored, tones, shown] of cases) {
    test(name, async () => {
      mock.timers.enable({ apis: ["setInterval"] });
      const { alerts, audio, notifications } = await loadAlerts({ hidden, stored, permission: "granted" });
      alerts.startRinging();
      alerts.stopRinging();
      assert.equal(audio.tonesPlayed(), tones);
      assert.deepEqual(notifications.shown.map((n) => n.body), shown);
    });
  }
});

describe("background test", () => {
  test("on the website: the page is in the background exactly while hidden", async () => {
    const { alerts, page } = await loadAlerts();
    assert.equal(globalThis.korvelWindowFocused, undefined);
    assert.equal(alerts.inBackground(), false);
    page.hidden = true;
    assert.equal(alerts.inBackground(), true);
  });

  test("in the app: the shell's focus reports decide too, and reach the listeners in order", async () => {
    const { alerts, page } = await loadAlerts({ app: true });
    const calls = [];
    alerts.onForeground(() => calls.push("front 1"));
    alerts.onForeground(() => calls.push("front 2"));
    alerts.onAppBackground(() => calls.push("back 1"));
    alerts.onAppBackground(() => calls.push("back 2"));
    assert.equal(typeof globalThis.korvelWindowFocused, "function");
    assert.equal(alerts.inBackground(), false);

    globalThis.korvelWindowFocused(false);
    assert.equal(alerts.inBackground(), true);
    assert.deepEqual(calls.splice(0), ["back 1", "back 2"]);

    page.hidden = false;
    page.dispatch("visibilitychange");
    assert.deepEqual(calls.splice(0), [], "visible but not focused is still the background");

    globalThis.korvelWindowFocused(true);
    assert.equal(alerts.inBackground(), false);
    assert.deepEqual(calls.splice(0), ["front 1", "front 2"]);
  });

  test("a page becoming visible calls the foreground listeners; becoming hidden does not", async () => {
    const { alerts, page } = await loadAlerts({ hidden: true });
    let calls = 0;
    alerts.onForeground(() => (calls += 1));
    page.dispatch("visibilitychange");
    assert.equal(calls, 0);
    page.hidden = false;
    page.dispatch("visibilitychange");
    assert.equal(calls, 1);
  });

  test("in the app, a message arriving while the window is unfocused alerts", async () => {
    const { alerts, audio } = await loadAlerts({ app: true });
    alerts.alertMessage();
    assert.equal(audio.tonesPlayed(), 0);
    globalThis.korvelWindowFocused(false);
    alerts.alertMessage();
    assert.equal(audio.tonesPlayed(), 1);
  });
});

// ---------------------------------------------------------------------------------------------
// The page around the module

function fakePage({ stored = {}, readFails = false, writeFails = false, permission = "default", answer = "granted", hidden = false, app = false, audioFails = false }) {
  const storage = new Map(Object.entries(stored));
  globalThis.localStorage = {
    getItem(key) {
      if (readFails) throw new Error("storage is off");
      return storage.has(key) ? storage.get(key) : null;
    },
    setItem(key, value) {
      if (writeFails) throw new Error("storage is full");
      storage.set(key, String(value));
    },
  };

  const page = fakeDocument(hidden);
  globalThis.document = page;
  if (app) globalThis.__KORVEL_IPC__ = { invoke: async () => null };

  const notifications = permission === null ? null : fakeNotifications(permission, answer);
  if (notifications) globalThis.Notification = notifications;

  const audio = fakeAudio(audioFails);
  globalThis.AudioContext = audio;
  return { storage, page, notifications: notifications ?? { shown: [] }, audio };
}

function fakeDocument(hidden) {
  const listeners = [];
  return {
    hidden,
    addEventListener(type, listener) {
      listeners.push([type, listener]);
    },
    dispatch(type) {
      for (const [name, listener] of listeners) if (name === type) listener();
    },
  };
}

function fakeNotifications(permission, answer) {
  class FakeNotification {
    static permission = permission;
    static questions = 0;
    static shown = [];
    static refuse = false;

    static async requestPermission() {
      FakeNotification.questions += 1;
      FakeNotification.permission = answer;
      return answer;
    }

    constructor(title, options) {
      if (FakeNotification.refuse) throw new TypeError("Illegal constructor");
      Object.assign(this, { title, ...options, closed: false, onclick: null });
      FakeNotification.shown.push(this);
    }

    close() {
      this.closed = true;
    }
  }
  return FakeNotification;
}

function fakeAudio(fails) {
  const contexts = [];
  class FakeAudioContext {
    static contexts = contexts;

    static tonesPlayed() {
      return contexts.reduce((sum, context) => sum + context.notes().length, 0) / 2;
    }

    constructor() {
      if (fails) throw new Error("no audio output");
      this.currentTime = 12.5;
      this.state = "suspended";
      this.resumed = 0;
      this.destination = { name: "speakers" };
      this.oscillators = [];
      contexts.push(this);
    }

    resume() {
      this.resumed += 1;
      this.state = "running";
      return Promise.resolve();
    }

    createOscillator() {
      const oscillator = { type: "sine", frequency: { value: 440 }, output: null, startAt: null, stopAt: null };
      oscillator.connect = (target) => (oscillator.output = target);
      oscillator.start = (at) => (oscillator.startAt = at);
      oscillator.stop = (at) => (oscillator.stopAt = at);
      this.oscillators.push(oscillator);
      return oscillator;
    }

    createGain() {
      const events = [];
      const gain = {
        events,
        output: null,
        gain: {
          setValueAtTime: (value, at) => events.push(["set", value, at]),
          exponentialRampToValueAtTime: (value, at) => events.push(["ramp", value, at]),
        },
      };
      gain.connect = (target) => (gain.output = target);
      return gain;
    }

    /** The notes that reach the speakers, times rounded. */
    notes() {
      return this.oscillators
        .filter((o) => o.output?.output === this.destination)
        .map((o) => ({
          wave: o.type,
          frequency: o.frequency.value,
          start: round(o.startAt),
          stop: round(o.stopAt),
          gain: o.output.events.map(([kind, value, at]) => [kind, value, round(at)]),
        }));
    }
  }
  return FakeAudioContext;
}

function round(seconds) {
  return Math.round(seconds * 1e6) / 1e6;
}
