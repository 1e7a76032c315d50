// Scripts for the chat page that the file-transfer benchmarks share: they run as they stand in
// Chromium and, through its driver, in the desktop program's page. Each takes `args` and returns
// a value once its moment has come (null or false before).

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

export { ARRIVED, INVITE, JOIN, MAKE_AND_SEND, OPEN, WATCH_OPEN, chromiumWait, inChromium, median };
