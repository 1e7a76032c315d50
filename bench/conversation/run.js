// Messages per second from one person to the other, send to render, between two headless
// Chromium pages on the real chat page, through a real korvel-server on loopback; and the
// receiving page's heap and DOM once they are all on screen.
//
// Usage: node bench/conversation/run.js [messages] [rounds] [--typed] [--profile] [--trace]
//   messages  short texts per round (default 2000)
//   rounds    fresh chats, one after another (default 3)
//   --typed   also send one round through Playwright's keyboard (fill, then Enter), trusted
//             input from outside the page, to show what the driver itself costs
//   --profile record a CPU profile of both pages during one more round and print where the
//             time goes by function; the profiles are kept under bench/out/conversation/
//   --trace   record a Chromium trace during one more round and print where each page's main
//             thread spent its time by trace event (style, layout, paint, script ...)

import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { createInvite, joinChat } from "../../tests/browser/support/chat.js";
import { launchBrowser, newPerson, startServer } from "../../tests/browser/support/harness.js";
import { summarize } from "./profile.js";
import { processOf, summarizeTrace } from "./trace.js";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, "../..");
const SERVER_BIN = process.env.KORVEL_SERVER_BIN ?? path.join(ROOT, "build/server/korvel-server");
const OUT = path.join(ROOT, "bench/out/conversation");
const TRACE_CATEGORIES = ["devtools.timeline", "disabled-by-default-devtools.timeline", "toplevel", "v8.execute"];
/** Longest the sending, the arrival or the receipts of a round may take before the run is abandoned. */
const STEP_LIMIT_MS = 300000;
/** Quiet time after the chat opens, so that the features and preferences exchange is over. */
const SETTLE_MS = 1000;

const flags = new Set(process.argv.slice(2).filter((arg) => arg.startsWith("--")));
const [countArg, roundsArg] = process.argv.slice(2).filter((arg) => !arg.startsWith("--"));
const count = Number(countArg ?? 2000);
const rounds = Number(roundsArg ?? 3);
const unknown = [...flags].filter((flag) => !["--typed", "--profile", "--trace"].includes(flag));
if (!Number.isInteger(count) || count < 1 || !Number.isInteger(rounds) || rounds < 0 || unknown.length > 0) {
  console.error("usage: node bench/conversation/run.js [messages >= 1] [rounds >= 0] [--typed] [--profile] [--trace]");
  process.exit(2);
}
if (!existsSync(SERVER_BIN)) {
  console.error(`no korvel-server at ${SERVER_BIN}: build it with "cmake --build build -j2 --target korvel-server"`);
  process.exit(2);
}

function limited(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${STEP_LIMIT_MS} ms`)), STEP_LIMIT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

/** The i-th short text: numbered, so that order and completeness can be checked where it lands. */
const textOf = (i) => `${i + 1}: on my way, see you in ten`;

/** Opens a chat as people do: one makes the invitation, the other follows its link and joins. */
async function openChat(browser, origin) {
  const creator = await newPerson(browser);
  const joiner = await newPerson(browser);
  await joinChat(creator.page, joiner.page, await createInvite(creator.page, origin));
  await creator.page.waitForTimeout(SETTLE_MS);
  return { creator, joiner };
}

/** A CDP session on a page, with the page's performance metrics enabled. */
async function devtools(person) {
  const session = await person.context.newCDPSession(person.page);
  await session.send("Performance.enable");
  return {
    session,
    /** The page's metrics: CPU times, JS heap, DOM node and listener counts. */
    async metrics() {
      const { metrics } = await session.send("Performance.getMetrics");
      return Object.fromEntries(metrics.map(({ name, value }) => [name, value]));
    },
    /**
     * After a forced garbage collection: the JS heap in use, and the embedder's (Blink's) heap,
     * where the DOM's own objects live.
     */
    async heap() {
      await session.send("HeapProfiler.collectGarbage");
      const metrics = await this.metrics();
      const usage = await session.send("Runtime.getHeapUsage");
      return { js: metrics.JSHeapUsedSize, blink: usage.embedderHeapUsedSize ?? NaN, nodes: metrics.Nodes, listeners: metrics.JSEventListeners };
    },
  };
}

/**
 * Installed in the receiving page before the run: a MutationObserver on the message list that
 * notes the time each row from the other side is inserted, then the first frame after the last.
 */
function watchArrivals(expected) {
  const now = () => performance.timeOrigin + performance.now();
  const arrivals = [];
  let resolve;
  const done = new Promise((r) => { resolve = r; });
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      for (const node of record.addedNodes) {
        if (node.nodeType === 1 && node.classList.contains("msg-row") && node.classList.contains("peer")) {
          arrivals.push({ at: now(), text: node.querySelector(".msg-text")?.textContent ?? "" });
        }
      }
    }
    if (arrivals.length >= expected) {
      observer.disconnect();
      const last = arrivals[arrivals.length - 1].at;
      // The frame that shows the last row: its animation frame callback runs before it is drawn,
      // the task after it once it has been.
      requestAnimationFrame(() => setTimeout(() => resolve({ arrivals, last, painted: now() }), 0));
    }
  });
  // The whole subtree, so that the count stays right should rows ever be grouped in containers.
  observer.observe(document.getElementById("messages"), { childList: true, subtree: true });
  window.__benchArrived = done;
}

/**
 * Runs in the sending page: each text goes into the message box with an input event, as typing
 * leaves it, and is sent by an Enter keydown on the box, so the composer's own handlers take it
 * to the controller's send. Each message is a task of its own, as keystrokes are, queued behind
 * whatever the page already has to do.
 */
async function sendThroughComposer(n) {
  const now = () => performance.timeOrigin + performance.now();
  const box = document.getElementById("messageInput");
  // A posted message is an ordinary task. scheduler.yield() would put the loop ahead of the
  // page's other tasks, among them Chromium's updates of the data channel's bufferedAmount: the
  // amount then only grows, and the connection's send queue stops at its high-water mark until
  // the loop ends, a stall of seconds that no person typing could cause. setTimeout(0) would be
  // clamped to 4 ms once nested.
  const channel = new MessageChannel();
  const next = () => new Promise((resolve) => {
    channel.port1.onmessage = resolve;
    channel.port2.postMessage(null);
  });
  const sent = [];
  for (let i = 0; i < n; i++) {
    box.value = `${i + 1}: on my way, see you in ten`;
    box.dispatchEvent(new Event("input", { bubbles: true }));
    sent.push(now());
    box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", bubbles: true, cancelable: true }));
    if (box.value !== "") throw new Error(`the composer did not take message ${i + 1}`);
    await next();
  }
  return sent;
}

/** Playwright's keyboard from outside the page: fill the box, then press Enter. */
async function sendByKeyboard(page, n) {
  const sent = [];
  for (let i = 0; i < n; i++) {
    await page.fill("#messageInput", textOf(i));
    sent.push(await page.evaluate(() => performance.timeOrigin + performance.now()));
    await page.press("#messageInput", "Enter");
  }
  return sent;
}

/**
 * Installed in the sending page before the run: notes when the last of its rows shows at least
 * "delivered", from the ticks' state changes alone, so that it adds almost nothing to the run.
 */
function watchDelivered(expected) {
  const now = () => performance.timeOrigin + performance.now();
  const delivered = new Set();
  let resolve;
  window.__benchDelivered = new Promise((r) => { resolve = r; });
  const observer = new MutationObserver((records) => {
    for (const { target } of records) {
      if (target.dataset.state === "delivered" || target.dataset.state === "seen") delivered.add(target);
    }
    if (delivered.size >= expected) {
      observer.disconnect();
      resolve(now());
    }
  });
  observer.observe(document.getElementById("messages"), { subtree: true, attributeFilter: ["data-state"] });
}

/** The receiving page's document: elements, and every node (text nodes too). */
function documentCounts() {
  const walker = document.createTreeWalker(document, NodeFilter.SHOW_ALL);
  let nodes = 0;
  while (walker.nextNode()) nodes += 1;
  return { elements: document.getElementsByTagName("*").length, nodes, rows: document.querySelectorAll("#messages .msg-row").length };
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

/** One fresh chat; `how` is "composer" or "typed". */
async function round(browser, origin, how, { profile = false, trace = false } = {}) {
  const { creator: sender, joiner: receiver } = await openChat(browser, origin);
  try {
    const tools = [await devtools(sender), await devtools(receiver)];
    const heapBefore = await tools[1].heap();
    const domBefore = await receiver.page.evaluate(documentCounts);
    await receiver.page.evaluate(watchArrivals, count);
    await sender.page.evaluate(watchDelivered, count);
    if (profile) {
      for (const { session } of tools) {
        await session.send("Profiler.enable");
        await session.send("Profiler.setSamplingInterval", { interval: 200 });
        await session.send("Profiler.start");
      }
    }
    if (trace) {
      await browser.startTracing(undefined, { categories: TRACE_CATEGORIES });
      await sender.page.evaluate(() => console.timeStamp("korvel-bench-sender"));
      await receiver.page.evaluate(() => console.timeStamp("korvel-bench-receiver"));
    }
    const cpuBefore = await Promise.all(tools.map((tool) => tool.metrics()));

    const arrived = receiver.page.evaluate(() => window.__benchArrived);
    const sent = await limited(how === "typed" ? sendByKeyboard(sender.page, count) : sender.page.evaluate(sendThroughComposer, count), "sending");
    const delivered = sender.page.evaluate(() => window.__benchDelivered);
    const { arrivals, last, painted } = await limited(arrived, "the messages' arrival");
    const deliveredAt = await limited(delivered, "the receipts' arrival");

    const cpuAfter = await Promise.all(tools.map((tool) => tool.metrics()));
    let profiles = null;
    if (profile) profiles = await Promise.all(tools.map(async ({ session }) => (await session.send("Profiler.stop")).profile));
    let traceEvents = null;
    if (trace) traceEvents = JSON.parse((await browser.stopTracing()).toString()).traceEvents;

    const heapAfter = await tools[1].heap();
    const domAfter = await receiver.page.evaluate(documentCounts);
    for (const person of [sender, receiver]) person.assertClean();

    if (arrivals.length !== count) throw new Error(`${arrivals.length} of ${count} rows arrived`);
    const wrong = arrivals.findIndex((arrival, i) => arrival.text !== textOf(i));
    if (wrong !== -1) throw new Error(`row ${wrong + 1} shows "${arrivals[wrong].text}", not "${textOf(wrong)}"`);
    if (domAfter.rows !== count) throw new Error(`the receiving list holds ${domAfter.rows} rows, not ${count}`);

    const start = sent[0];
    // Messages per second over each tenth of the run, where they land: the list's growth shows.
    const tenth = Math.floor(count / 10);
    const tenths = tenth === 0 ? [] : [...Array(10).keys()].map((k) =>
      tenth / ((arrivals[(k + 1) * tenth - 1].at - (k === 0 ? start : arrivals[k * tenth - 1].at)) / 1000));
    const latencies = arrivals.map((arrival, i) => arrival.at - sent[i]).sort((x, y) => x - y);
    const cpu = (side, name) => ((cpuAfter[side][name] - cpuBefore[side][name]) * 1000) / count;
    return {
      sendMs: sent[count - 1] - start,
      lastRenderMs: last - start,
      paintedMs: painted - start,
      deliveredMs: deliveredAt - start,
      rate: count / ((last - start) / 1000),
      tenths,
      latency: { p50: quantile(latencies, 0.5), p95: quantile(latencies, 0.95), max: latencies[latencies.length - 1] },
      cpu: {
        sender: { process: cpu(0, "ProcessTime"), main: cpu(0, "ThreadTime") },
        receiver: { process: cpu(1, "ProcessTime"), main: cpu(1, "ThreadTime") },
      },
      heap: { before: heapBefore, after: heapAfter },
      dom: { before: domBefore, after: domAfter },
      profiles,
      traceEvents,
    };
  } finally {
    await sender.close();
    await receiver.close();
  }
}

const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)];
const fixed = (value, digits = 0) => value.toFixed(digits);
const col = (value, width, digits = 0) => fixed(value, digits).padStart(width);
const mib = (bytes) => bytes / (1024 * 1024);

const HEADER =
  "round     msg/s  last row ms  drawn ms  sending ms  delivered ms  latency p50   p95   max  first/last tenth msg/s  " +
  "CPU ms/msg snd  rcv  JS heap MiB  Blink heap MiB  elements";

function printRow(label, r) {
  const tenths = r.tenths.length > 0 ? `${col(r.tenths[0], 10)} ${col(r.tenths[r.tenths.length - 1], 4)}` : " ".repeat(15);
  console.log(
    `${label.padEnd(9)} ${col(r.rate, 5)} ${col(r.lastRenderMs, 12)} ${col(r.paintedMs, 9)} ${col(r.sendMs, 11)} ${col(r.deliveredMs, 13)} ` +
      `${col(r.latency.p50, 12)} ${col(r.latency.p95, 5)} ${col(r.latency.max, 5)}  ${tenths}         ` +
      `${col(r.cpu.sender.main, 14, 1)} ${col(r.cpu.receiver.main, 4, 1)}  ${col(mib(r.heap.after.js), 11, 1)} ${col(mib(r.heap.after.blink), 15, 1)} ` +
      `${col(r.dom.after.elements, 9)}`,
  );
}

function printSummary(results) {
  const of = (pick) => median(results.map(pick));
  const { dom } = results[0];
  console.log(
    `median of ${results.length}: ${fixed(of((x) => x.rate))} messages/s; the last row ${fixed(of((x) => x.lastRenderMs))} ms after the first send, ` +
      `drawn by ${fixed(of((x) => x.paintedMs))} ms; all ticks delivered by ${fixed(of((x) => x.deliveredMs))} ms; send to row p50 ` +
      `${fixed(of((x) => x.latency.p50))} ms, p95 ${fixed(of((x) => x.latency.p95))} ms; first tenth ${fixed(of((x) => x.tenths[0] ?? NaN))} messages/s, ` +
      `last tenth ${fixed(of((x) => x.tenths.at(-1) ?? NaN))}`,
  );
  console.log(
    `receiver after GC: JS heap ${fixed(mib(of((x) => x.heap.before.js)), 1)} → ${fixed(mib(of((x) => x.heap.after.js)), 1)} MiB ` +
      `(${fixed(of((x) => x.heap.after.js - x.heap.before.js) / count)} bytes per message), Blink heap ` +
      `${fixed(mib(of((x) => x.heap.before.blink)), 1)} → ${fixed(mib(of((x) => x.heap.after.blink)), 1)} MiB ` +
      `(${fixed(of((x) => x.heap.after.blink - x.heap.before.blink) / count)} bytes per message); document ${dom.before.elements} → ` +
      `${dom.after.elements} elements, ${dom.before.nodes} → ${dom.after.nodes} nodes; the renderer's live DOM nodes ` +
      `${fixed(of((x) => x.heap.before.nodes))} → ${fixed(of((x) => x.heap.after.nodes))}, JS event listeners ${fixed(of((x) => x.heap.after.listeners))}`,
  );
  console.log(
    `CPU per message, median ms (renderer process / main thread): sender ${fixed(of((x) => x.cpu.sender.process), 2)} / ${fixed(of((x) => x.cpu.sender.main), 2)}, ` +
      `receiver ${fixed(of((x) => x.cpu.receiver.process), 2)} / ${fixed(of((x) => x.cpu.receiver.main), 2)}`,
  );
}

const server = await startServer({ args: ["--rate-burst", String(rounds + 10)] });
const browser = await launchBrowser();
try {
  console.log(`Chromium ${browser.version()}, ${count} short texts per round, creator to joiner`);
  console.log(HEADER);
  const results = [];
  for (let n = 1; n <= rounds; n++) {
    const result = await round(browser, server.origin, "composer");
    results.push(result);
    printRow(String(n), result);
  }
  if (results.length > 0) printSummary(results);
  if (flags.has("--typed")) printRow("typed", await round(browser, server.origin, "typed"));
  if (flags.has("--profile")) {
    const result = await round(browser, server.origin, "composer", { profile: true });
    printRow("profiled", result);
    mkdirSync(OUT, { recursive: true });
    for (const [side, profile] of [["sender", result.profiles[0]], ["receiver", result.profiles[1]]]) {
      const file = path.join(OUT, `${side}.cpuprofile`);
      writeFileSync(file, JSON.stringify(profile));
      console.log(`\n${side} (${path.relative(ROOT, file)}):`);
      console.log(summarize(profile));
    }
  }
  if (flags.has("--trace")) {
    const result = await round(browser, server.origin, "composer", { trace: true });
    printRow("traced", result);
    for (const side of ["sender", "receiver"]) {
      const pid = processOf(result.traceEvents, `korvel-bench-${side}`);
      console.log(`\n${side}:`);
      console.log(pid === undefined ? "  (the page's marker is not in the trace)" : summarizeTrace(result.traceEvents, pid));
    }
  }
} finally {
  await browser.close();
  await server.stop();
}
