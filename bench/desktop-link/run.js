// The desktop program's native peer connection against a browser's own, in one run: a file through
// the real chat page between the desktop program (its web view has no WebRTC; GStreamer's
// webrtcbin carries the channel through the command bridge) and Chromium, both ways, against the
// same file between two Chromium pages; the desktop program's CPU time per chunk; and the time to
// open a chat either way. The browser pair runs twice: both people in one Chromium, and each in a
// Chromium of their own.
// Usage: node bench/desktop-link/run.js [megabytes] [rounds] [openings]   (defaults 100, 3 and 5)
//
// Needs korvel-server and korvel-driven built (build/server, build/tests/shell) and Xvfb.
// A file is timed from pressing Send until the receiver's card offers the download; its rate
// counts the file's bytes (10^6 per MB). Opening is timed from the joiner pressing Join until both
// sides show the open chat, each side noting that moment itself; each round opens a number of chats
// with every pairing, taking turns (the first of each carries the files, the desktop program is
// started afresh for each, so every one is its first chat), and compares the medians, since one
// opening on two busy cores varies by more than the difference looked for. CPU is user + system
// time of the desktop program and its web view's processes over the transfer, divided by the number
// of chunks.

import { CHUNK_SIZE } from "../../public/modules/config.js";
import { startDesktop } from "../../tests/browser/support/desktop.js";
import { launchBrowser, newPerson, startServer } from "../../tests/browser/support/harness.js";
import { ARRIVED, INVITE, JOIN, MAKE_AND_SEND, OPEN, WATCH_OPEN, browserPair, chromiumWait as waitInChromium, inChromium, median } from "../support/chat-scripts.js";
import { cpuByProgram, cpuSince, loadAverage } from "../support/cpu.js";

const [megabytesArg, roundsArg, openingsArg] = process.argv.slice(2);
const megabytes = Number(megabytesArg ?? 100);
const rounds = Number(roundsArg ?? 3);
const openings = Number(openingsArg ?? 5);
if (!(megabytes > 0 && megabytes <= 100) || !Number.isInteger(rounds) || rounds < 1 ||
    !Number.isInteger(openings) || openings < 1) {
  console.error("usage: node bench/desktop-link/run.js [0 < megabytes <= 100] [rounds >= 1] [openings >= 1]");
  process.exit(2);
}
const size = Math.round(megabytes * 1e6);
const chunks = Math.ceil(size / CHUNK_SIZE);
const LIMIT = { timeout: 900000 };
// How long the joiner takes to open the link after it shows, in every pairing. A person needs
// seconds to pass a link on; joining at once would time a chat opening against the desktop
// program's own start-up (it prepares GStreamer on a thread of its own once its page is up),
// which no chat meets.
const PASSING_ON_MS = 2000;

const chromiumWait = (page, body, args = null) => waitInChromium(page, body, args, LIMIT);

const desktopWait = (desktop, body, args = null) => desktop.waitFor(body, { args, timeout: LIMIT.timeout });

const pairOfBrowsers = (creatorBrowser, joinerBrowser, origin, transfer) =>
  browserPair(creatorBrowser, joinerBrowser, origin, { size, transfer, passingOnMs: PASSING_ON_MS, timeout: LIMIT.timeout });

async function desktopPair(browser, origin, transfer) {
  const desktop = await startDesktop(origin);
  const person = await newPerson(browser);
  try {
    const invite = await desktopWait(desktop, INVITE);
    await new Promise((resolve) => setTimeout(resolve, PASSING_ON_MS));
    await person.page.goto(invite);
    await desktop.evaluate(WATCH_OPEN);
    await inChromium(person.page, WATCH_OPEN);
    const joinedAt = await inChromium(person.page, JOIN);
    const opened = Math.max(await desktopWait(desktop, OPEN), await chromiumWait(person.page, OPEN));
    if (!transfer) return { open: opened - joinedAt };

    let cpu = cpuByProgram(desktop.pid);
    let sent = await inChromium(person.page, MAKE_AND_SEND, { size, name: "to-desktop.bin" });
    let arrived = await desktopWait(desktop, ARRIVED, "to-desktop.bin");
    const inbound = { rate: size / 1e6 / ((arrived - sent) / 1000), ...cpuSince(desktop.pid, cpu) };

    cpu = cpuByProgram(desktop.pid);
    sent = await desktop.evaluate(MAKE_AND_SEND, { size, name: "from-desktop.bin" });
    arrived = await chromiumWait(person.page, ARRIVED, "from-desktop.bin");
    const outbound = { rate: size / 1e6 / ((arrived - sent) / 1000), ...cpuSince(desktop.pid, cpu) };
    return { open: opened - joinedAt, inbound, outbound };
  } finally {
    await person.close();
    await desktop.stop();
  }
}

const server = await startServer();
const browser = await launchBrowser();
// A second Chromium, for the two people of a browser pair to use a browser each, as two people
// do. Two pages of one Chromium share its network process, whose one I/O thread then both sends
// and receives every packet, in bursts; between two browsers (or a browser and the desktop
// program) each packet wakes the receiving process on its own.
const otherBrowser = await launchBrowser();
const load = loadAverage;
console.log(`${megabytes} MB, ${rounds} round(s), ${chunks} chunks a file, ${openings} opening(s) of each kind a round; ` +
  `load average at start ${load()}`);
console.log("round | browser↔browser MB/s, one Chromium / two | browser→desktop MB/s (ratio to one / two) | desktop→browser MB/s (ratio to one / two) | desktop CPU ms/chunk in / out | median open ms browser (one / two) / desktop (ratio to one / two)");
try {
  for (let round = 1; round <= rounds; round += 1) {
    const opens = { pair: [], apart: [], desk: [] };
    let pair;
    let apart;
    let desk;
    for (let opening = 0; opening < openings; opening += 1) {
      const transfer = opening === 0;
      const thisPair = await pairOfBrowsers(browser, browser, server.origin, transfer);
      const thisApart = await pairOfBrowsers(browser, otherBrowser, server.origin, transfer);
      const thisDesk = await desktopPair(browser, server.origin, transfer);
      if (transfer) [pair, apart, desk] = [thisPair, thisApart, thisDesk];
      opens.pair.push(thisPair.open);
      opens.apart.push(thisApart.open);
      opens.desk.push(thisDesk.open);
    }
    const open = { pair: median(opens.pair), apart: median(opens.apart), desk: median(opens.desk) };
    const f = (n, digits = 2) => n.toFixed(digits);
    const ratios = (rate) => `${f(rate)} (${f(rate / pair.rate)} / ${f(rate / apart.rate)})`;
    console.log([
      round,
      `${f(pair.rate)} / ${f(apart.rate)}`,
      ratios(desk.inbound.rate),
      ratios(desk.outbound.rate),
      `${f((desk.inbound.total * 1000) / chunks)} / ${f((desk.outbound.total * 1000) / chunks)}`,
      `${f(open.pair, 0)} / ${f(open.apart, 0)} / ${f(open.desk, 0)} (${f(open.desk / open.pair)} / ${f(open.desk / open.apart)})`,
    ].join(" | "));
    const list = (values) => values.map((value) => f(value, 0)).join(", ");
    console.log(`  openings ms, one Chromium: ${list(opens.pair)}; two: ${list(opens.apart)}; desktop: ${list(opens.desk)}`);
    const share = (spent) => Object.entries(spent).filter(([, seconds]) => seconds > 0.05)
      .map(([name, seconds]) => `${name} ${f((seconds * 1000) / chunks)}`).join(", ");
    console.log(`  desktop CPU ms/chunk by process, in: ${share(desk.inbound.spent)}; out: ${share(desk.outbound.spent)}`);
  }
} finally {
  console.log(`load average at end ${load()}`);
  await browser.close();
  await otherBrowser.close();
  await server.stop();
}
