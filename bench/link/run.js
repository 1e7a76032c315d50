// The encrypted link's throughput against a bare data channel, and how long the link takes to
// open, between two headless Chromium pages on loopback through a real korvel-server.
// Usage: node bench/link/run.js [megabytes] [rounds] [--slow-sender|--slow-receiver] [--profile]
//   (defaults 100 and 5)
//   --slow-sender, --slow-receiver  slow that page's main thread down fourfold (Chromium's CPU
//              throttling) in both streams, as on a slow device, so that its page work sets the
//              pace; the main-thread CPU figures then count the throttling too
//   --profile  record a CPU profile of both pages during one more stream of each kind and print
//              where each page's time goes by function; the profiles are kept under bench/out/link/

import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { CHUNK_SIZE } from "../../public/modules/config.js";
import { CHUNK_HEADER } from "../../public/modules/messages.js";
import { launchBrowser, newPerson, startServer } from "../../tests/browser/support/harness.js";
import { summarize } from "../conversation/profile.js";
import { chromiumCpu, cpuPerMessage } from "../support/cpu.js";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, "../..");
const OUT = path.join(ROOT, "bench/out/link");
const SERVER_BIN = process.env.KORVEL_SERVER_BIN ?? path.resolve(HERE, "../../build/server/korvel-server");
/** Record byte, chunk header, data, authentication tag: what one chunk puts on the wire. */
const FRAME_SIZE = 1 + CHUNK_HEADER + CHUNK_SIZE + 16;
/** How much slower the slowed page runs its main thread. */
const SLOW_DOWN = 4;
/** Longest a single stream or opening may take before the run is abandoned. */
const STEP_LIMIT_MS = 300000;

const flags = new Set(process.argv.slice(2).filter((arg) => arg.startsWith("--")));
const [megabytesArg, roundsArg] = process.argv.slice(2).filter((arg) => !arg.startsWith("--"));
const megabytes = Number(megabytesArg ?? 100);
const rounds = Number(roundsArg ?? 5);
const FLAGS = ["--profile", "--slow-sender", "--slow-receiver"];
if (!(megabytes > 0) || !Number.isInteger(rounds) || rounds < 1 || [...flags].some((flag) => !FLAGS.includes(flag)) ||
  (flags.has("--slow-sender") && flags.has("--slow-receiver"))) {
  console.error("usage: node bench/link/run.js [megabytes > 0] [rounds >= 1] [--slow-sender|--slow-receiver] [--profile]");
  process.exit(2);
}
if (!existsSync(SERVER_BIN)) {
  console.error(`no korvel-server at ${SERVER_BIN}: build it with "cmake --build build -j2 --target korvel-server"`);
  process.exit(2);
}
const count = Math.ceil((megabytes * 1e6) / CHUNK_SIZE);
const slowSide = flags.has("--slow-sender") ? 0 : flags.has("--slow-receiver") ? 1 : null;

function limited(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${STEP_LIMIT_MS} ms`)), STEP_LIMIT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

/** Two people, each on the bench page in a context of their own; closed again after `use`. */
async function withPair(browser, origin, use) {
  const people = [await newPerson(browser), await newPerson(browser)];
  try {
    for (const { page } of people) {
      await page.goto(`${origin}/bench/link-bench.html`);
      await page.waitForFunction(() => window.linkBench !== undefined);
    }
    const result = await use(people);
    for (const person of people) person.assertClean();
    return result;
  } finally {
    for (const person of people) await person.close();
  }
}

/** CPU seconds of a page's renderer process and of its main thread so far. */
async function cpuMeter(person) {
  const session = await person.context.newCDPSession(person.page);
  await session.send("Performance.enable");
  const read = async () => {
    const { metrics } = await session.send("Performance.getMetrics");
    const value = (name) => metrics.find((metric) => metric.name === name).value;
    return { process: value("ProcessTime"), main: value("ThreadTime") };
  };
  return { session, read };
}

async function startProfiler({ session }) {
  await session.send("Profiler.enable");
  await session.send("Profiler.setSamplingInterval", { interval: 200 });
  await session.send("Profiler.start");
}

/**
 * Runs one stream from `sender` to `receiver` and measures it where it arrives: megabytes
 * (10^6 bytes) on the wire per second from the first message's arrival to the last's, and the
 * CPU both pages and all of Chromium spent on it, in milliseconds per message. With `profile`,
 * both pages run under the CPU profiler and their profiles come back too.
 */
async function measureStream(sender, receiver, stream, { profile = false } = {}) {
  const meters = [await cpuMeter(sender), await cpuMeter(receiver)];
  if (slowSide !== null) await meters[slowSide].session.send("Emulation.setCPUThrottlingRate", { rate: SLOW_DOWN });
  if (profile) for (const meter of meters) await startProfiler(meter);
  const before = await Promise.all(meters.map((meter) => meter.read()));
  const chromiumBefore = chromiumCpu();
  const started = performance.now();
  const arrival = receiver.page.evaluate((n) => window.linkBench.finished(n), count);
  const buffered = await limited(stream(), "the stream");
  const stats = await limited(arrival, "the stream's arrival");
  const after = await Promise.all(meters.map((meter) => meter.read()));
  const seconds = (performance.now() - started) / 1000;
  const chromium = cpuPerMessage(chromiumBefore, chromiumCpu(), count);
  const profiles = profile ? await Promise.all(meters.map(async ({ session }) => (await session.send("Profiler.stop")).profile)) : null;
  if (stats.count !== count || stats.outOfOrder !== 0) {
    throw new Error(`received ${stats.count} of ${count} messages, ${stats.outOfOrder} out of order`);
  }
  const perMessage = (side, kind) => ((after[side][kind] - before[side][kind]) * 1000) / count;
  const busy = (side) => (after[side].main - before[side].main) / seconds;
  return {
    rate: (count * FRAME_SIZE) / 1e6 / ((stats.last - stats.first) / 1000),
    buffered,
    cpu: {
      sender: { process: perMessage(0, "process"), main: perMessage(0, "main"), busy: busy(0) },
      receiver: { process: perMessage(1, "process"), main: perMessage(1, "main"), busy: busy(1) },
      chromium,
    },
    profiles,
  };
}

function throughConnection(browser, origin, options) {
  return withPair(browser, origin, async ([a, b]) => {
    const invite = await a.page.evaluate(() => window.linkBench.create());
    await b.page.evaluate(({ roomId, secret }) => window.linkBench.join(roomId, secret), invite);
    const [creator, joiner] = await limited(
      Promise.all([a.page.evaluate(() => window.linkBench.opened()), b.page.evaluate(() => window.linkBench.opened())]),
      "opening the link",
    );
    const measured = await measureStream(a, b, () =>
      a.page.evaluate(([n, size]) => window.linkBench.streamChunks(n, size), [count, CHUNK_SIZE]), options);
    return { ...measured, open: { creator: creator.opened - creator.peerJoined, joiner: joiner.opened - creator.peerJoined } };
  });
}

function throughRawChannel(browser, origin, options) {
  return withPair(browser, origin, async ([a, b]) => {
    // Playwright hands the two descriptions across; the candidates are the machine's own addresses.
    const offer = await a.page.evaluate(() => window.linkBench.rawOffer());
    const answer = await b.page.evaluate((description) => window.linkBench.rawAnswer(description), offer);
    await limited(a.page.evaluate((description) => window.linkBench.rawAccept(description), answer), "opening the channel");
    return measureStream(a, b, () =>
      a.page.evaluate(([n, size]) => window.linkBench.rawStream(n, size), [count, FRAME_SIZE]), options);
  });
}

const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)];
const fixed = (value, digits = 1) => value.toFixed(digits);
const column = (value, width, digits = 1) => fixed(value, digits).padStart(width);

// Every round makes a room from the same address: lift the per-address limit on new chats.
const server = await startServer({ extraPages: { bench: path.join(HERE, "pages") }, args: ["--rate-burst", String(rounds + 10)] });
const browser = await launchBrowser();
try {
  console.log(
    `Chromium ${browser.version()}, ${count} chunks of ${CHUNK_SIZE} bytes (${FRAME_SIZE}-byte frames) per stream, ${rounds} rounds` +
      (slowSide === null ? "" : `, the ${["sender", "receiver"][slowSide]}'s main thread slowed ${SLOW_DOWN}-fold`),
  );
  console.log("round  connection MB/s  raw MB/s  ratio  peer-joined to open: creator ms  joiner ms");
  const samples = [];
  for (let round = 1; round <= rounds; round++) {
    // Alternate which stream goes first so that neither always meets a warmer or busier machine.
    const sample = {};
    for (const kind of round % 2 === 1 ? ["connection", "raw"] : ["raw", "connection"]) {
      sample[kind] = kind === "connection" ? await throughConnection(browser, server.origin) : await throughRawChannel(browser, server.origin);
    }
    sample.ratio = sample.connection.rate / sample.raw.rate;
    samples.push(sample);
    const { connection, raw, ratio } = sample;
    console.log(
      `${String(round).padStart(5)}  ${column(connection.rate, 15)}  ${column(raw.rate, 8)}  ${column(ratio, 5, 2)}  ` +
        `${column(connection.open.creator, 30, 0)}  ${column(connection.open.joiner, 9, 0)}`,
    );
  }
  const of = (pick) => median(samples.map(pick));
  const range = (pick, digits = 2) => {
    const values = samples.map(pick);
    return `${fixed(Math.min(...values), digits)}–${fixed(Math.max(...values), digits)}`;
  };
  const connectionRate = of((s) => s.connection.rate);
  const rawRate = of((s) => s.raw.rate);
  console.log(
    `median: connection ${fixed(connectionRate)} MB/s (${fixed((connectionRate * CHUNK_SIZE) / FRAME_SIZE)} MB/s of file data), ` +
      `raw ${fixed(rawRate)} MB/s, ratio of medians ${fixed(connectionRate / rawRate, 2)}, median ratio ${fixed(of((s) => s.ratio), 2)} ` +
      `(${range((s) => s.ratio)}); peer-joined to open: creator ${fixed(of((s) => s.connection.open.creator), 0)} ms, ` +
      `joiner ${fixed(of((s) => s.connection.open.joiner), 0)} ms`,
  );
  console.log("CPU per chunk, median ms (range) (renderer process / its main thread):");
  for (const kind of ["connection", "raw"]) {
    const cpu = (side, part) => `${fixed(of((s) => s[kind].cpu[side][part]), 2)} (${range((s) => s[kind].cpu[side][part])})`;
    console.log(`  ${kind.padEnd(10)} sender ${cpu("sender", "process")} / ${cpu("sender", "main")}, receiver ${cpu("receiver", "process")} / ${cpu("receiver", "main")}`);
  }
  console.log("CPU per chunk of all of Chromium, median ms (range), by process:");
  for (const kind of ["connection", "raw"]) {
    const kinds = Object.keys(samples[0][kind].cpu.chromium).filter((name) => name !== "all").sort();
    const part = (name) => `${name} ${fixed(of((s) => s[kind].cpu.chromium[name] ?? 0), 2)}`;
    console.log(`  ${kind.padEnd(10)} all ${fixed(of((s) => s[kind].cpu.chromium.all), 2)} (${range((s) => s[kind].cpu.chromium.all)}): ${kinds.map(part).join(", ")}`);
  }
  console.log(`  CPU of raw / connection, per round: ${samples.map((s) => fixed(s.raw.cpu.chromium.all / s.connection.cpu.chromium.all, 2)).join(", ")}`);
  // Which side sets the pace: a sender that keeps up finds its channel's buffer near the low
  // mark or above at every send; the main threads' load shows how much of the stream's time each
  // page worked (on a loaded machine a thread may also wait long for a core, which this misses).
  console.log("Who sets the pace, median (range): the sender's channel buffer at its sends, median and 5th percentile in KiB; " +
    "each page's main thread busy as a share of the stream's time:");
  for (const kind of ["connection", "raw"]) {
    const kib = (pick) => `${fixed(of(pick) / 1024, 0)} (${range((s) => pick(s) / 1024, 0)})`;
    const share = (pick) => `${fixed(of(pick), 2)} (${range(pick)})`;
    console.log(
      `  ${kind.padEnd(10)} buffer ${kib((s) => s[kind].buffered.median)}, low ${kib((s) => s[kind].buffered.low)}; ` +
        `main thread busy: sender ${share((s) => s[kind].cpu.sender.busy)}, receiver ${share((s) => s[kind].cpu.receiver.busy)}`,
    );
  }
  if (flags.has("--profile")) {
    mkdirSync(OUT, { recursive: true });
    for (const kind of ["connection", "raw"]) {
      const through = kind === "connection" ? throughConnection : throughRawChannel;
      const profiled = await through(browser, server.origin, { profile: true });
      console.log(`\nprofiled ${kind} stream: ${fixed(profiled.rate)} MB/s`);
      for (const [side, profile] of [["sender", profiled.profiles[0]], ["receiver", profiled.profiles[1]]]) {
        const file = path.join(OUT, `${kind}-${side}.cpuprofile`);
        writeFileSync(file, JSON.stringify(profile));
        console.log(`\n${kind} ${side} (${path.relative(ROOT, file)}):`);
        console.log(summarize(profile));
      }
    }
  }
} finally {
  await browser.close();
  await server.stop();
}
