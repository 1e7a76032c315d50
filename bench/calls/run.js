// Calls between two headless Chromium pages on loopback through a real korvel-server:
//  - set-up: from the callee pressing Accept to the first decoded frame of the other side's
//    video, on each side, for the chat's first video call, against a bare pair of peer
//    connections that add the same fake tracks over an open data channel in the same run;
//  - text during a call: how long a chat text takes to arrive while a video call runs, against
//    the same chat before and after the call; and, for scale, a bare data-channel message
//    before, during and after the bare pair's call.
// Usage: node bench/calls/run.js [rounds] [texts]   (defaults 5 and 10: texts during each call,
//   and as many idle, half before the call and half after)

import { existsSync } from "node:fs";
import { loadavg } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { createInvite, joinChat } from "../../tests/browser/support/chat.js";
import { launchBrowser, newPerson, startServer } from "../../tests/browser/support/harness.js";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SERVER_BIN = process.env.KORVEL_SERVER_BIN ?? path.resolve(HERE, "../../build/server/korvel-server");
/** Longest any one step may take before the run is abandoned. */
const STEP_LIMIT_MS = 60000;
/** Time given to a call's media to settle before texts are timed during it. */
const SETTLE_MS = 2000;

const [roundsArg, textsArg] = process.argv.slice(2);
const rounds = Number(roundsArg ?? 5);
const texts = Number(textsArg ?? 10);
if (!Number.isInteger(rounds) || rounds < 1 || !Number.isInteger(texts) || texts < 1) {
  console.error("usage: node bench/calls/run.js [rounds >= 1] [texts >= 1]");
  process.exit(2);
}
if (!existsSync(SERVER_BIN)) {
  console.error(`no korvel-server at ${SERVER_BIN}: build it with "cmake --build build -j2 --target korvel-server"`);
  process.exit(2);
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `read` until `done` holds, and returns the reading that made it hold. */
async function pollUntil(read, done, what) {
  const deadline = Date.now() + STEP_LIMIT_MS;
  for (;;) {
    const reading = await read();
    if (done(reading)) return reading;
    if (Date.now() > deadline) throw new Error(`${what} took longer than ${STEP_LIMIT_MS} ms`);
    await pause(20);
  }
}

// ---------------------------------------------------------------------------------------------
// Run in the pages

/**
 * Init script, in the chat's pages and the bare ones alike: notes when the first frame of each
 * remote video track is decoded (read from a copy of the track, so the page's own video element
 * is left alone) and each time the signalling settles (state stable).
 */
function probe() {
  const Native = window.RTCPeerConnection;
  const now = () => performance.timeOrigin + performance.now();
  window.__firstFrames = [];
  window.__settled = [];
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("signalingstatechange", () => {
        if (this.signalingState === "stable") window.__settled.push(now());
      });
      this.addEventListener("track", ({ track }) => {
        if (track.kind !== "video") return;
        const copy = track.clone();
        const reader = new MediaStreamTrackProcessor({ track: copy }).readable.getReader();
        reader.read().then(({ value }) => {
          window.__firstFrames.push(now());
          value?.close();
          reader.cancel();
          copy.stop();
        });
      });
    }
  };
}

/**
 * From `acceptedAt`, on each side: when the other side's first video frame was decoded, and when
 * the signalling last settled before it (the descriptions' part of the set-up).
 */
async function setupTimes(caller, callee, acceptedAt) {
  const sides = await Promise.all([caller, callee].map(async (page) => {
    const frame = await pollUntil(() => page.evaluate(() => window.__firstFrames[0]), Boolean, "the first frame");
    const settled = await page.evaluate(() => window.__settled);
    return { frame: frame - acceptedAt, settled: Math.max(...settled.filter((at) => at <= frame)) - acceptedAt };
  }));
  return {
    caller: sides[0].frame,
    callee: sides[1].frame,
    settled: Math.max(sides[0].settled, sides[1].settled),
  };
}

/** Notes when each text from the other side first shows in the list. */
function watchArrivals() {
  const now = () => performance.timeOrigin + performance.now();
  window.__arrivals = {};
  new MutationObserver(() => {
    for (const text of document.querySelectorAll("#messages .msg-row:not(.me) .msg-text")) {
      window.__arrivals[text.textContent] ??= now();
    }
  }).observe(document.getElementById("messages"), { childList: true, subtree: true });
}

/**
 * Types `text`, which announces typing as a person's typing does, and presses Send a moment
 * later; returns when it pressed. The text alone is timed, not the typing signal ahead of it.
 */
async function sendText(text) {
  const input = document.getElementById("messageInput");
  input.value = text;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  await new Promise((resolve) => setTimeout(resolve, 300));
  const at = performance.timeOrigin + performance.now();
  document.getElementById("sendButton").click();
  return at;
}

/** The callee presses Accept; returns when it pressed. */
function pressAccept() {
  const at = performance.timeOrigin + performance.now();
  document.getElementById("callAccept").click();
  return at;
}

// ---------------------------------------------------------------------------------------------

/**
 * Sends `count` messages, one at a time, alternating direction; the milliseconds each took to
 * arrive. `send` runs in the sending page and returns when it sent; `arrival` runs in the other
 * and returns when the text arrived, or nothing yet.
 */
async function latencies(pages, label, count, send, arrival) {
  const taken = [];
  for (let i = 0; i < count; i++) {
    const [from, to] = i % 2 === 0 ? pages : [...pages].reverse();
    const text = `${label} ${i} ${Math.random().toString(36).slice(2)}`;
    const sentAt = await from.evaluate(send, text);
    const arrivedAt = await pollUntil(() => to.evaluate(arrival, text), Boolean, `"${text}"`);
    taken.push(arrivedAt - sentAt);
  }
  return taken;
}

/** `texts` during a call; as many idle, half before it and half after. */
const countFor = (label) => (label === "during" ? texts : Math.ceil(texts / 2));
const textLatencies = (pages, label) =>
  latencies(pages, label, countFor(label), sendText, (text) => window.__arrivals[text]);
const pingLatencies = (pages, label) =>
  latencies(pages, label, countFor(label), (text) => window.bareCall.ping(text), (text) => window.bareCall.pinged(text));

/** One chat, one video call in it: set-up from Accept to first frames, and texts before, during and after. */
async function chatRound(browser, origin, creatorCalls) {
  const people = [await newPerson(browser), await newPerson(browser)];
  try {
    for (const { page } of people) await page.addInitScript(probe);
    const [creator, joiner] = people.map(({ page }) => page);
    await joinChat(creator, joiner, await createInvite(creator, origin));
    for (const page of [creator, joiner]) await page.evaluate(watchArrivals);
    const idleBefore = await textLatencies([creator, joiner], "before");

    const [caller, callee] = creatorCalls ? [creator, joiner] : [joiner, creator];
    await caller.click("#videoCallButton");
    await pollUntil(() => callee.evaluate(() => !document.getElementById("callBanner").hidden), Boolean, "the ring");
    const acceptedAt = await callee.evaluate(pressAccept);
    const setup = await setupTimes(caller, callee, acceptedAt);

    await pause(SETTLE_MS);
    const during = await textLatencies([creator, joiner], "during");
    await caller.click("#hangUpButton");
    await pause(SETTLE_MS);
    const idleAfter = await textLatencies([creator, joiner], "after");
    for (const person of people) person.assertClean();
    return { setup, idle: [...idleBefore, ...idleAfter], during };
  } finally {
    for (const person of people) await person.close();
  }
}

/**
 * The bare pair: the same devices, videos and first frames, and pings for texts, with nothing of
 * the chat around them.
 */
async function bareRound(browser, origin) {
  const people = [await newPerson(browser), await newPerson(browser)];
  try {
    const [caller, callee] = people.map(({ page }) => page);
    for (const page of [caller, callee]) {
      await page.addInitScript(probe);
      await page.goto(`${origin}/bench/bare-call.html`);
      await page.waitForFunction(() => window.bareCall !== undefined);
    }
    const offer = await caller.evaluate(() => window.bareCall.offer());
    const answer = await callee.evaluate((description) => window.bareCall.answer(description), offer);
    await caller.evaluate((description) => window.bareCall.accept(description), answer);
    await Promise.all([caller, callee].map((page) => page.evaluate(() => window.bareCall.opened())));
    const idleBefore = await pingLatencies([caller, callee], "before");
    await caller.evaluate(() => window.bareCall.ring());
    const acceptedAt = await callee.evaluate(() => window.bareCall.acceptCall());
    const setup = await setupTimes(caller, callee, acceptedAt);
    await pause(SETTLE_MS);
    const during = await pingLatencies([caller, callee], "during");
    for (const page of [caller, callee]) await page.evaluate(() => window.bareCall.hangUp());
    await pause(SETTLE_MS);
    const idleAfter = await pingLatencies([caller, callee], "after");
    for (const page of [caller, callee]) await page.evaluate(() => window.bareCall.close());
    for (const person of people) person.assertClean();
    return { setup, idle: [...idleBefore, ...idleAfter], during };
  } finally {
    for (const person of people) await person.close();
  }
}

const median = (values) => {
  const sorted = [...values].sort((x, y) => x - y);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const ms = (value) => value.toFixed(0).padStart(6);
const both = ({ caller, callee }) => Math.max(caller, callee);

// Every round makes a room from the same address: lift the per-address limit on new chats.
const server = await startServer({ extraPages: { bench: path.join(HERE, "pages") }, args: ["--rate-burst", String(rounds + 10)] });
const browser = await launchBrowser();
try {
  console.log(`Chromium ${browser.version()}, ${rounds} rounds, ${texts} texts during each call and as many around it; ` +
    `load average ${loadavg().map((load) => load.toFixed(1)).join(" ")}`);
  console.log("round  caller  | chat set-up ms: settled caller callee both | bare: settled caller callee both | ratio | " +
    "chat text ms idle / in call | bare ping ms idle / in call (medians)");
  const samples = [];
  for (let round = 1; round <= rounds; round++) {
    // Alternate who calls (the creator wins crossing offers) and which pair goes first.
    const creatorCalls = round % 2 === 1;
    const sample = {};
    for (const kind of round % 2 === 1 ? ["chat", "bare"] : ["bare", "chat"]) {
      sample[kind] = kind === "chat" ? await chatRound(browser, server.origin, creatorCalls) : await bareRound(browser, server.origin);
    }
    sample.ratio = both(sample.chat.setup) / both(sample.bare.setup);
    samples.push(sample);
    const { chat, bare, ratio } = sample;
    console.log(
      `${String(round).padStart(5)}  ${(creatorCalls ? "creator" : "joiner").padEnd(7)} | ${ms(chat.setup.settled)} ` +
        `${ms(chat.setup.caller)} ${ms(chat.setup.callee)} ${ms(both(chat.setup))} | ${ms(bare.setup.settled)} ` +
        `${ms(bare.setup.caller)} ${ms(bare.setup.callee)} ${ms(both(bare.setup))} | ` +
        `${ratio.toFixed(2).padStart(5)} | ${median(chat.idle).toFixed(1)} / ${median(chat.during).toFixed(1)} | ` +
        `${median(bare.idle).toFixed(1)} / ${median(bare.during).toFixed(1)}`,
    );
  }
  const of = (pick) => median(samples.map(pick));
  const range = (pick, digits = 2) => {
    const values = samples.map(pick);
    return `${Math.min(...values).toFixed(digits)}–${Math.max(...values).toFixed(digits)}`;
  };
  const chatSetup = of((s) => both(s.chat.setup));
  const bareSetup = of((s) => both(s.bare.setup));
  console.log(
    `set-up, median ms (both sides showing video): chat ${chatSetup.toFixed(0)} (${range((s) => both(s.chat.setup), 0)}), ` +
      `bare ${bareSetup.toFixed(0)} (${range((s) => both(s.bare.setup), 0)}); ratio of medians ${(chatSetup / bareSetup).toFixed(2)}, ` +
      `median ratio ${of((s) => s.ratio).toFixed(2)} (${range((s) => s.ratio)})`,
  );
  const chatSettled = of((s) => s.chat.setup.settled);
  const bareSettled = of((s) => s.bare.setup.settled);
  console.log(
    `descriptions settled, median ms: chat ${chatSettled.toFixed(0)} (${range((s) => s.chat.setup.settled, 0)}), ` +
      `bare ${bareSettled.toFixed(0)} (${range((s) => s.bare.setup.settled, 0)}); ratio of medians ${(chatSettled / bareSettled).toFixed(2)}`,
  );
  const slowest = (values) => Math.max(...values);
  for (const kind of ["chat", "bare"]) {
    const idle = samples.flatMap((s) => s[kind].idle);
    const during = samples.flatMap((s) => s[kind].during);
    console.log(
      `${kind === "chat" ? "chat text" : "bare ping"} latency, median of all ms: idle ${median(idle).toFixed(1)}, ` +
        `during a video call ${median(during).toFixed(1)}, ratio ${(median(during) / median(idle)).toFixed(2)}; ` +
        `slowest idle ${slowest(idle).toFixed(1)}, during ${slowest(during).toFixed(1)}`,
    );
  }
  console.log(`load average at the end ${loadavg().map((load) => load.toFixed(1)).join(" ")}`);
} finally {
  await browser.close();
  await server.stop();
}
