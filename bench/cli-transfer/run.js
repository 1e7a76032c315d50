// korvel-cli's native link against the browsers' own, in one run: a file from korvel-cli to the
// chat page in Chromium and from korvel-cli to another korvel-cli, against the same file between
// two Chromium pages (both people in one Chromium, and each in a Chromium of their own); korvel-cli's
// CPU time per MB; and the time from start to an open chat of korvel-cli against two browsers'.
// Usage: node bench/cli-transfer/run.js [megabytes] [rounds] [openings]   (defaults 100, 3 and 5)
//
// Needs korvel-server and korvel-cli built (build/server, build/cli; KORVEL_SERVER_BIN and
// KORVEL_CLI_BIN pick others). A file is timed from asking for it to go (Send pressed in the page,
// "/send FILE" written to korvel-cli) until the receiver has it whole (the page's card offers the
// download; korvel-cli says where it saved it); its rate counts the file's bytes (10^6 per MB).
// korvel-cli reads its file from disk and writes what it receives to disk, as a person's does; the
// page makes its file in memory. CPU is user + system time of each korvel-cli process over the
// transfer, divided by the megabytes. Opening is timed from the joiner's start (the page's Join
// pressed; korvel-cli's `join` started) until both sides show the open chat, and each round opens a
// number of chats with every pairing in turns, comparing medians.

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { launchBrowser, newPerson, startServer } from "../../tests/browser/support/harness.js";
import { ARRIVED, INVITE, OPEN, WATCH_OPEN, browserPair, chromiumWait as waitInChromium, inChromium, median } from "../support/chat-scripts.js";
import { cpuByProgram, cpuSince, loadAverage } from "../support/cpu.js";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const CLI_BIN = process.env.KORVEL_CLI_BIN ?? path.join(ROOT, "build/cli/korvel-cli");

const [megabytesArg, roundsArg, openingsArg] = process.argv.slice(2);
const megabytes = Number(megabytesArg ?? 100);
const rounds = Number(roundsArg ?? 3);
const openings = Number(openingsArg ?? 5);
if (!(megabytes > 0 && megabytes <= 100) || !Number.isInteger(rounds) || rounds < 1 ||
    !Number.isInteger(openings) || openings < 1) {
  console.error("usage: node bench/cli-transfer/run.js [0 < megabytes <= 100] [rounds >= 1] [openings >= 1]");
  process.exit(2);
}
const size = Math.round(megabytes * 1e6);
const LIMIT_MS = 900000;
// How long the joiner takes to open the link after it shows, in every pairing: a person needs
// seconds to pass a link on.
const PASSING_ON_MS = 2000;

const chromiumWait = (page, body, args = null) => waitInChromium(page, body, args, { timeout: LIMIT_MS });

/**
 * korvel-cli with its output read as it comes; `when(stream, pattern)` gives the wall-clock time a
 * matching line arrived, and the match.
 */
function startCli(args) {
  const child = spawn(CLI_BIN, args, { stdio: ["pipe", "pipe", "pipe"] });
  const startedAt = Date.now();
  const text = { out: "", err: "" };
  const waiting = [];
  const check = () => {
    for (const wait of [...waiting]) {
      const match = text[wait.stream].match(wait.pattern);
      if (match) {
        waiting.splice(waiting.indexOf(wait), 1);
        wait.resolve({ at: Date.now(), match });
      }
    }
  };
  for (const stream of ["out", "err"]) {
    child[`std${stream}`].on("data", (chunk) => {
      text[stream] += chunk;
      check();
    });
  }
  const exited = new Promise((resolve) => child.on("exit", resolve));
  return {
    pid: child.pid,
    startedAt,
    exited,
    when: (stream, pattern) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`korvel-cli never wrote ${pattern}: ${JSON.stringify(text)}`)), LIMIT_MS);
      waiting.push({ stream, pattern, resolve: (found) => {
        clearTimeout(timer);
        resolve(found);
      } });
      check();
    }),
    say: (line) => child.stdin.write(`${line}\n`),
    end: async () => {
      child.stdin.end();
      await exited;
    },
  };
}

const OPENED = /^Connected\. Verification code/m;

const pairOfBrowsers = (creatorBrowser, joinerBrowser, origin, transfer) =>
  browserPair(creatorBrowser, joinerBrowser, origin, { size, transfer, passingOnMs: PASSING_ON_MS, timeout: LIMIT_MS });

/** A page's invite joined by korvel-cli; with `file`, korvel-cli then sends it to the page. */
async function cliJoinsBrowser(browser, origin, file) {
  const creator = await newPerson(browser);
  let cli = null;
  try {
    await creator.page.goto(`${origin}/`);
    const invite = await chromiumWait(creator.page, INVITE);
    await new Promise((resolve) => setTimeout(resolve, PASSING_ON_MS));
    await inChromium(creator.page, WATCH_OPEN);
    cli = startCli(["join", invite]);
    const cliOpened = (await cli.when("err", OPENED)).at;
    const opened = Math.max(cliOpened, await chromiumWait(creator.page, OPEN));
    if (!file) return { open: opened - cli.startedAt };
    const before = cpuByProgram(cli.pid);
    const sent = Date.now();
    cli.say(`/send ${file}`);
    const arrived = await chromiumWait(creator.page, ARRIVED, path.basename(file));
    const cpu = cpuSince(cli.pid, before).total;
    return { open: opened - cli.startedAt, rate: size / 1e6 / ((arrived - sent) / 1000), cpu };
  } finally {
    await cli?.end();
    await creator.close();
  }
}

/** Two korvel-cli; with `file`, the creator sends it to the joiner, which saves it in `saveDir`. */
async function cliPair(origin, file, saveDir) {
  const creator = startCli(["create", "--server", origin, "--no-qr"]);
  let joiner = null;
  try {
    const { match: [invite] } = await creator.when("out", /^http\S+$/m);
    await new Promise((resolve) => setTimeout(resolve, PASSING_ON_MS));
    joiner = startCli(["join", invite, "--save-dir", saveDir]);
    const opened = Math.max((await creator.when("err", OPENED)).at, (await joiner.when("err", OPENED)).at);
    if (!file) return { open: opened - joiner.startedAt };
    const before = { out: cpuByProgram(creator.pid), in: cpuByProgram(joiner.pid) };
    const sent = Date.now();
    creator.say(`/send ${file}`);
    const arrived = (await joiner.when("err", /^Saved /m)).at;
    const cpu = { out: cpuSince(creator.pid, before.out).total, in: cpuSince(joiner.pid, before.in).total };
    return { open: opened - joiner.startedAt, rate: size / 1e6 / ((arrived - sent) / 1000), cpu };
  } finally {
    await creator.end();
    await joiner?.end();
  }
}

const folder = mkdtempSync(path.join(tmpdir(), "korvel-cli-bench-"));
const file = path.join(folder, "cli.bin");
const data = Buffer.alloc(size);
for (let i = 0; i < data.length; i += 4096) data[i] = i & 255;
writeFileSync(file, data);
const server = await startServer();
const browser = await launchBrowser();
// A second Chromium, so that the two people of a browser pair can each have their own, as two
// people do, and as korvel-cli and a browser are two programs.
const otherBrowser = await launchBrowser();
console.log(`${megabytes} MB, ${rounds} round(s), ${openings} opening(s) of each kind a round; load average at start ${loadAverage()}`);
console.log("round | browser↔browser MB/s, one Chromium / two | cli→browser MB/s (ratio to one / two) | cli→cli MB/s (ratio to one / two) | " +
  "cli CPU ms/MB to browser, cli→cli out / in | median open ms browser one / two, cli joins browser, cli↔cli");
try {
  for (let round = 1; round <= rounds; round += 1) {
    const opens = { pair: [], apart: [], cliBrowser: [], cliCli: [] };
    const results = {};
    for (let opening = 0; opening < openings; opening += 1) {
      const transfer = opening === 0;
      const saveDir = mkdtempSync(path.join(folder, "saved-"));
      const found = {
        pair: await pairOfBrowsers(browser, browser, server.origin, transfer),
        apart: await pairOfBrowsers(browser, otherBrowser, server.origin, transfer),
        cliBrowser: await cliJoinsBrowser(otherBrowser, server.origin, transfer ? file : null),
        cliCli: await cliPair(server.origin, transfer ? file : null, saveDir),
      };
      rmSync(saveDir, { recursive: true, force: true });
      for (const [kind, result] of Object.entries(found)) {
        opens[kind].push(result.open);
        if (transfer) results[kind] = result;
      }
    }
    const { pair, apart, cliBrowser, cliCli } = results;
    const f = (n, digits = 2) => n.toFixed(digits);
    const ratios = (rate) => `${f(rate)} (${f(rate / pair.rate)} / ${f(rate / apart.rate)})`;
    const perMb = (seconds) => f((seconds * 1000) / megabytes, 1);
    console.log([
      round,
      `${f(pair.rate)} / ${f(apart.rate)}`,
      ratios(cliBrowser.rate),
      ratios(cliCli.rate),
      `${perMb(cliBrowser.cpu)}, ${perMb(cliCli.cpu.out)} / ${perMb(cliCli.cpu.in)}`,
      `${f(median(opens.pair), 0)} / ${f(median(opens.apart), 0)}, ${f(median(opens.cliBrowser), 0)}, ${f(median(opens.cliCli), 0)}`,
    ].join(" | "));
    const list = (values) => values.map((value) => f(value, 0)).join(", ");
    console.log(`  openings ms, one Chromium: ${list(opens.pair)}; two: ${list(opens.apart)}; ` +
      `cli joins browser: ${list(opens.cliBrowser)}; cli↔cli: ${list(opens.cliCli)}`);
  }
} finally {
  console.log(`load average at end ${loadAverage()}`);
  await browser.close();
  await otherBrowser.close();
  await server.stop();
  rmSync(folder, { recursive: true, force: true });
}
