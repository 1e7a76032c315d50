// The services a deployment runs beside korvel-server, started for a test on loopback: Debian's
// redis-server (rooms shared by several instances) and coturn's turnserver (the relay). Secrets go
// to them in files, never as arguments. A missing program fails the test with what to install;
// scripts/deps installs both.

import { spawn } from "node:child_process";
import { accessSync, constants, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";

const REDIS_SERVER = "/usr/bin/redis-server";
const TURNSERVER = "/usr/bin/turnserver";

function requireProgram(file, pkg) {
  try {
    accessSync(file, constants.X_OK);
  } catch {
    throw new Error(`${file} is missing: install Debian's ${pkg} (scripts/deps does) to run this test`);
  }
}

/** A TCP port nobody listens on right now. */
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Resolves once `ask` resolves true, asking every 50 ms for at most `ms`. */
async function until(ask, ms, what, said = () => "") {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await ask()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`${what} did not come up within ${ms / 1000} s ${said()}`.trim());
}

/**
 * Whether something listens on the port and, given a `request`, answers with text that starts
 * with `expected`.
 */
function answers(port, request = "", expected = "") {
  return new Promise((resolve) => {
    const socket = net.connect(port, "127.0.0.1");
    let text = "";
    socket.setTimeout(1000, () => socket.destroy());
    socket.on("connect", () => {
      if (request) {
        socket.write(request);
        return;
      }
      socket.end();
      resolve(true);
    });
    socket.on("data", (chunk) => {
      text += chunk;
      if (text.startsWith(expected)) {
        socket.destroy();
        resolve(true);
      }
    });
    socket.on("error", () => resolve(false));
    socket.on("close", () => resolve(false));
  });
}

function started(child, folder) {
  let exited = child.exitCode !== null;
  let said = "";
  child.once("exit", () => (exited = true));
  child.stderr.on("data", (chunk) => (said += chunk));
  return {
    exited: () => exited,
    said: () => said,
    async stop() {
      if (!exited) {
        const gone = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await gone;
      }
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

/**
 * redis-server on a free loopback port, keeping nothing on disk.
 * @returns {Promise<{url: string, stop: () => Promise<void>}>}
 */
export async function startRedis() {
  requireProgram(REDIS_SERVER, "redis-server");
  const folder = mkdtempSync(path.join(tmpdir(), "korvel-redis-"));
  const port = await freePort();
  const config = path.join(folder, "redis.conf");
  writeFileSync(config, `port ${port}\nbind 127.0.0.1\nsave ""\nappendonly no\nloglevel warning\ndir ${folder}\n`
    + `logfile ${path.join(folder, "redis.log")}\n`,
    { mode: 0o600 });
  const child = spawn(REDIS_SERVER, [config], { stdio: ["ignore", "ignore", "pipe"] });
  const service = started(child, folder);
  await until(async () => !service.exited() && answers(port, "PING\r\n", "+PONG"), 20000, "redis-server",
    service.said);
  return { url: `redis://127.0.0.1:${port}`, stop: service.stop };
}

/**
 * coturn on a free loopback port with time-limited credentials (use-auth-secret): `secret` goes
 * into its configuration file. It relays between loopback addresses, which only a test wants.
 * @param {{secret: string}} options
 * @returns {Promise<{url: string, stop: () => Promise<void>}>}
 */
export async function startTurn({ secret }) {
  requireProgram(TURNSERVER, "coturn");
  const folder = mkdtempSync(path.join(tmpdir(), "korvel-turn-"));
  const port = await freePort();
  const relayBase = 49152 + Math.floor(Math.random() * 100) * 100;
  const config = path.join(folder, "turnserver.conf");
  writeFileSync(config, [
    `listening-port=${port}`, "listening-ip=127.0.0.1", "relay-ip=127.0.0.1",
    `min-port=${relayBase}`, `max-port=${relayBase + 99}`,
    "use-auth-secret", `static-auth-secret=${secret}`, "realm=korvel.test",
    "allow-loopback-peers", "no-tls", "no-dtls", "no-cli", "fingerprint",
    `pidfile=${path.join(folder, "turnserver.pid")}`, `userdb=${path.join(folder, "turndb")}`,
    `log-file=${path.join(folder, "turnserver.log")}`, "simple-log",
  ].join("\n") + "\n", { mode: 0o600 });
  // What it says goes to its own log; a start that fails says why.
  const child = spawn(TURNSERVER, ["-c", config], { stdio: ["ignore", "ignore", "pipe"] });
  const service = started(child, folder);
  await until(async () => !service.exited() && answers(port), 20000, "turnserver", service.said);
  // Over TCP, so that a browser kept from using UDP of its own still reaches it.
  return { url: `turn:127.0.0.1:${port}?transport=tcp`, stop: service.stop };
}

/**
 * Waits until a korvel-server instance takes new chats: with --redis it answers `busy` until it
 * has Redis. Asks through a page of `browser`, as node has no WebSocket of its own.
 */
export async function waitUntilServing(browser, origin) {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(`${origin}/no-such-page`);
    await until(() => page.evaluate(() => new Promise((resolve) => {
      const socket = new WebSocket(`${location.origin.replace("http", "ws")}/ws`);
      socket.onopen = () => socket.send(JSON.stringify({ type: "join", roomId: "00000000-0000-4000-8000-000000000000" }));
      socket.onmessage = (event) => {
        socket.close();
        resolve(JSON.parse(event.data).code === "unavailable");
      };
      socket.onerror = () => resolve(false);
    })), 30000, `korvel-server at ${origin}`);
  } finally {
    await context.close();
  }
}
