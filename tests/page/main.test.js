import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { windowFocusChanged } from "../../public/modules/alerts.js";
import { ChatController } from "../../public/modules/main.js";
import { MessageType, decode } from "../../public/modules/messages.js";
import { learnNativeSources } from "../../public/modules/media.js";
import { FakeTimers } from "./support/fake-webrtc.js";

const ORIGIN = "https://korvel.test";
const ROOM = "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d";
const SECRET_TEXT = "AAECAwQFBgcICQoLDA0ODw";  // bytes 0..15
const INVITE = `#${ROOM}.${SECRET_TEXT}`;

function fakeStore(entries = {}, { writable = true } = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    get: (key) => (map.has(key) ? map.get(key) : null),
    set: (key, value) => {
      if (!writable) return false;
      map.set(key, value);
      return true;
    },
    remove: (key) => map.delete(key),
  };
}

/** A connection that records what the controller asks of it and lets the test play the link. */
class FakeConnection {
  static made = [];
  state = "connecting";
  sas = "123456";
  verifiedByMe = false;
  verifiedByPeer = false;
  signals = [];
  sent = [];
  goodbyes = [];
  closes = [];

  constructor(options) {
    this.options = options;
    this.role = options.role;
    FakeConnection.made.push(this);
  }

  handleSignal(signal) {
    this.signals.push(signal);
  }

  async send(bytes) {
    this.sent.push(decode(bytes));
  }

  usePadding() {}

  async sayGoodbye(reason) {
    this.goodbyes.push(reason);
    this.close(reason === "mismatch" ? "mismatch" : "you-ended");
  }

  close(reason) {
    if (this.state === "closed") return;
    this.state = "closed";
    this.closes.push(reason);
    this.options.onClose(reason);
  }

  /** Test side: the handshake completed. */
  open() {
    this.state = "open";
    this.options.onOpen();
  }
}

/** A call that records what the controller asks of it. */
class FakeCall {
  static made = [];
  asked = [];

  constructor(options) {
    this.options = options;
    FakeCall.made.push(this);
  }

  start(video) {
    this.asked.push(["start", video]);
  }

  handleMessage(message) {
    this.asked.push(["handleMessage", message]);
  }

  handleTrack(event) {
    this.asked.push(["handleTrack", event]);
  }

  setScreenSharing(allowed) {
    this.asked.push(["setScreenSharing", allowed]);
  }

  dispose() {
    this.asked.push(["dispose"]);
  }
}

/**
 * A controller around stand-ins for everything outside it.
 * @param {object} [setup]
 */
function makeController({
  href = `${ORIGIN}/`,
  session = {},
  local = {},
  sessionWritable = true,
  phone = false,
  flags = {},
  choose = { confirmed: true, remember: false },
  ask = true,
  scope: scopeChanges = {},
} = {}) {
  FakeConnection.made.length = 0;
  FakeCall.made.length = 0;
  const calls = [];
  const ui = new Proxy({}, {
    get: (_, name) => (...args) => {
      calls.push([name, ...args]);
      if (name === "choose") return Promise.resolve(choose);
      if (name === "newestInView") return true;
      return undefined;
    },
  });
  const url = new URL(href);
  const scope = {
    isSecureContext: true,
    crypto: { subtle: {} },
    Intl: { Segmenter: Intl.Segmenter },
    location: {
      href,
      hash: url.hash,
      pathname: url.pathname,
      reload: () => calls.push(["reload"]),
      assign: (to) => calls.push(["assign", to]),
    },
    history: { state: null, replaceState: (_, __, to) => calls.push(["replaceState", to]) },
    listeners: {},
    addEventListener(type, listener) {
      this.listeners[type] = listener;
    },
    ...scopeChanges,
  };
  const sockets = [];
  const asked = [];
  const env = {
    ui,
    desktop: {
      ask: async (...question) => {
        asked.push(question);
        return ask;
      },
      initDesktop: (callbacks) => calls.push(["initDesktop", callbacks]),
    },
    theme: { initTheme: () => calls.push(["initTheme"]) },
    flags: {
      isApp: false,
      isDesktopApp: false,
      isMobileApp: false,
      callsAvailable: true,
      mediaPermissionHint: "Check this site\u2019s permissions in your browser.",
      ...flags,
    },
    offersRelay: () => phone,
    rtcAvailable: () => true,
    localStore: fakeStore(local),
    sessionStore: fakeStore(session, { writable: sessionWritable }),
    connectSignaling: ({ onMessage, onClose }) => {
      const socket = { sent: [], closed: false, onMessage, onClose };
      socket.send = (message) => socket.sent.push(message);
      socket.close = () => (socket.closed = true);
      sockets.push(socket);
      return socket;
    },
    Connection: FakeConnection,
    Call: FakeCall,
    randomSecret: () => Uint8Array.from({ length: 16 }, (_, i) => i),
    serverOrigin: () => ORIGIN,
    scope,
    clock: new FakeTimers(),
    alert: () => {},
  };
  const controller = new ChatController(env);
  const uiCalls = (name) => calls.filter(([called]) => called === name).map(([, ...args]) => args);
  const server = (message) => sockets.at(-1).onMessage(message);
  return { controller, env, scope, calls, uiCalls, sockets, server, asked, connection: () => FakeConnection.made.at(-1) };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

/** A creator whose room the server reported, and whose peer joined. */
async function creatorConnecting(options) {
  const made = makeController(options);
  made.controller.load();
  await settle();
  made.server({ type: "created", roomId: ROOM, iceServers: [{ urls: "stun:a" }] });
  made.server({ type: "peer-joined" });
  return made;
}

async function openChat(options) {
  const made = await creatorConnecting(options);
  made.connection().open();
  return made;
}

describe("chat controller", () => {
  describe("start-up", () => {
    test("the fragment is stripped before anything else, even in a browser found unsupported", () => {
      const { controller, calls, uiCalls } = makeController({
        href: `${ORIGIN}/${INVITE}`,
        scope: { isSecureContext: false },
      });
      controller.load();
      assert.deepEqual(uiCalls("replaceState"), [["/"]]);
      assert.ok(calls.findIndex(([name]) => name === "replaceState") < calls.findIndex(([name]) => name === "showEnded"));
      assert.deepEqual(uiCalls("showEnded"), [["unsupported"]]);
    });

    test("what the platform must offer, or the browser is unsupported", async (t) => {
      const cases = [
        ["no secure context", { isSecureContext: false }],
        ["no Web Crypto", { crypto: {} }],
        ["no grapheme segmentation", { Intl: {} }],
      ];
      for (const [name, scope] of cases) {
        await t.test(name, () => {
          const { controller, uiCalls, sockets } = makeController({ scope });
          controller.load();
          assert.deepEqual(uiCalls("showEnded"), [["unsupported"]]);
          assert.equal(sockets.length, 0);
        });
      }
    });

    test("a stashed invite wins over the address's, and both are cleared", () => {
      const other = `#${ROOM.replace("3f2b", "aaaa")}.${SECRET_TEXT}`;
      const { controller, env, uiCalls } = makeController({ href: `${ORIGIN}/${other}`, session: { pendingInvite: INVITE } });
      controller.load();
      assert.equal(env.sessionStore.get("pendingInvite"), null);
      assert.deepEqual(uiCalls("replaceState"), [["/"]]);
      assert.deepEqual(uiCalls("showJoin"), [[`korvel://join${INVITE}`]]);
      assert.equal(controller.phase, "invited");
    });

    test("malformed invites end invalid-link", async (t) => {
      const cases = [
        ["upper-case hex", `#${ROOM.toUpperCase()}.${SECRET_TEXT}`],
        ["version 5", `#${ROOM.replace("-4b7e-", "-5b7e-")}.${SECRET_TEXT}`],
        ["variant c", `#${ROOM.replace("-a1c2-", "-c1c2-")}.${SECRET_TEXT}`],
        ["21-character secret", `#${ROOM}.${SECRET_TEXT.slice(1)}`],
        ["23-character secret", `#${ROOM}.${SECRET_TEXT}A`],
      ];
      for (const [name, invite] of cases) {
        await t.test(name, () => {
          const { controller, uiCalls } = makeController({ href: `${ORIGIN}/${invite}` });
          controller.load();
          assert.deepEqual(uiCalls("showEnded"), [["invalid-link"]]);
        });
      }
    });
  });

  describe("the relay question", () => {
    test("a computer is never asked and never uses the relay", async () => {
      const { controller, uiCalls, sockets } = makeController({ phone: false });
      controller.load();
      await settle();
      assert.deepEqual(uiCalls("choose"), []);
      assert.deepEqual(sockets[0].sent, [{ type: "create", relay: false }]);
    });

    test("a phone asks until the answer is remembered, then uses it without asking", async () => {
      const first = makeController({ phone: true, choose: { confirmed: true, remember: false } });
      first.controller.load();
      await settle();
      assert.equal(first.uiCalls("choose").length, 1);
      assert.deepEqual(first.sockets[0].sent, [{ type: "create", relay: true }]);
      assert.equal(first.env.localStore.get("relayChoice"), null);

      const remembered = makeController({ phone: true, choose: { confirmed: false, remember: true } });
      remembered.controller.load();
      await settle();
      assert.equal(remembered.env.localStore.get("relayChoice"), "direct");
      assert.deepEqual(remembered.sockets[0].sent, [{ type: "create", relay: false }]);

      for (const [stored, relay] of [["relay", true], ["direct", false]]) {
        const later = makeController({ phone: true, local: { relayChoice: stored } });
        later.controller.load();
        await settle();
        assert.deepEqual(later.uiCalls("choose"), []);
        assert.deepEqual(later.sockets[0].sent, [{ type: "create", relay }]);
      }
    });

    test("a joiner asks once, however often Join is pressed while the question is open", async () => {
      const { controller, sockets, uiCalls } = makeController({ href: `${ORIGIN}/${INVITE}`, phone: true });
      controller.load();
      controller.join();
      controller.join();
      await settle();
      assert.equal(uiCalls("choose").length, 1);
      assert.deepEqual(sockets.map((socket) => socket.sent), [[{ type: "join", roomId: ROOM, relay: true }]]);
      assert.equal(controller.phase, "joining");
    });
  });

  describe("server replies", () => {
    test("a created reply with a room id that is not a version-4 UUID is ignored", async () => {
      const { controller, server, uiCalls } = makeController();
      controller.load();
      await settle();
      for (const roomId of [ROOM.toUpperCase(), 42, undefined, `${ROOM} `]) server({ type: "created", roomId });
      assert.deepEqual(uiCalls("showInvite"), []);
      assert.equal(controller.chatBusy(), false, "nothing on screen to lose yet");
      server({ type: "created", roomId: ROOM });
      assert.deepEqual(uiCalls("showInvite"), [[`${ORIGIN}/#${ROOM}.${SECRET_TEXT}`]]);
      assert.equal(controller.chatBusy(), true);
    });

    test("ICE lists: missing is empty, peer-joined's replaces created's only when it has one", async () => {
      const cases = [
        [{}, {}, []],
        [{ iceServers: "nope" }, {}, []],
        [{ iceServers: [{ urls: "stun:a" }] }, {}, [{ urls: "stun:a" }]],
        [{ iceServers: [{ urls: "stun:a" }] }, { iceServers: [{ urls: "turn:b" }] }, [{ urls: "turn:b" }]],
      ];
      for (const [created, joined, expected] of cases) {
        const { controller, server, connection } = makeController();
        controller.load();
        await settle();
        server({ type: "created", roomId: ROOM, ...created });
        server({ type: "peer-joined", ...joined });
        assert.deepEqual(connection().options.iceServers, expected);
        assert.equal(connection().options.role, "creator");
      }
      const joiner = makeController({ href: `${ORIGIN}/${INVITE}` });
      joiner.controller.load();
      await joiner.controller.join();
      joiner.server({ type: "joined" });
      assert.deepEqual(joiner.connection().options.iceServers, []);
      assert.equal(joiner.connection().options.role, "joiner");
    });

    test("replies meant for the other role or another phase are ignored", async () => {
      const creator = makeController();
      creator.controller.load();
      await settle();
      creator.server({ type: "joined", iceServers: [] });
      creator.server({ type: "peer-joined" });  // no room reported yet
      assert.equal(FakeConnection.made.length, 0);
      assert.equal(creator.controller.phase, "inviting");

      const joiner = makeController({ href: `${ORIGIN}/${INVITE}` });
      joiner.controller.load();
      await joiner.controller.join();
      joiner.server({ type: "created", roomId: ROOM });
      joiner.server({ type: "peer-joined" });
      assert.equal(FakeConnection.made.length, 0);
      joiner.server({ type: "joined" });
      joiner.server({ type: "joined" });
      assert.equal(FakeConnection.made.length, 1, "a second joined after connecting has begun is ignored");
    });

    test("a signal before the connection exists is dropped; malformed ones are ignored", async () => {
      const { controller, server, connection } = makeController();
      controller.load();
      await settle();
      server({ type: "signal", signal: { candidate: { candidate: "early" } } });
      assert.equal(controller.phase, "inviting");
      server({ type: "created", roomId: ROOM });
      server({ type: "peer-joined" });
      for (const signal of [null, "text", 7, undefined]) server({ type: "signal", signal });
      server({ type: "signal", signal: { candidate: { candidate: "c" } } });
      assert.deepEqual(connection().signals, [{ candidate: { candidate: "c" } }]);
    });

    test("before the chat opens, errors and closes end it under the right name", async (t) => {
      const cases = [
        [{ type: "error", code: "busy" }, "busy"],
        [{ type: "error", code: "expired" }, "expired"],
        [{ type: "error", code: "rate-limited" }, "rate-limited"],
        [{ type: "error", code: "unavailable" }, "unavailable"],
        [{ type: "error", code: "teapot" }, "server-lost"],
        [{ type: "error" }, "server-lost"],
        [{ type: "peer-left" }, "peer-left"],
        ["close", "server-lost"],
      ];
      for (const [reply, reason] of cases) {
        await t.test(JSON.stringify(reply), async () => {
          const { controller, sockets, uiCalls, connection } = await creatorConnecting();
          if (reply === "close") sockets[0].onClose();
          else sockets[0].onMessage(reply);
          assert.deepEqual(uiCalls("showEnded"), [[reason]]);
          assert.deepEqual(connection().closes, ["you-ended"]);
          assert.equal(controller.phase, "ended");
        });
      }
    });

    test("once the chat is open, the server can no longer end it", async () => {
      const { controller, sockets, uiCalls, connection } = await openChat();
      for (const reply of [{ type: "peer-left" }, { type: "error", code: "busy" }, { type: "signal", signal: { sdp: {} } }]) {
        sockets[0].onMessage(reply);
      }
      sockets[0].onClose();
      assert.equal(controller.phase, "open");
      assert.deepEqual(uiCalls("showEnded"), []);
      assert.deepEqual(connection().signals, []);
    });
  });

  describe("the open chat", () => {
    test("opening announces the features, and the status shows the verification", async () => {
      const { controller, uiCalls, connection } = await openChat();
      assert.equal(controller.phase, "open");
      assert.equal(uiCalls("openChat").length, 1);
      assert.deepEqual(connection().sent, [
        { type: MessageType.SETTINGS, disappearAfter: 0, version: 0, features: ["edit", "seen", "screen", "pad"] },
      ]);
      assert.deepEqual(uiCalls("setStatus").at(-1), ["Not verified", "warning", true]);
      assert.deepEqual(uiCalls("setChatControls").at(-1), [{ end: true, call: true }]);
    });

    test("a side without calls announces no-calls and says so", async () => {
      const { uiCalls, connection } = await openChat({ flags: { callsAvailable: false } });
      assert.deepEqual(connection().sent[0].features, ["edit", "seen", "pad", "no-calls"]);
      assert.deepEqual(uiCalls("addSystem"), [["Calls aren\u2019t in the Linux app yet. For calls, open Korvel in a browser."]]);
    });

    test("the desktop program carrying the call offers screen sharing only where it can read the screen", async () => {
      for (const screen of [true, false]) {
        globalThis.__KORVEL_IPC__ = { invoke: async (command) => (command === "rtc_media_sources" ? { screen } : null) };
        try {
          await learnNativeSources();
          const { uiCalls, connection } = await openChat({ flags: { isApp: true, isDesktopApp: true, usesRtcBridge: true } });
          const expected = screen ? ["edit", "seen", "screen", "pad"] : ["edit", "seen", "pad"];
          assert.deepEqual(connection().sent[0].features, expected, `screen capture ${screen}`);
          assert.deepEqual(uiCalls("addSystem"), []);
        } finally {
          delete globalThis.__KORVEL_IPC__;
        }
      }
    });

    test("losing the link shows Reconnecting\u2026, and regaining it the verification status", async () => {
      const { uiCalls, connection } = await openChat();
      connection().options.onStateChange("disconnected");
      assert.deepEqual(uiCalls("setStatus").at(-1), ["Reconnecting\u2026", "warning", false]);
      connection().verifiedByMe = true;
      connection().options.onStateChange("connected");
      assert.deepEqual(uiCalls("setStatus").at(-1), ["Waiting for them to confirm", "warning", true]);
    });

    test("state changes before the chat opens are not shown", async () => {
      const { uiCalls, connection } = await creatorConnecting();
      connection().options.onStateChange("disconnected");
      assert.deepEqual(uiCalls("setStatus").at(-1), ["Connecting\u2026", "neutral", false]);
    });
  });

  describe("calls", () => {
    const HINT = "Check this site\u2019s permissions in your browser.";
    const callMessage = (action, video) => ({ type: MessageType.CALL, action, video });
    const features = (...names) => ({ type: MessageType.SETTINGS, disappearAfter: 0, version: 0, features: names });
    const lastControls = (uiCalls) => uiCalls("setChatControls").at(-1)[0];

    test("no Call before the chat opens, and tracks that come early go nowhere", async () => {
      const { connection } = await creatorConnecting();
      connection().options.onTrack({ track: "early" });
      assert.equal(FakeCall.made.length, 0);
    });

    test("the open chat makes one Call on its connection, and the call buttons follow whether it is idle", async () => {
      const { uiCalls, connection } = await openChat();
      assert.equal(FakeCall.made.length, 1);
      const [call] = FakeCall.made;
      assert.equal(call.options.connection, connection());
      assert.equal(call.options.permissionHint, HINT);
      assert.equal(lastControls(uiCalls).call, true);
      const STEPS = [
        // [busy reported, call buttons shown]
        [true, false],
        [false, true],
        [true, false],
        [false, true],
      ];
      for (const [busy, shown] of STEPS) {
        call.options.onBusyChange(busy);
        assert.deepEqual(lastControls(uiCalls), { end: true, call: shown });
      }
      call.options.onSystem("Missed call.");
      assert.deepEqual(uiCalls("addSystem").at(-1), ["Missed call."]);
    });

    test("the header's buttons, CALL messages, tracks and the screen feature reach the Call", async () => {
      const { uiCalls, connection } = await openChat();
      const [call] = FakeCall.made;
      const { onCall } = uiCalls("init")[0][0];
      onCall(false);
      onCall(true);
      connection().options.onMessage(callMessage("invite", true));
      connection().options.onTrack({ track: "remote" });
      connection().options.onMessage(features("edit", "seen", "screen", "pad"));
      connection().options.onMessage(features("edit", "seen", "pad"));
      assert.deepEqual(call.asked, [
        ["start", false],
        ["start", true],
        ["handleMessage", callMessage("invite", true)],
        ["handleTrack", { track: "remote" }],
        ["setScreenSharing", true],
        ["setScreenSharing", false],
      ]);
      assert.deepEqual(connection().sent.filter(({ type }) => type === MessageType.CALL), []);
    });

    test("the other side without calls: its line once, and the call buttons stay hidden", async () => {
      const { uiCalls, connection } = await openChat();
      connection().options.onMessage(features("edit", "seen", "pad", "no-calls"));
      assert.deepEqual(uiCalls("addSystem"), [["They\u2019re using the Linux app, which can\u2019t take calls yet."]]);
      assert.equal(lastControls(uiCalls).call, false);
      FakeCall.made[0].options.onBusyChange(false);
      assert.equal(lastControls(uiCalls).call, false);
    });

    test("without calls here: no Call, no buttons, and an invite is declined at once with its line", async () => {
      const { uiCalls, connection } = await openChat({ flags: { callsAvailable: false } });
      assert.equal(FakeCall.made.length, 0);
      assert.equal(lastControls(uiCalls).call, false);
      const before = uiCalls("addSystem").length;
      for (const action of ["accept", "end", "busy", "screen-on"]) connection().options.onMessage(callMessage(action, false));
      connection().options.onMessage(callMessage("invite", true));
      assert.deepEqual(connection().sent.filter(({ type }) => type === MessageType.CALL), [
        { type: MessageType.CALL, action: "decline", video: true },
      ]);
      assert.deepEqual(uiCalls("addSystem").slice(before), [
        ["They tried to call. Calls aren\u2019t in the Linux app yet; use Korvel in a browser for calls."],
      ]);
      uiCalls("init")[0][0].onCall(true);
      connection().options.onTrack({ track: "remote" });
    });

    test("the chat ending disposes the Call once and drops it", async (t) => {
      const ENDINGS = [
        ["the other side left", (made) => made.connection().close("peer-left")],
        ["this person ended it", (made) => made.controller.endChat()],
        ["the page went away", (made) => made.scope.listeners.pagehide()],
      ];
      for (const [name, ending] of ENDINGS) {
        await t.test(name, async () => {
          const made = await openChat();
          const [call] = FakeCall.made;
          const connection = made.connection();
          connection.peer = { close: () => connection.close("peer-left") };
          await ending(made);
          assert.deepEqual(call.asked, [["dispose"]]);
          made.uiCalls("init")[0][0].onCall(true);
          connection.options.onTrack({ track: "late" });
          made.controller.end("peer-left");
          assert.deepEqual(call.asked, [["dispose"]]);
        });
      }
    });
  });

  describe("ending", () => {
    test("ending while connecting sends no goodbye and shows you-ended", async () => {
      const { controller, uiCalls, connection, sockets } = await creatorConnecting();
      await controller.endChat();
      assert.deepEqual(connection().goodbyes, []);
      assert.deepEqual(connection().closes, ["you-ended"]);
      assert.deepEqual(uiCalls("showEnded"), [["you-ended"]]);
      assert.equal(sockets[0].closed, true);
    });

    test("ending an open chat says goodbye first; the end runs once", async () => {
      const { controller, uiCalls, connection } = await openChat();
      await controller.endChat();
      controller.end("network-lost");
      assert.deepEqual(connection().goodbyes, ["ended"]);
      assert.deepEqual(uiCalls("showEnded"), [["you-ended"]]);
    });

    test("the connection's own end reason reaches the end screen unchanged", async () => {
      const { uiCalls, connection } = await openChat();
      connection().close("tampered");
      assert.deepEqual(uiCalls("showEnded"), [["tampered"]]);
    });

    test("leaving the page closes the link at once, without a goodbye", async () => {
      const { scope, connection, sockets } = await openChat();
      let peerClosed = false;
      connection().peer = { close: () => (peerClosed = true) };
      scope.listeners.pagehide();
      assert.equal(peerClosed, true);
      assert.deepEqual(connection().goodbyes, []);
      assert.equal(sockets[0].closed, true);
    });

    test("the website asks the browser to confirm leaving an open chat only", async () => {
      const { scope } = await openChat();
      const event = { prevented: false, preventDefault() { this.prevented = true; } };
      scope.listeners.beforeunload(event);
      assert.equal(event.prevented, true);
      const app = makeController({ flags: { isApp: true } });
      app.controller.load();
      assert.equal(app.scope.listeners.beforeunload, undefined);
    });
  });

  describe("opening another invite", () => {
    test("before the room is reported: replaced without a question", async () => {
      const { controller, asked, env, uiCalls } = makeController();
      controller.load();
      assert.equal(controller.pasteInvite(`${ORIGIN}/${INVITE}`), true);
      await settle();
      assert.deepEqual(asked, []);
      assert.equal(env.sessionStore.get("pendingInvite"), INVITE);
      assert.deepEqual(uiCalls("replaceState").at(-1), ["/"]);
      assert.equal(uiCalls("reload").length, 1);
    });

    test("on an open chat: the question first, then the goodbye, then the reload", async () => {
      const { controller, asked, calls, connection } = await openChat();
      controller.pasteInvite(INVITE);
      await settle();
      assert.equal(asked.length, 1);
      assert.deepEqual(asked[0], ["Leave this chat?", "Opening the new invite ends this chat for both of you.", "Leave and open invite"]);
      assert.deepEqual(connection().goodbyes, ["ended"]);
      const order = calls.map(([name]) => name).filter((name) => name === "showEnded" || name === "reload");
      assert.deepEqual(order, ["showEnded", "reload"]);
    });

    test("declining the question keeps the chat", async () => {
      const { controller, uiCalls, connection } = await openChat({ ask: false });
      controller.pasteInvite(INVITE);
      await settle();
      assert.deepEqual(connection().goodbyes, []);
      assert.deepEqual(uiCalls("reload"), []);
      assert.equal(controller.phase, "open");
    });

    test("without session storage the invite rides in the address's fragment instead", async () => {
      const { controller, uiCalls } = makeController({ sessionWritable: false });
      controller.load();
      controller.pasteInvite(INVITE);
      await settle();
      assert.deepEqual(uiCalls("replaceState").at(-1), [`/${INVITE}`]);
    });

    test("text that is no invite for this server is not taken", () => {
      const { controller, scope } = makeController();
      controller.load();
      for (const text of ["hello", `https://elsewhere.test/${INVITE}`, `${ORIGIN}/#${ROOM}`]) {
        assert.equal(controller.pasteInvite(text), false, text);
      }
      assert.equal(scope.korvelWindowFocused, undefined, "the website defines no shell callbacks");
    });

    test("inside an app the shell's invite callback pastes; the desktop side gets its four callbacks", () => {
      const { controller, scope, uiCalls } = makeController({ flags: { isApp: true, isDesktopApp: true } });
      controller.load();
      assert.equal(typeof scope.korvelOpenInvite, "function");
      assert.equal(scope.korvelOpenInvite("not an invite"), false);
      assert.equal(scope.korvelWindowFocused, windowFocusChanged, "the shell's focus reports reach the alerts");
      const [[callbacks]] = uiCalls("initDesktop");
      assert.deepEqual(Object.keys(callbacks).sort(), ["busy", "leave", "newChat", "openSettings"]);
      assert.equal(callbacks.busy(), false);
    });
  });
});
