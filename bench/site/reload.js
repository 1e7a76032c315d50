// What loading and reloading the chat page costs on the wire: requests, answers by status, and
// the bytes received (headers and bodies as they came, compressed or not), through a real
// korvel-server in Debian's Chromium. `node bench/site/reload.js [server-binary]`.
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "../..");
const binary = process.argv[2] ?? path.join(root, "build/server/korvel-server");
const server = spawn(binary, ["--host", "127.0.0.1", "--port", "0", "--public-dir", path.join(root, "public"),
  "--vendor-dir", path.join(root, "node_modules/qrcode-generator/dist")], { stdio: ["ignore", "pipe", "inherit"] });
const origin = await new Promise((resolve) => {
  let text = "";
  server.stdout.on("data", (chunk) => {
    text += chunk;
    const match = /listening on (http:\/\/\S+)\n/.exec(text);
    if (match) resolve(match[1]);
  });
});

const browser = await chromium.launch({
  executablePath: process.env.KORVEL_CHROMIUM ?? "/usr/bin/chromium",
  args: ["--headless=new", "--disable-gpu", "--no-first-run", "--disable-background-networking",
    ...(process.getuid?.() === 0 ? ["--no-sandbox"] : [])],
});
try {
  const page = await browser.newPage();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Network.enable");
  let tally = null;
  const statuses = new Map();
  const urls = new Map();
  cdp.on("Network.responseReceived", ({ requestId, response }) => {
    statuses.set(requestId, response.status);
    urls.set(requestId, response.url);
  });
  cdp.on("Network.loadingFinished", ({ requestId, encodedDataLength }) => {
    if (!tally) return;
    tally.requests += 1;
    tally.bytes += encodedDataLength;
    const status = statuses.get(requestId) ?? 0;
    tally.byStatus[status] = (tally.byStatus[status] ?? 0) + 1;
    if (status === 200) tally.whole.push(new URL(urls.get(requestId)).pathname);
  });
  for (const step of ["first load", "reload", "reload"]) {
    tally = { requests: 0, bytes: 0, byStatus: {}, whole: [] };
    if (step === "first load") await page.goto(`${origin}/`, { waitUntil: "networkidle" });
    else await page.reload({ waitUntil: "networkidle" });
    const whole = step === "first load" ? "" : ` (whole: ${tally.whole.join(", ")})`;
    console.log(`${step}: ${tally.requests} requests, ${JSON.stringify(tally.byStatus)}, ${(tally.bytes / 1024).toFixed(1)} KiB${whole}`);
  }
} finally {
  await browser.close();
  server.kill();
}
