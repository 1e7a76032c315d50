// The encrypted link's throughput against a bare data channel, and how long the link takes to
// open, between two headless Chromium pages on loopback through a real korvel-server.
// Usage: node bench/link/run.js [megabytes] [rounds]   (defaults 100 and 3)

import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { CHUNK_SIZE } from "../../public/modules/config.js";
import { CHUNK_HEADER } from "../../public/modules/messages.js";
import { launchBrowser, newPerson, startServer } from "../../tests/browser/support/harness.js";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SERVER_BIN = process.env.KORVEL_SERVER_BIN ?? path.resolve(HERE, "../../build/server/korvel-server");
/** Record byte, chunk header, data, authentication tag: what one chunk puts on the wire. */
const FRAME_SIZE = 1 + CHUNK_HEADER + CHUNK_SIZE + 16;
/** Longest a single stream or opening may take before the run is abandoned. */
const STEP_LIMIT_MS = 300000;

const megabytes = Number(process.argv[2] ?? 100);
const rounds = Number(process.argv[3] ?? 3);
if (!(megabytes > 0) || !Number.isInteger(rounds) || rounds < 1) {
  console.error("usage: node bench/link/run.js [megabytes > 0] [rounds >= 1]");
  process.exit(2);
}
if (!existsSync(SERVER_BIN)) {
  console.error(`no korvel-server at ${SERVER_BIN}: build it with "cmake --build build -j2 --target korvel-server"`);
  process.exit(2);
}
const count = Math.ceil((megabytes * 1e6) / CHUNK_SIZE);

function limited(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${STEP_LIMIT_MS} ms`)), STEP_LIMIT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

/** Two people, each on the bench page in a context of their own. */
async function pair(browser, origin) {
  const people = [await newPerson(browser), await newPerson(browser)];
  for (const { page } of people) {
    await page.goto(`${origin}/bench/link-bench.html`);
    await page.waitForFunction(() => window.linkBench !== undefined);
  }
  return people;
}

/** Receiver figures: megabytes (10^6 bytes) per second from the first message's arrival to the last's. */
function rate(stats, messageBytes) {
  if (stats.count !== count || stats.outOfOrder !== 0) {
    throw new Error(`received ${stats.count} of ${count} messages, ${stats.outOfOrder} out of order`);
  }
  const seconds = (stats.last - stats.first) / 1000;
  return { wire: (count * FRAME_SIZE) / 1e6 / seconds, payload: (count * messageBytes) / 1e6 / seconds, seconds };
}

async function throughConnection(browser, origin) {
  const [a, b] = await pair(browser, origin);
  try {
    const invite = await a.page.evaluate(() => window.linkBench.create());
    await b.page.evaluate(({ roomId, secret }) => window.linkBench.join(roomId, secret), invite);
    const [creator, joiner] = await limited(
      Promise.all([a.page.evaluate(() => window.linkBench.opened()), b.page.evaluate(() => window.linkBench.opened())]),
      "opening the link",
    );
    const arrival = b.page.evaluate((n) => window.linkBench.finished(n), count);
    await limited(a.page.evaluate(([n, size]) => window.linkBench.streamChunks(n, size), [count, CHUNK_SIZE]), "the stream");
    const stats = await limited(arrival, "the stream's arrival");
    a.assertClean();
    b.assertClean();
    return {
      ...rate(stats, CHUNK_SIZE),
      creatorOpenMs: creator.opened - creator.peerJoined,
      joinerOpenMs: joiner.opened - creator.peerJoined,
    };
  } finally {
    await a.close();
    await b.close();
  }
}

async function throughRawChannel(browser, origin) {
  const [a, b] = await pair(browser, origin);
  try {
    // Playwright hands the two descriptions across; the candidates are loopback host candidates.
    const offer = await a.page.evaluate(() => window.linkBench.rawOffer());
    const answer = await b.page.evaluate((description) => window.linkBench.rawAnswer(description), offer);
    await limited(a.page.evaluate((description) => window.linkBench.rawAccept(description), answer), "opening the channel");
    const arrival = b.page.evaluate((n) => window.linkBench.finished(n), count);
    await limited(a.page.evaluate(([n, size]) => window.linkBench.rawStream(n, size), [count, FRAME_SIZE]), "the stream");
    const stats = await limited(arrival, "the stream's arrival");
    a.assertClean();
    b.assertClean();
    return rate(stats, FRAME_SIZE);
  } finally {
    await a.close();
    await b.close();
  }
}

const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)];
const fixed = (value, digits = 1) => value.toFixed(digits);

const server = await startServer({ extraPages: { bench: path.join(HERE, "pages") } });
const browser = await launchBrowser();
try {
  console.log(`Chromium ${browser.version()}, ${count} chunks of ${CHUNK_SIZE} bytes (${FRAME_SIZE}-byte frames), ${rounds} rounds`);
  console.log("round  connection MB/s  raw MB/s  ratio  open creator ms  open joiner ms");
  const samples = [];
  for (let round = 1; round <= rounds; round++) {
    // Alternate which stream goes first so that neither always meets a warmer or busier machine.
    let connection;
    let raw;
    if (round % 2 === 1) {
      connection = await throughConnection(browser, server.origin);
      raw = await throughRawChannel(browser, server.origin);
    } else {
      raw = await throughRawChannel(browser, server.origin);
      connection = await throughConnection(browser, server.origin);
    }
    const sample = { connection, raw, ratio: connection.wire / raw.wire };
    samples.push(sample);
    console.log(
      `${String(round).padStart(5)}  ${fixed(connection.wire).padStart(15)}  ${fixed(raw.wire).padStart(8)}  ` +
        `${fixed(sample.ratio, 2).padStart(5)}  ${fixed(connection.creatorOpenMs, 0).padStart(15)}  ` +
        `${fixed(connection.joinerOpenMs, 0).padStart(14)}`,
    );
  }
  const connectionRate = median(samples.map((sample) => sample.connection.wire));
  const rawRate = median(samples.map((sample) => sample.raw.wire));
  console.log(
    `median: connection ${fixed(connectionRate)} MB/s (${fixed(median(samples.map((s) => s.connection.payload)))} MB/s of chunk data), ` +
      `raw ${fixed(rawRate)} MB/s, ratio ${fixed(connectionRate / rawRate, 2)} (per round: ` +
      `${samples.map((s) => fixed(s.ratio, 2)).join(", ")}); peer-joined to open: creator ` +
      `${fixed(median(samples.map((s) => s.connection.creatorOpenMs)), 0)} ms, joiner ` +
      `${fixed(median(samples.map((s) => s.connection.joinerOpenMs)), 0)} ms`,
  );
} finally {
  await browser.close();
  await server.stop();
}
