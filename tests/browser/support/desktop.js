// The real desktop program with the real chat page, for tests where a person uses it: started in
// a virtual display (Xvfb) with a private session bus and a private home, talking to the test's
// own korvel-server. The page is driven over the program's standard input and output
// (tests/desktop/driven_program.cpp): `evaluate` runs the body of an async function in the page.

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const DRIVEN_BIN = process.env.KORVEL_DRIVEN_BIN ?? path.join(ROOT, "build/tests/shell/korvel-driven");

/** Starts Xvfb on a display it picks itself; resolves with the display name and its process. */
function startDisplay() {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
    detached: true,
  });
  return new Promise((resolve, reject) => {
    let said = "";
    const timer = setTimeout(() => reject(new Error("Xvfb did not start within 10 s")), 10000);
    xvfb.stdio[3].on("data", (chunk) => {
      clearTimeout(timer);
      resolve({ display: `:${String(chunk).trim()}`, xvfb });
    });
    xvfb.stderr.on("data", (chunk) => (said += chunk));
    xvfb.on("error", (error) => reject(new Error(`Xvfb could not be started: ${error.message}`)));
    xvfb.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}: ${said}`)));
  });
}

function stopGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const exited = new Promise((resolve) => child.once("exit", resolve));
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    return Promise.resolve();
  }
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {
      // already gone
    }
  }, 5000);
  return exited.finally(() => clearTimeout(timer));
}

/** Ends every process left in the group `leader` led, and waits until none is left. */
async function endGroup(leader) {
  for (let attempt = 0; attempt < 50; attempt += 1) {
    try {
      process.kill(-leader, attempt === 0 ? "SIGTERM" : "SIGKILL");
    } catch {
      return;  // no process is left in the group
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/**
 * The desktop program, its page loaded and talking to `serverOrigin`.
 * @param {string} serverOrigin
 * @param {{testMedia?: boolean}} [options] testMedia: test sources for camera and microphone
 * @returns {Promise<Desktop>}
 */
export async function startDesktop(serverOrigin, { testMedia = false } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), "korvel-desktop-"));
  const folders = {
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CACHE_HOME: path.join(home, "cache"),
    XDG_RUNTIME_DIR: path.join(home, "runtime"),
    TMPDIR: path.join(home, "tmp"),
  };
  for (const folder of Object.values(folders)) mkdirSync(folder, { recursive: true, mode: 0o700 });
  const { display, xvfb } = await startDisplay();
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    ...folders,
    DISPLAY: display,
    GDK_BACKEND: "x11",
    LANG: "C.UTF-8",
    NO_AT_BRIDGE: "1",
    KORVEL_DRIVEN_SERVER: serverOrigin,
    ...(testMedia ? { KORVEL_TEST_MEDIA: "1" } : {}),
    ...(process.env.GST_DEBUG ? { GST_DEBUG: process.env.GST_DEBUG } : {}),
    ...(process.env.GST_DEBUG_FILE ? { GST_DEBUG_FILE: process.env.GST_DEBUG_FILE } : {}),
  };
  const child = spawn("dbus-run-session", ["--", DRIVEN_BIN], { env, stdio: ["pipe", "pipe", "pipe"], detached: true });
  let said = "";
  child.stderr.on("data", (chunk) => {
    said = (said + chunk).slice(-20000);
  });
  const answers = new Map();
  const loads = [];
  let loaded = 0;
  let nextId = 1;
  readline.createInterface({ input: child.stdout }).on("line", (line) => {
    let record;
    try {
      record = JSON.parse(line);
    } catch {
      return;  // the program's own output
    }
    if (record.event === "load-finished") {
      loaded += 1;
      for (const waiter of loads.splice(0)) waiter();
      return;
    }
    const waiting = answers.get(record.id);
    if (!waiting) return;
    answers.delete(record.id);
    if ("error" in record) waiting.reject(new Error(`in the desktop page: ${record.error}`));
    else waiting.resolve(record.value);
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  exited.then(() => {
    for (const waiting of answers.values()) waiting.reject(new Error(`the desktop program ended: ${said}`));
    answers.clear();
  });

  const desktop = {
    /** The process the program and its web view's processes run under. */
    pid: child.pid,
    home,
    folders,
    said: () => said,
    /** How many times the page has finished loading since the start. */
    loadCount: () => loaded,
    /** Completes when the page has finished loading `count` times since the start. */
    async loaded(count = 1, timeout = 30000) {
      const deadline = Date.now() + timeout;
      while (loaded < count) {
        if (Date.now() > deadline) throw new Error(`the desktop page did not load: ${said}`);
        await Promise.race([new Promise((resolve) => loads.push(resolve)), new Promise((resolve) => setTimeout(resolve, 200))]);
      }
    },
    /**
     * Runs `body` (the body of an async function; `args` are in scope as `args`) in the page.
     * @returns {Promise<unknown>} what it returned, as JSON
     */
    evaluate(body, args = null) {
      const id = nextId++;
      const script = `const args = ${JSON.stringify(args)};\n${body}`;
      return new Promise((resolve, reject) => {
        answers.set(id, { resolve, reject });
        child.stdin.write(`${JSON.stringify({ id, script })}\n`);
      });
    },
    /** Waits until `body` returns something true, asking every 100 ms. */
    async waitFor(body, { args = null, timeout = 30000, what = body } = {}) {
      const deadline = Date.now() + timeout;
      for (;;) {
        const value = await desktop.evaluate(body, args);
        if (value) return value;
        if (Date.now() > deadline) throw new Error(`the desktop page never showed: ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    },
    async stop({ keepHome = false } = {}) {
      child.stdin.end();
      await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 5000))]);
      await stopGroup(child);
      // What the session started outside the program's own children (the accessibility bus)
      // outlives it in the same process group.
      await endGroup(child.pid);
      await stopGroup(xvfb);
      // The web view's helper processes may still be finishing their writes.
      if (!keepHome) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
  await desktop.loaded(1);
  return desktop;
}

/**
 * @typedef {Awaited<ReturnType<typeof startDesktop>>} Desktop
 */
