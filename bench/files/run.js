// A file through the real chat page against a bare data channel, and what the receiving page
// holds while and after it arrives: two headless Chromium pages on loopback, a real korvel-server.
// Usage: node bench/files/run.js [megabytes] [rounds]   (defaults 100 and 3)
//
// Each round: (1) the bare stream of bench/link — the same number of chunk-sized messages with the
// link's flow control and no encryption — timed from its start until the last message arrived;
// (2) a chat between two people on the chat page, the file staged through the composer's file
// input, timed from pressing Send until the receiver's card offers the download. Rates count the
// file's bytes (10^6 per MB). The receiver's heap — V8's, Blink's and the array buffers' backing
// stores — is sampled every 100 ms during the transfer, and read after a garbage collection
// before sending, once the file is whole, and once its row has been deleted.

import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { CHUNK_SIZE } from "../../public/modules/config.js";
import { CHUNK_HEADER } from "../../public/modules/messages.js";
import { createInvite, joinChat, lastRow, openMenu } from "../../tests/browser/support/chat.js";
import { launchBrowser, newPerson, startServer } from "../../tests/browser/support/harness.js";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SERVER_BIN = process.env.KORVEL_SERVER_BIN ?? path.resolve(HERE, "../../build/server/korvel-server");
const FRAME_SIZE = 1 + CHUNK_HEADER + CHUNK_SIZE + 16;
const STEP_LIMIT_MS = 600000;
const SAMPLE_MS = 100;

const [megabytesArg, roundsArg] = process.argv.slice(2);
const megabytes = Number(megabytesArg ?? 100);
const rounds = Number(roundsArg ?? 3);
if (!(megabytes > 0) || !Number.isInteger(rounds) || rounds < 1) {
  console.error("usage: node bench/files/run.js [megabytes > 0] [rounds >= 1]");
  process.exit(2);
}
if (!existsSync(SERVER_BIN)) {
  console.error(`no korvel-server at ${SERVER_BIN}: build it with "cmake --build build -j2 --target korvel-server"`);
  process.exit(2);
}
const size = Math.round(megabytes * 1e6);
const count = Math.ceil(size / CHUNK_SIZE);
const MiB = 1024 * 1024;

function limited(promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${STEP_LIMIT_MS} ms`)), STEP_LIMIT_MS);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

/** The receiving page's heap: V8's, Blink's, and the array buffers' backing stores, in bytes. */
async function heapMeter(person) {
  const session = await person.context.newCDPSession(person.page);
  const read = async () => {
    const usage = await session.send("Runtime.getHeapUsage");
    return {
      js: usage.usedSize,
      blink: usage.embedderHeapUsedSize ?? 0,
      buffers: usage.backingStorageSize ?? 0,
      get total() {
        return this.js + this.blink + this.buffers;
      },
    };
  };
  return {
    read,
    async afterGc() {
      await session.send("HeapProfiler.collectGarbage");
      return read();
    },
    /** Samples until `until` settles; resolves with the largest total seen. */
    async peakWhile(until) {
      let peak = await read();
      let done = false;
      until.finally(() => (done = true)).catch(() => {});
      while (!done) {
        const now = await read();
        if (now.total > peak.total) peak = now;
        await new Promise((resolve) => setTimeout(resolve, SAMPLE_MS));
      }
      return peak;
    },
  };
}

async function rawRound(browser, origin) {
  const people = [await newPerson(browser), await newPerson(browser)];
  try {
    for (const { page } of people) {
      await page.goto(`${origin}/bench/link-bench.html`);
      await page.waitForFunction(() => window.linkBench !== undefined);
    }
    const [a, b] = people;
    const offer = await a.page.evaluate(() => window.linkBench.rawOffer());
    const answer = await b.page.evaluate((description) => window.linkBench.rawAnswer(description), offer);
    await limited(a.page.evaluate((description) => window.linkBench.rawAccept(description), answer), "opening the channel");
    const started = performance.now();
    const arrival = b.page.evaluate((n) => window.linkBench.finished(n), count);
    await limited(a.page.evaluate(([n, bytes]) => window.linkBench.rawStream(n, bytes), [count, FRAME_SIZE]), "the raw stream");
    await limited(arrival, "the raw stream's arrival");
    const seconds = (performance.now() - started) / 1000;
    for (const person of people) person.assertClean();
    return { rate: size / 1e6 / seconds, seconds };
  } finally {
    for (const person of people) await person.close();
  }
}

async function pageRound(browser, origin, file) {
  const creator = await newPerson(browser);
  const joiner = await newPerson(browser);
  try {
    await joinChat(creator.page, joiner.page, await createInvite(creator.page, origin));
    const heap = await heapMeter(joiner);
    const before = await heap.afterGc();
    await creator.page.setInputFiles("#fileInput", [file]);
    const started = performance.now();
    await creator.page.click("#sendButton");
    const done = joiner.page.waitForFunction(() => document.querySelector("#messages .file-card a.file-download") !== null,
      null, { timeout: STEP_LIMIT_MS, polling: 50 });
    const peak = await heap.peakWhile(done);
    await done;
    const seconds = (performance.now() - started) / 1000;
    const whole = await heap.afterGc();
    // Delete it for both from the sender's side; the receiver lets go of the file with its row.
    await openMenu(lastRow(creator.page));
    await creator.page.click("#menuDelete");
    await joiner.page.waitForFunction(() => document.querySelector("#messages .bubble.deleted") !== null);
    await new Promise((resolve) => setTimeout(resolve, 500));
    const deleted = await heap.afterGc();
    creator.assertClean();
    joiner.assertClean();
    return { rate: size / 1e6 / seconds, seconds, heap: { before, peak, whole, deleted } };
  } finally {
    await creator.close();
    await joiner.close();
  }
}

const median = (values) => [...values].sort((x, y) => x - y)[Math.floor(values.length / 2)];
const fixed = (value, digits = 1) => value.toFixed(digits);
const mib = (bytes) => fixed(bytes / MiB, 1).padStart(7);

const folder = mkdtempSync(path.join(tmpdir(), "korvel-files-bench-"));
const file = path.join(folder, "payload.bin");
const payload = Buffer.alloc(size);
for (let i = 0; i + 4 <= size; i += 4) payload.writeUInt32LE((i * 2654435761) >>> 0, i);
writeFileSync(file, payload);

const server = await startServer({
  extraPages: { bench: path.join(HERE, "../link/pages") },
  args: ["--rate-burst", String(rounds * 2 + 10)],
});
const browser = await launchBrowser();
try {
  console.log(`${megabytes} MB file, ${count} chunks, ${rounds} rounds`);
  console.log("round  raw MB/s  page MB/s  ratio  receiver heap MiB: before   peak  whole  deleted   (peak - before) / file");
  const samples = [];
  for (let round = 1; round <= rounds; round++) {
    // Alternate the order so neither kind always runs on a warmer or busier machine.
    const order = round % 2 === 1 ? ["raw", "page"] : ["page", "raw"];
    const sample = {};
    for (const kind of order) sample[kind] = kind === "raw" ? await rawRound(browser, server.origin) : await pageRound(browser, server.origin, file);
    sample.ratio = sample.page.rate / sample.raw.rate;
    const { before, peak, whole, deleted } = sample.page.heap;
    sample.peakOverFile = (peak.total - before.total) / size;
    samples.push(sample);
    console.log(
      `${String(round).padStart(5)}  ${fixed(sample.raw.rate).padStart(8)}  ${fixed(sample.page.rate).padStart(9)}  ${fixed(sample.ratio, 2).padStart(5)}` +
        `  ${mib(before.total)} ${mib(peak.total)} ${mib(whole.total)} ${mib(deleted.total)}   ${fixed(sample.peakOverFile, 2)}`,
    );
  }
  const of = (pick) => median(samples.map(pick));
  console.log(
    `median: raw ${fixed(of((s) => s.raw.rate))} MB/s, page ${fixed(of((s) => s.page.rate))} MB/s, ratio ${fixed(of((s) => s.ratio), 2)}; ` +
      `receiver peak over its start ${fixed(of((s) => s.peakOverFile), 2)} × the file; after deletion ` +
      `${fixed(of((s) => (s.page.heap.deleted.total - s.page.heap.before.total) / MiB), 1)} MiB above the start`,
  );
  const parts = (pick) => `JS ${mib(of((s) => pick(s).js))}  Blink ${mib(of((s) => pick(s).blink))}  buffers ${mib(of((s) => pick(s).buffers))}`;
  console.log(`  peak:    ${parts((s) => s.page.heap.peak)}`);
  console.log(`  whole:   ${parts((s) => s.page.heap.whole)}`);
  console.log(`  deleted: ${parts((s) => s.page.heap.deleted)}`);
} finally {
  await browser.close();
  await server.stop();
  rmSync(folder, { recursive: true, force: true });
}
