import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { CALL_TEXTS } from "../../public/modules/call.js";
import { CALL_RING_TIMEOUT_MS } from "../../public/modules/config.js";
import { FakeElement, FakeStream, FakeTrack, callPair, callSide, settle } from "./support/fake-call.js";

const HINT = "Check this site\u2019s permissions in your browser.";
const NO_MEDIA = `Couldn\u2019t use your microphone or camera. ${HINT}`;
const NO_CAMERA = "Your camera can\u2019t be used, so they\u2019ll hear you but not see you.";

/** `a` calls `b`, `b` accepts, and both are active. */
async function activeCall(video, pair = callPair()) {
  pair.a.call.start(video);
  await pair.deliver();
  pair.b.call.accept();
  await pair.deliver();
  assert.equal(pair.a.call.state, "active");
  assert.equal(pair.b.call.state, "active");
  return pair;
}

/** What a side shows and holds, in one record that a table can compare. */
function facts(side) {
  const { doc, call, ringing, media } = side;
  return {
    state: call.state,
    banner: doc.get("callBanner").hidden ? null : doc.get("callBannerText").textContent,
    screen: !doc.get("callScreen").hidden,
    ringing: ringing.ringing,
    liveTracks: media.liveTracks.length,
  };
}

const IDLE = Object.freeze({ state: "idle", banner: null, screen: false, ringing: false, liveTracks: 0 });

// Each case plays the two people of one chat; `a` and `b` are what each ends with: the lines added
// to their chat, the CALL actions they sent, and what they show and hold.
const EDGE_CASES = [
  {
    name: "both press call at the same moment: each answers the other busy",
    async run({ a, b, deliver }) {
      a.call.start(false);
      b.call.start(false);
      await deliver();
    },
    a: { lines: [CALL_TEXTS.busy], actions: ["invite", "busy"], ...IDLE },
    b: { lines: [CALL_TEXTS.busy], actions: ["invite", "busy"], ...IDLE },
  },
  {
    name: "the caller hangs up while the callee's banner rings",
    async run({ a, b, deliver }) {
      a.call.start(true);
      await deliver();
      assert.equal(facts(b).banner, "Incoming video call");
      assert.equal(b.ringing.ringing, true);
      a.call.hangUp();
      await deliver();
    },
    a: { lines: ["Call cancelled."], actions: ["invite", "end"], ...IDLE },
    b: { lines: ["Missed call."], actions: [], ...IDLE },
  },
  {
    name: "nobody answers for 45 seconds",
    async run({ a, b, deliver, advance }) {
      a.call.start(false);
      await deliver();
      await advance(CALL_RING_TIMEOUT_MS - 1);
      assert.equal(a.call.state, "outgoing");
      assert.equal(b.call.state, "incoming");
      await advance(1);
      await deliver();
    },
    a: { lines: ["No answer."], actions: ["invite", "end"], ...IDLE },
    b: { lines: ["Missed call."], actions: [], ...IDLE },
  },
  {
    name: "accept as the 45 seconds run out, the end arriving while the callee's media is set up",
    async run({ a, b, deliver, advance }) {
      a.call.start(true);
      await deliver();
      await advance(CALL_RING_TIMEOUT_MS - 1);
      b.media.hold = true;
      b.call.accept();
      await advance(1);
      await deliver();
      b.media.release();
      await deliver();
    },
    a: { lines: ["No answer."], actions: ["invite", "end"], ...IDLE },
    b: { lines: ["Missed call."], actions: [], ...IDLE },
  },
  {
    name: "accept as the 45 seconds run out, the end arriving after the callee activated",
    async run({ a, b, deliver, advance }) {
      a.call.start(true);
      await deliver();
      await advance(CALL_RING_TIMEOUT_MS - 1);
      b.call.accept();
      await settle();
      assert.equal(b.call.state, "active");
      await advance(1);
      await deliver();
    },
    a: { lines: ["No answer."], actions: ["invite", "end"], ...IDLE },
    b: { lines: ["Call ended \u00b7 0:00"], actions: ["accept"], ...IDLE },
  },
  {
    name: "the callee declines",
    async run({ a, b, deliver }) {
      a.call.start(false);
      await deliver();
      b.call.decline();
      await deliver();
    },
    a: { lines: ["Call declined."], actions: ["invite"], ...IDLE },
    b: { lines: ["You declined the call."], actions: ["decline"], ...IDLE },
  },
  {
    name: "the caller's microphone can't be used: nothing rings",
    async run({ a, deliver }) {
      a.media.microphone = false;
      a.call.start(true);
      await deliver();
    },
    a: { lines: [NO_MEDIA], actions: [], ...IDLE },
    b: { lines: [], actions: [], ...IDLE },
  },
  {
    name: "the callee's microphone can't be used: the call is declined",
    async run({ a, b, deliver }) {
      b.media.microphone = false;
      a.call.start(false);
      await deliver();
      b.call.accept();
      await deliver();
    },
    a: { lines: ["Call declined."], actions: ["invite"], ...IDLE },
    b: { lines: [NO_MEDIA], actions: ["decline"], ...IDLE },
  },
  {
    name: "a video call without a camera on either side goes ahead by voice",
    async run(pair) {
      pair.a.media.camera = false;
      pair.b.media.camera = false;
      await activeCall(true, pair);
      for (const side of [pair.a, pair.b]) {
        assert.equal(side.doc.get("cameraButton").hidden, true);
        assert.equal(side.doc.get("localVideo").hidden, true);
        assert.equal(side.doc.get("callScreen").classList.contains("voice"), false);
      }
      await pair.advance(72 * 60 * 1000 + 3000);
      pair.b.call.hangUp();
      await pair.deliver();
    },
    a: { lines: [NO_CAMERA, "Call ended \u00b7 72:03"], actions: ["invite"], ...IDLE },
    b: { lines: [NO_CAMERA, "Call ended \u00b7 72:03"], actions: ["accept", "end"], ...IDLE },
  },
  {
    name: "an invite while a call is active is answered busy and the call goes on",
    async run(pair) {
      await activeCall(false, pair);
      pair.a.call.handleMessage({ action: "invite", video: true });
      assert.equal(pair.a.call.state, "active");
      assert.deepEqual(pair.a.connection.sent.at(-1), { action: "busy", video: true });
      await pair.advance(65000);
      pair.a.call.hangUp();
      await pair.deliver();
    },
    a: { lines: ["Call ended \u00b7 1:05"], actions: ["invite", "busy", "end"], ...IDLE },
    b: { lines: ["Call ended \u00b7 1:05"], actions: ["accept"], ...IDLE },
  },
  {
    name: "an end while still calling: their call crossed ours, and our ring there is called off",
    async run({ a, b, deliver }) {
      a.call.start(false);
      await settle();
      b.media.hold = true;
      b.call.start(false);  // b is calling too, its devices not ready yet: a's invite finds it busy
      await deliver();
      assert.deepEqual(a.lines, [CALL_TEXTS.busy]);
      b.media.release();  // b's invite now rings at a, which gives up at once
      await deliver();
      assert.equal(a.call.state, "incoming");
      a.call.decline();
      await deliver();
    },
    a: { lines: [CALL_TEXTS.busy, "You declined the call."], actions: ["invite", "decline"], ...IDLE },
    b: { lines: ["Call declined."], actions: ["busy", "invite"], ...IDLE },
  },
];

describe("Call", () => {
  describe("two people", () => {
    for (const { name, run, a, b } of EDGE_CASES) {
      test(name, async () => {
        const pair = callPair();
        await run(pair);
        for (const [side, expected] of [[pair.a, a], [pair.b, b]]) {
          const { lines, actions, ...shown } = expected;
          assert.deepEqual(side.lines, lines);
          assert.deepEqual(side.connection.actions, actions);
          assert.deepEqual(facts(side), shown);
          assert.equal(side.clock.pending, 0, "no timer outlives the call");
        }
      });
    }

    test("an end crossing an invite while calling: the call that already rang is called off there", async () => {
      const { a, b, deliver } = callPair();
      a.call.start(false);
      b.call.start(false);
      await settle();
      // a's invite reached b, which answered busy; a gave up before reading it, and its end
      // reaches b while b's own invite rings at a.
      b.call.handleMessage({ action: "invite", video: false });
      a.call.hangUp();
      a.call.handleMessage({ action: "invite", video: false });
      b.call.handleMessage({ action: "end", video: false });
      assert.deepEqual(b.lines, [CALL_TEXTS.busy]);
      assert.deepEqual(b.connection.actions, ["invite", "busy", "end"]);
      a.call.handleMessage({ action: "end", video: false });
      assert.deepEqual(a.lines, ["Call cancelled.", "Missed call."]);
      await deliver();
      assert.equal(a.call.state, "idle");
      assert.equal(b.call.state, "idle");
    });

    test("a video call: banner, ringing, the call screen on both sides and its running time", async () => {
      const pair = callPair();
      const { a, b } = pair;
      a.call.start(true);
      await settle();
      assert.equal(a.doc.get("callStatus").textContent, "Calling\u2026");
      assert.equal(a.doc.get("callScreen").hidden, false);
      assert.deepEqual(a.doc.get("localVideo").srcObject.getTracks(), a.media.streams[0].getVideoTracks());
      assert.deepEqual(a.busy, [true]);
      await pair.deliver();
      assert.equal(b.doc.get("callBanner").hidden, false);
      assert.equal(b.doc.get("callBannerText").textContent, "Incoming video call");
      assert.equal(b.doc.get("callScreen").hidden, true);
      assert.equal(b.media.requests.length, 0, "the callee's devices stay off until it accepts");
      b.doc.get("callAccept").click();
      await pair.deliver();
      for (const side of [a, b]) {
        assert.equal(side.doc.get("callStatus").textContent, "0:00");
        assert.equal(side.doc.get("remoteVideo").srcObject, side.call.remote);
        assert.ok(side.doc.get("remoteVideo").plays > 0);
        assert.equal(side.connection.renegotiationEnabled, true);
        assert.deepEqual(side.connection.sending(), ["microphone", "camera"]);
        assert.equal(side.doc.get("shareButton").hidden, true, "sharing needs the other side's screen feature");
      }
      await pair.advance(999);
      assert.equal(a.doc.get("callStatus").textContent, "0:00");
      await pair.advance(1);
      assert.equal(a.doc.get("callStatus").textContent, "0:01");
      await pair.advance(64000);
      assert.equal(b.doc.get("callStatus").textContent, "1:05");
      b.doc.get("hangUpButton").click();
      await pair.deliver();
      for (const side of [a, b]) {
        assert.deepEqual(side.busy, [true, false]);
        assert.deepEqual(side.connection.sending(), [null, null], "the senders stay, without tracks");
        assert.equal(side.doc.get("remoteVideo").srcObject, null);
        assert.equal(side.doc.get("localVideo").srcObject, null);
      }
    });

    test("a voice call shows the phone symbol and no preview", async () => {
      const { a, b } = await activeCall(false);
      for (const side of [a, b]) {
        assert.equal(side.doc.get("callScreen").classList.contains("voice"), true);
        assert.equal(side.doc.avatar.hidden, false);
        assert.equal(side.doc.get("cameraButton").hidden, true);
        assert.equal(side.doc.get("localVideo").hidden, true);
        assert.deepEqual(side.connection.sending(), ["microphone"]);
      }
      assert.deepEqual(a.connection.sent, [{ action: "invite", video: false }]);
      assert.deepEqual(b.connection.sent, [{ action: "accept", video: false }]);
      assert.equal(b.doc.get("callBannerText").textContent, "Incoming voice call");
    });

    test("a second call swaps its tracks into the first call's senders", async () => {
      const pair = await activeCall(true);
      pair.a.call.hangUp();
      await pair.deliver();
      await activeCall(true, pair);
      assert.equal(pair.a.connection.negotiations, 2);
      assert.deepEqual(pair.a.connection.sending(), ["microphone", "camera"]);
      assert.notEqual(pair.a.connection.senders[0].track, pair.a.media.streams[0].getAudioTracks()[0]);
    });

    test("late messages and messages out of place change nothing", async (t) => {
      const cases = [
        ["idle", { action: "accept", video: false }],
        ["idle", { action: "decline", video: false }],
        ["idle", { action: "busy", video: false }],
        ["idle", { action: "end", video: false }],
        ["idle", { action: "screen-on", video: false }],
        ["ringing here", { action: "accept", video: false }],
        ["ringing here", { action: "busy", video: false }],
        ["ringing here", { action: "screen-on", video: false }],
        ["our devices are asked for", { action: "accept", video: false }],
        ["our devices are asked for", { action: "screen-on", video: false }],
      ];
      for (const [where, message] of cases) {
        await t.test(`${message.action} while ${where}`, async () => {
          const side = callSide();
          if (where === "ringing here") side.call.handleMessage({ action: "invite", video: false });
          if (where === "our devices are asked for") {
            side.media.hold = true;
            side.call.start(false);
          }
          const before = facts(side);
          side.call.handleMessage(message);
          await settle();
          assert.deepEqual(facts(side), before);
          assert.deepEqual(side.lines, []);
          assert.deepEqual(side.connection.sent, []);
          assert.equal(side.doc.get("callScreen").classList.contains("remote-sharing"), false);
        });
      }
    });
  });

  describe("the chat ending", () => {
    const MOMENTS = [
      ["while calling", async (pair) => {
        pair.a.call.start(true);
        await pair.deliver();
      }],
      ["while the caller's devices are asked for", async (pair) => {
        pair.a.media.hold = true;
        pair.a.call.start(true);
        await settle();
      }],
      ["during an active call", (pair) => activeCall(true, pair)],
      ["while the other side shares its screen", async (pair) => {
        await activeCall(true, pair);
        pair.b.call.setScreenSharing(true);
        await pair.b.call.startSharing();
        await pair.deliver();
      }],
    ];
    for (const [name, reach] of MOMENTS) {
      test(`${name}: everything stops and nothing is sent`, async () => {
        const pair = callPair();
        await reach(pair);
        const sent = pair.a.connection.sent.length;
        pair.a.call.dispose();
        pair.a.media.release();
        await settle();
        assert.deepEqual(facts(pair.a), IDLE);
        assert.equal(pair.a.connection.sent.length, sent);
        assert.equal(pair.a.doc.get("callScreen").classList.names.length, 0);
        assert.equal(pair.a.clock.pending > 0, pair.b.call.state !== "idle", "only the other side's timers run");
        pair.a.call.handleMessage({ action: "invite", video: false });
        pair.a.doc.get("muteButton").click();
        assert.deepEqual(facts(pair.a), IDLE);
        assert.equal(pair.a.connection.sent.length, sent);
      });
    }

    test("while the banner rings: the ringing stops and nothing is sent", async () => {
      const pair = callPair();
      pair.a.call.start(false);
      await pair.deliver();
      pair.b.call.dispose();
      assert.deepEqual(facts(pair.b), IDLE);
      assert.deepEqual(pair.b.connection.sent, []);
      assert.deepEqual(pair.b.lines, []);
    });

    test("while the callee's devices are asked for: they are stopped when they come", async () => {
      const pair = callPair();
      pair.a.call.start(true);
      await pair.deliver();
      pair.b.media.hold = true;
      pair.b.call.accept();
      pair.b.call.dispose();
      pair.b.media.release();
      await settle();
      assert.deepEqual(facts(pair.b), IDLE);
      assert.deepEqual(pair.b.connection.sent, []);
    });
  });

  describe("screen sharing", () => {
    async function sharingAllowed(video) {
      const pair = await activeCall(video);
      pair.a.call.setScreenSharing(true);
      pair.b.call.setScreenSharing(true);
      return pair;
    }

    test("in a voice call it renegotiates once; stopping sends no video, and again swaps in place", async () => {
      const { a, b, deliver } = await sharingAllowed(false);
      assert.equal(a.doc.get("shareButton").hidden, false);
      assert.equal(a.connection.negotiations, 1);
      a.doc.get("shareButton").click();
      await settle();
      assert.equal(a.connection.negotiations, 2);
      assert.deepEqual(a.connection.sending(), ["microphone", "screen"]);
      assert.equal(a.doc.get("callScreen").classList.contains("sharing"), true);
      assert.equal(a.doc.get("sharingNote").hidden, false);
      assert.equal(a.doc.get("shareButton").getAttribute("aria-pressed"), "true");
      assert.equal(a.doc.get("shareButton").getAttribute("aria-label"), "Stop sharing your screen");
      await deliver();
      assert.equal(b.doc.get("callScreen").classList.contains("remote-sharing"), true);
      assert.equal(b.doc.avatar.hidden, true, "the other side's screen replaces the phone symbol");
      a.doc.get("shareButton").click();
      await deliver();
      assert.deepEqual(a.connection.sending(), ["microphone", null]);
      assert.equal(a.media.liveTracks.filter((track) => track.label === "screen").length, 0);
      assert.equal(a.doc.get("callScreen").classList.contains("sharing"), false);
      assert.equal(a.doc.get("sharingNote").hidden, true);
      assert.equal(a.doc.get("shareButton").title, "Share your screen");
      assert.equal(b.doc.get("callScreen").classList.contains("remote-sharing"), false);
      assert.equal(b.doc.avatar.hidden, false);
      await a.call.startSharing();
      assert.equal(a.connection.negotiations, 2);
      assert.deepEqual(a.connection.actions, ["invite", "screen-on", "screen-off", "screen-on"]);
    });

    test("in a video call the camera goes out again when sharing stops", async () => {
      const { a } = await sharingAllowed(true);
      await a.call.startSharing();
      assert.deepEqual(a.connection.sending(), ["microphone", "screen"]);
      assert.equal(a.connection.negotiations, 2);
      await a.call.stopSharing();
      assert.deepEqual(a.connection.sending(), ["microphone", "camera"]);
    });

    test("the platform's own stop control ends it as the button does", async () => {
      const { a, b, deliver } = await sharingAllowed(true);
      await a.call.startSharing();
      await deliver();
      const [screenTrack] = a.media.streams.at(-1).getVideoTracks();
      screenTrack.endByPlatform();
      await deliver();
      assert.equal(a.call.sharing, false);
      assert.deepEqual(a.connection.actions.slice(-2), ["screen-on", "screen-off"]);
      assert.deepEqual(a.connection.sending(), ["microphone", "camera"]);
      assert.equal(b.doc.get("callScreen").classList.contains("remote-sharing"), false);
    });

    test("offered only while active, with the other side's screen feature and display capture here", async (t) => {
      const cases = [
        // [their feature, display capture here, button shown once active]
        [true, true, true],
        [false, true, false],
        [true, false, false],
      ];
      for (const [feature, capture, shown] of cases) {
        await t.test(`feature ${feature}, capture ${capture}`, async () => {
          const side = callSide({ displayCapture: capture });
          side.call.setScreenSharing(feature);
          await side.call.start(true);
          assert.equal(side.doc.get("shareButton").hidden, true, "never while calling");
          side.call.setScreenSharing(feature);  // told again while calling: still not offered
          assert.equal(side.doc.get("shareButton").hidden, true);
          side.call.handleMessage({ action: "accept", video: true });
          assert.equal(side.call.state, "active");
          assert.equal(side.doc.get("shareButton").hidden, !shown);
          await side.call.startSharing();
          assert.equal(side.call.sharing, shown);
          side.call.hangUp();
          assert.equal(side.doc.get("shareButton").hidden, true, "every reset hides it");
          side.call.handleMessage({ action: "invite", video: true });
          side.call.setScreenSharing(feature);
          assert.equal(side.doc.get("shareButton").hidden, true, "never while ringing");
        });
      }
    });

    test("a closed picker is no error; a call ended while it was open stops the screen", async () => {
      const { a, b, deliver } = await sharingAllowed(true);
      a.media.screenRefused = true;
      await a.call.startSharing();
      assert.equal(a.call.sharing, false);
      assert.deepEqual(a.connection.actions, ["invite"]);
      assert.deepEqual(a.lines, []);
      a.media.screenRefused = false;
      a.media.hold = true;
      const sharing = a.call.startSharing();
      b.call.hangUp();
      await deliver();
      a.media.release();
      await sharing;
      assert.equal(a.call.sharing, false);
      assert.equal(a.media.liveTracks.length, 0);
      assert.deepEqual(a.connection.actions, ["invite"]);
    });

    test("stopped, or the call ended, while the screen's track is swapped in: no screen-on", async (t) => {
      const ENDINGS = [
        ["stop", (pair) => pair.a.call.stopSharing()],
        ["hang up", (pair) => pair.a.call.hangUp()],
        ["dispose", (pair) => pair.a.call.dispose()],
      ];
      for (const [name, end] of ENDINGS) {
        await t.test(name, async () => {
          const pair = await sharingAllowed(true);
          // The screen's swap waits for the test; any later one goes through.
          const peer = pair.a.connection.peer;
          const swap = peer.setVideoTrack.bind(peer);
          let swapped;
          peer.setVideoTrack = (...args) => new Promise((resolve) => {
            peer.setVideoTrack = swap;
            swapped = () => swap(...args).then(resolve);
          });
          const sharing = pair.a.call.startSharing();
          await settle();
          await end(pair);
          swapped();
          await sharing;
          assert.ok(!pair.a.connection.actions.includes("screen-on"));
          assert.equal(pair.a.doc.get("callScreen").classList.contains("sharing"), false);
          assert.equal(pair.a.media.liveTracks.filter((track) => track.label === "screen").length, 0);
        });
      }
    });

    test("a failed track swap is ignored", async () => {
      const { a } = await sharingAllowed(false);
      a.connection.peer.setVideoTrack = () => Promise.reject(new Error("refused"));
      await a.call.startSharing();
      assert.equal(a.call.sharing, true);
      await a.call.stopSharing();
      assert.deepEqual(a.connection.actions, ["invite", "screen-on", "screen-off"]);
    });
  });

  describe("toggles", () => {
    const TOGGLES = [
      // [button, track kind, labels when pressed and not]
      ["muteButton", "audio", "Unmute", "Mute"],
      ["cameraButton", "video", "Turn camera on", "Turn camera off"],
    ];
    for (const [id, kind, pressedLabel, label] of TOGGLES) {
      test(`${id}: pressed turns every ${kind} track off, released on again`, async () => {
        const { a } = await activeCall(true);
        const button = a.doc.get(id);
        const tracks = () => a.media.streams[0].getTracks().filter((track) => track.kind === kind);
        button.click();
        assert.deepEqual(tracks().map((track) => track.enabled), [false]);
        assert.deepEqual([button.getAttribute("aria-pressed"), button.getAttribute("aria-label"), button.title], ["true", pressedLabel, pressedLabel]);
        assert.ok(a.media.streams[0].getTracks().filter((track) => track.kind !== kind).every((track) => track.enabled));
        button.click();
        assert.deepEqual(tracks().map((track) => track.enabled), [true]);
        assert.deepEqual([button.getAttribute("aria-pressed"), button.getAttribute("aria-label"), button.title], ["false", label, label]);
      });
    }

    test("do nothing without local media", () => {
      const side = callSide();
      side.call.toggleMute();
      side.call.toggleCamera();
      assert.equal(side.doc.get("muteButton").getAttribute("aria-pressed"), null);
    });

    test("a mute chosen while it rings carries over, the button and the track agreeing", async () => {
      const pair = callPair();
      pair.a.call.start(true);
      await pair.deliver();
      pair.a.doc.get("muteButton").click();
      pair.b.call.accept();
      await pair.deliver();
      assert.equal(pair.a.call.state, "active");
      assert.equal(pair.a.doc.get("muteButton").getAttribute("aria-pressed"), "true");
      assert.equal(pair.a.media.streams[0].getAudioTracks()[0].enabled, false);
      pair.a.call.hangUp();
      await activeCall(true, pair);
      assert.equal(pair.a.doc.get("muteButton").getAttribute("aria-pressed"), "false", "a new call starts unmuted");
      assert.equal(pair.a.media.streams.at(-1).getAudioTracks()[0].enabled, true);
    });
  });

  describe("the running time", () => {
    test("each update lands on the call's next whole second, however late the timer fired", async () => {
      const side = callSide({ lateness: 30 });
      side.call.handleMessage({ action: "invite", video: false });
      await side.call.accept();
      side.clock.advance(1029);
      assert.equal(side.doc.get("callStatus").textContent, "0:00");
      for (let second = 1; second <= 10; second += 1) {
        side.clock.advance(second === 1 ? 1 : 1000);
        assert.equal(side.doc.get("callStatus").textContent, `0:${String(second).padStart(2, "0")}`);
      }
    });
  });

  describe("pictures drawn on a canvas of the page", () => {
    test("show as that canvas in the video's place, for the other side's picture and the preview", async () => {
      const pair = callPair();
      const { a } = pair;
      // The desktop program's tracks: canvases' captured streams.
      const drawnTrack = (kind) => Object.assign(new FakeTrack(kind), { canvas: new FakeElement("canvas") });
      const camera = drawnTrack("video");
      a.media.getCallMedia = async () => new FakeStream([new FakeTrack("audio"), camera]);
      a.call.start(true);
      await settle();
      const local = a.doc.get("localVideo");
      local.className = "local-video";
      assert.equal(local.followedBy, camera.canvas);
      assert.equal(local.style.display, "none");
      assert.equal(camera.canvas.hidden, false);
      // The hidden element plays nothing: that would only copy every frame once more.
      assert.equal(local.srcObject, null);
      await pair.deliver();
      await pair.b.call.accept();
      await pair.deliver();
      const remote = a.doc.get("remoteVideo");
      remote.className = "remote-video";
      const picture = drawnTrack("video");
      a.call.handleTrack({ track: picture });
      assert.equal(remote.followedBy, picture.canvas);
      assert.equal(picture.canvas.className, "remote-video");
      assert.equal(remote.style.display, "none");
      assert.equal(remote.srcObject, null);
      a.call.hangUp();
      assert.equal(remote.followedBy, null);
      assert.equal(local.followedBy, null);
      assert.equal(remote.style.display, "");
    });
  });

  describe("remote tracks", () => {
    test("each is collected once, and played only while a call is active", async () => {
      const side = callSide();
      const audio = new FakeTrack("audio");
      const video = new FakeTrack("video");
      side.call.handleTrack({ track: audio, streams: [new FakeStream([audio])] });
      side.call.handleTrack({ track: audio });
      assert.deepEqual(side.call.remote.getTracks(), [audio]);
      assert.equal(side.doc.get("remoteVideo").plays, 0);
      side.call.handleMessage({ action: "invite", video: true });
      await side.call.accept();
      const element = side.doc.get("remoteVideo");
      const plays = element.plays;
      const given = [];
      let current = element.srcObject;
      Object.defineProperty(element, "srcObject", {
        get: () => current,
        set: (value) => {
          current = value;
          given.push(value);
        },
      });
      side.call.handleTrack({ track: video });
      assert.deepEqual(side.call.remote.getTracks(), [audio, video]);
      assert.equal(element.plays, plays + 1);
      // A track the stream gained is played by giving the element the stream afresh; a track it
      // already had changes nothing.
      assert.equal(given.at(-1), side.call.remote);
      const givenOnce = given.length;
      side.call.handleTrack({ track: video });
      assert.equal(given.length, givenOnce);
      side.call.hangUp();
      assert.deepEqual(side.call.remote.getTracks(), [audio, video], "the stream stays for the next call");
    });
  });

  describe("answering", () => {
    test("Accept pressed again while the devices are asked for asks once and accepts once", async () => {
      const pair = callPair();
      pair.a.call.start(false);
      await pair.deliver();
      pair.b.media.hold = true;
      pair.b.call.accept();
      pair.b.call.accept();
      pair.b.media.release();
      await pair.deliver();
      assert.equal(pair.b.media.requests.length, 1);
      assert.deepEqual(pair.b.connection.actions, ["accept"]);
      assert.equal(pair.a.call.state, "active");
    });
  });

  describe("the ringing", () => {
    test("rings once per invite and stops at every way out of incoming", async (t) => {
      const WAYS_OUT = [
        ["accept", (side) => side.call.accept()],
        ["decline", (side) => side.call.decline()],
        ["end", (side) => side.call.handleMessage({ action: "end", video: false })],
        ["time-out", (side) => side.clock.advance(CALL_RING_TIMEOUT_MS)],
        ["dispose", (side) => side.call.dispose()],
      ];
      for (const [name, leave] of WAYS_OUT) {
        await t.test(name, async () => {
          const side = callSide();
          side.call.handleMessage({ action: "invite", video: false });
          assert.deepEqual([side.ringing.ringing, side.ringing.starts], [true, 1]);
          await leave(side);
          assert.equal(side.ringing.ringing, false);
          assert.equal(side.doc.get("callBanner").hidden, true);
        });
      }
    });
  });
});
