// Runs the secure-channel benchmark in node and in headless Chromium and prints both results.
// Usage: node bench/secure-channel/run.js [records] [rounds]

import { createServer } from "node:http";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { measure } from "./core.js";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
// Only the modules under test and this benchmark are served.
const SERVED = ["public/modules/", "bench/secure-channel/"];
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync", "--disable-features=WebRtcHideLocalIpsWithMdns",
  "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream", "--autoplay-policy=no-user-gesture-required",
];

const options = {
  records: Number(process.argv[2] ?? 400),
  rounds: Number(process.argv[3] ?? 5),
};

/** A static server for the served folders on a free loopback port; "/" is an empty page. */
async function startServer() {
  const server = createServer(async (request, response) => {
    const pathname = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
    if (pathname === "/") {
      response.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>bench</title>");
      return;
    }
    const relative = path.posix.normalize(pathname).replace(/^\/+/, "");
    if (!relative.endsWith(".js") || !SERVED.some((folder) => relative.startsWith(folder))) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(path.join(ROOT, relative));
      response.writeHead(200, { "content-type": "text/javascript" }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return server;
}

async function inChromium() {
  const server = await startServer();
  const profile = await mkdtemp(path.join(tmpdir(), "korvel-bench-"));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: false, // the flags below make it headless
    args: CHROMIUM_FLAGS,
  });
  try {
    const page = browser.pages()[0] ?? (await browser.newPage());
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const version = browser.browser()?.version() ?? (await page.evaluate(() => navigator.userAgent));
    const result = await page.evaluate(
      async (settings) => (await import("/bench/secure-channel/core.js")).measure(settings),
      options,
    );
    return { where: `Chromium ${version}`, ...result };
  } finally {
    await browser.close();
    server.close();
    await rm(profile, { recursive: true, force: true });
  }
}

const format = (value) => value.toFixed(0).padStart(6);
const results = [{ where: `node ${process.version}`, ...(await measure(options)) }, await inChromium()];
console.log(`${options.records} records of ${results[0].frameBytes} bytes, median of ${options.rounds} rounds`);
console.log("where                          seal MB/s: new buffers  one buffer  open MB/s");
for (const result of results) {
  console.log(`${result.where.padEnd(30)} ${format(result.sealMBps).padStart(22)}  ${format(result.reusedSealMBps).padStart(10)}  ${format(result.openMBps).padStart(9)}`);
}
