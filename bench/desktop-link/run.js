// The desktop program's native peer connection against a browser's own, in one run: a file through
// the real chat page between the desktop program (its web view has no WebRTC; GStreamer's
// webrtcbin carries the channel through the command bridge) and Chromium, both ways, against the
// same file between two Chromium pages; the desktop program's CPU time per chunk; and the time to
// open a chat either way. The browser pair runs twice: both people in one Chromium, and each in a
// Chromium of their own.
// Usage: node bench/desktop-link/run.js [megabytes] [rounds]   (defaults 100 and 3)
//
// Needs korvel-server and korvel-driven built (build/server, build/tests/shell) and Xvfb.
// A file is timed from pressing Send until the receiver's card offers the download; its rate
// counts the file's bytes (10^6 per MB). Opening is timed from the joiner pressing Join until both
// sides show the open chat. CPU is user + system time of the desktop program and its web view's
// processes over the transfer, divided by the number of chunks.

import { readFileSync, readdirSync } from "node:fs";

import { CHUNK_SIZE } from "../../public/modules/config.js";
import { startDesktop } from "../../tests/browser/support/desktop.js";
import { launchBrowser, newPerson, startServer } from "../../tests/browser/support/harness.js";

const [megabytesArg, roundsArg] = process.argv.slice(2);
const megabytes = Number(megabytesArg ?? 100);
const rounds = Number(roundsArg ?? 3);
if (!(megabytes > 0 && megabytes <= 100) || !Number.isInteger(rounds) || rounds < 1) {
  console.error("usage: node bench/desktop-link/run.js [0 < megabytes <= 100] [rounds >= 1]");
  process.exit(2);
}
const size = Math.round(megabytes * 1e6);
const chunks = Math.ceil(size / CHUNK_SIZE);
const LIMIT = { timeout: 900000 };
const TICKS = 100;  // clock ticks per second of /proc's times on Linux

// The same script bodies run in the desktop page (through its driver) and in Chromium.
const MAKE_AND_SEND = `
  const data = new Uint8Array(args.size);
  for (let i = 0; i < data.length; i += 4096) data[i] = i & 255;
  const transfer = new DataTransfer();
  transfer.items.add(new File([data], args.name, { type: "application/octet-stream" }));
  const input = document.getElementById("fileInput");
  input.files = transfer.files;
  input.dispatchEvent(new Event("change", { bubbles: true }));
  window.__sentAt = performance.timeOrigin + performance.now();
  document.getElementById("sendButton").click();
  return window.__sentAt;`;
const ARRIVED = `
  const cards = [...document.querySelectorAll("#messages .file-card")];
  return cards.some((card) => card.textContent.includes(args) && card.querySelector("a.file-download"))
    ? performance.timeOrigin + performance.now() : null;`;
const JOIN = `document.getElementById("joinButton").click(); return performance.timeOrigin + performance.now();`;
const OPEN = `return document.getElementById("statusText").textContent === "Not verified" ? performance.timeOrigin + performance.now() : null;`;
const INVITE = `const text = document.getElementById("inviteLink")?.textContent ?? ""; return text.includes("/#") ? text : null;`;

const inChromium = (page, body, args = null) => page.evaluate(`(async (args) => {${body}})(${JSON.stringify(args)})`);

async function chromiumWait(page, body, args = null) {
  const deadline = Date.now() + LIMIT.timeout;
  for (;;) {
    const value = await inChromium(page, body, args);
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

const desktopWait = (desktop, body, args = null) => desktop.waitFor(body, { args, timeout: LIMIT.timeout });

/** User + system seconds of `root` and every process below it, in total and by program name. */
function cpuByProgram(root) {
  const parents = new Map();
  const times = new Map();
  const names = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), Number(fields[1]));
      names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")));
      times.set(Number(entry), Number(fields[11]) + Number(fields[12]));
    } catch {
      // gone meanwhile
    }
  }
  const byName = {};
  for (const [pid, ticks] of times) {
    for (let at = pid; at > 1; at = parents.get(at) ?? 0) {
      if (at === root) {
        byName[names.get(pid)] = (byName[names.get(pid)] ?? 0) + ticks / TICKS;
        break;
      }
    }
  }
  return byName;
}

/** The CPU seconds spent since `before` (a cpuByProgram reading), in total and by program. */
function cpuSince(root, before) {
  const now = cpuByProgram(root);
  const spent = {};
  let total = 0;
  for (const [name, seconds] of Object.entries(now)) {
    spent[name] = seconds - (before[name] ?? 0);
    total += spent[name];
  }
  return { total, spent };
}

async function browserPair(creatorBrowser, joinerBrowser, origin) {
  const creator = await newPerson(creatorBrowser);
  const joiner = await newPerson(joinerBrowser);
  await creator.page.goto(`${origin}/`);
  await joiner.page.goto(await chromiumWait(creator.page, INVITE));
  const joinedAt = await inChromium(joiner.page, JOIN);
  const opened = Math.max(await chromiumWait(creator.page, OPEN), await chromiumWait(joiner.page, OPEN));
  const sent = await inChromium(creator.page, MAKE_AND_SEND, { size, name: "browser.bin" });
  const arrived = await chromiumWait(joiner.page, ARRIVED, "browser.bin");
  await creator.close();
  await joiner.close();
  return { open: opened - joinedAt, rate: size / 1e6 / ((arrived - sent) / 1000) };
}

async function desktopPair(browser, origin) {
  const desktop = await startDesktop(origin);
  const person = await newPerson(browser);
  try {
    await person.page.goto(await desktopWait(desktop, INVITE));
    const joinedAt = await inChromium(person.page, JOIN);
    const opened = Math.max(await desktopWait(desktop, OPEN), await chromiumWait(person.page, OPEN));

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
const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
console.log(`${megabytes} MB, ${rounds} round(s), ${chunks} chunks a file; load average at start ${load()}`);
console.log("round | browser↔browser MB/s, one Chromium / two | browser→desktop MB/s (ratio to one / two) | desktop→browser MB/s (ratio to one / two) | desktop CPU ms/chunk in / out | open ms browser (one / two) / desktop (ratio to one / two)");
try {
  for (let round = 1; round <= rounds; round += 1) {
    const pair = await browserPair(browser, browser, server.origin);
    const apart = await browserPair(browser, otherBrowser, server.origin);
    const desk = await desktopPair(browser, server.origin);
    const f = (n, digits = 2) => n.toFixed(digits);
    const ratios = (rate) => `${f(rate)} (${f(rate / pair.rate)} / ${f(rate / apart.rate)})`;
    console.log([
      round,
      `${f(pair.rate)} / ${f(apart.rate)}`,
      ratios(desk.inbound.rate),
      ratios(desk.outbound.rate),
      `${f((desk.inbound.total * 1000) / chunks)} / ${f((desk.outbound.total * 1000) / chunks)}`,
      `${f(pair.open, 0)} / ${f(apart.open, 0)} / ${f(desk.open, 0)} (${f(desk.open / pair.open)} / ${f(desk.open / apart.open)})`,
    ].join(" | "));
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
