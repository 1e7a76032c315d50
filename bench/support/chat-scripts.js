// Scripts for the chat page that the file-transfer benchmarks share: they run as they stand in
// Chromium and, through its driver, in the desktop program's page. Each takes `args` and returns
// a value once its moment has come (null or false before).

import { newPerson } from "../../tests/browser/support/harness.js";

/** Makes a file of `args.size` bytes named `args.name`, sends it, and returns the moment it went. */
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
/** The moment the file named `args` can be downloaded here. */
const ARRIVED = `
  const cards = [...document.querySelectorAll("#messages .file-card")];
  return cards.some((card) => card.textContent.includes(args) && card.querySelector("a.file-download"))
    ? performance.timeOrigin + performance.now() : null;`;
const JOIN = `document.getElementById("joinButton").click(); return performance.timeOrigin + performance.now();`;
// Each page notes the moment it shows the open chat, so the time does not depend on how often the
// bench asks (the desktop program's driver answers far more slowly than Chromium's).
const WATCH_OPEN = `
  const status = document.getElementById("statusText");
  window.__openedAt = null;
  const note = () => {
    if (window.__openedAt === null && status.textContent === "Not verified") {
      window.__openedAt = performance.timeOrigin + performance.now();
    }
  };
  new MutationObserver(note).observe(status, { childList: true, characterData: true, subtree: true });
  note();
  return true;`;
const OPEN = `return window.__openedAt;`;
const INVITE = `const text = document.getElementById("inviteLink")?.textContent ?? ""; return text.includes("/#") ? text : null;`;

const inChromium = (page, body, args = null) => page.evaluate(`(async (args) => {${body}})(${JSON.stringify(args)})`);

/** Runs `body` in a Chromium page every 20 ms until it gives a value, for at most `timeout` ms. */
async function chromiumWait(page, body, args = null, { timeout }) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await inChromium(page, body, args);
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out");
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

/**
 * Two Chromium people (one browser each, or one browser for both) in one chat through the real
 * page; with `transfer`, the creator then sends a file of `size` bytes. How long the chat took to
 * open from the joiner's Join, and the file's rate in MB/s (null without a transfer).
 * @param {object} options
 * @param {number} options.size
 * @param {boolean} options.transfer
 * @param {number} options.passingOnMs a pause before the invite is opened, as a person takes
 * @param {number} options.timeout for each wait, in ms
 */
async function browserPair(creatorBrowser, joinerBrowser, origin, { size, transfer, passingOnMs, timeout }) {
  const wait = (page, body, args = null) => chromiumWait(page, body, args, { timeout });
  const creator = await newPerson(creatorBrowser);
  const joiner = await newPerson(joinerBrowser);
  try {
    await creator.page.goto(`${origin}/`);
    const invite = await wait(creator.page, INVITE);
    await new Promise((resolve) => setTimeout(resolve, passingOnMs));
    await joiner.page.goto(invite);
    await inChromium(creator.page, WATCH_OPEN);
    await inChromium(joiner.page, WATCH_OPEN);
    const joinedAt = await inChromium(joiner.page, JOIN);
    const opened = Math.max(await wait(creator.page, OPEN), await wait(joiner.page, OPEN));
    let rate = null;
    if (transfer) {
      const sent = await inChromium(creator.page, MAKE_AND_SEND, { size, name: "browser.bin" });
      const arrived = await wait(joiner.page, ARRIVED, "browser.bin");
      rate = size / 1e6 / ((arrived - sent) / 1000);
    }
    return { open: opened - joinedAt, rate };
  } finally {
    await creator.close();
    await joiner.close();
  }
}

export { ARRIVED, INVITE, JOIN, MAKE_AND_SEND, OPEN, WATCH_OPEN, browserPair, chromiumWait, inChromium, median };
