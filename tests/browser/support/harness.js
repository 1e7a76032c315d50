// What every browser test needs: a real korvel-server on a free loopback port serving the page,
// Debian's Chromium driven by playwright-core, and one browser context per person, each failing
// the test on any content-security-policy violation.

import { spawn } from "node:child_process";
import { cpSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const SERVER_BIN = process.env.KORVEL_SERVER_BIN ?? path.join(ROOT, "build/server/korvel-server");
const CHROMIUM = process.env.KORVEL_CHROMIUM ?? "/usr/bin/chromium";

const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-features=WebRtcHideLocalIpsWithMdns",
  "--use-fake-ui-for-media-stream",
  "--use-fake-device-for-media-stream",
  "--autoplay-policy=no-user-gesture-required",
];

/**
 * Starts korvel-server on a free port. With `testPages`, serves a copy of public/ with the
 * test-only pages of tests/browser/pages added under /test/ (they never ship). `extraPages` adds
 * more folders to that copy the same way, each under the name it is given (say
 * `{ bench: "/abs/folder" }` serves the folder under /bench/).
 * Every person of a suite comes from 127.0.0.1, so the per-address budget for new chats is made
 * roomy; `args` come later and win, which is how a test of the limit sets its own.
 * @param {{testPages?: boolean, extraPages?: Record<string, string>, args?: string[]}} [options]
 * @returns {Promise<{origin: string, stop: () => Promise<void>}>}
 */
export async function startServer({ testPages = false, extraPages = {}, args = [] } = {}) {
  let publicDir = path.join(ROOT, "public");
  let scratch = null;
  const folders = Object.entries(extraPages);
  if (testPages) folders.unshift(["test", path.join(ROOT, "tests/browser/pages")]);
  if (folders.length > 0) {
    scratch = mkdtempSync(path.join(tmpdir(), "korvel-site-"));
    cpSync(publicDir, scratch, { recursive: true });
    for (const [name, folder] of folders) cpSync(folder, path.join(scratch, name), { recursive: true });
    publicDir = scratch;
  }
  const child = spawn(
    SERVER_BIN,
    ["--host", "127.0.0.1", "--port", "0", "--public-dir", publicDir,
      "--vendor-dir", path.join(ROOT, "node_modules/qrcode-generator/dist"),
      "--rate-burst", "10000", "--rate-per-minute", "10000", ...args],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const origin = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`korvel-server did not start: ${text}`)), 10000);
    child.stdout.on("data", (chunk) => {
      text += chunk;
      const match = /listening on (http:\/\/\S+)\n/.exec(text);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => reject(new Error(`korvel-server exited with ${code}: ${text}`)));
    // A binary that can't be run (missing, or being rewritten by a build) fails the start at once,
    // in the hook or test that asked for it, rather than as an uncaught error later.
    child.on("error", (error) => {
      clearTimeout(timer);
      reject(new Error(`korvel-server could not be started from ${SERVER_BIN}: ${error.message}`));
    });
  });
  return {
    origin,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await exited;
      }
      if (scratch) rmSync(scratch, { recursive: true, force: true });
    },
  };
}

/**
 * @param {{args?: string[]}} [options] flags added to the usual ones, for a test that needs
 *   Chromium set up differently (say, kept from using UDP of its own)
 * @returns {Promise<import("playwright-core").Browser>}
 */
export function launchBrowser({ args = [] } = {}) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_FLAGS, ...args] });
}

/**
 * A Chromium with a profile on disk in `dir`, for what Chromium refuses to off-the-record
 * contexts (installing a web app); close the context to stop it.
 * @param {string} dir
 * @returns {Promise<import("playwright-core").BrowserContext>}
 */
export function launchProfile(dir) {
  return chromium.launchPersistentContext(dir, { executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
}

/**
 * One person: a fresh browser context and page. Collects CSP violations and page errors;
 * `assertClean()` fails the test on any.
 */
export async function newPerson(browser, { viewport = { width: 1280, height: 800 }, colorScheme = "light", userAgent } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, ...(userAgent ? { userAgent } : {}) });
  const page = await context.newPage();
  const problems = [];
  await page.exposeFunction("__reportViolation", (text) => problems.push(`CSP violation: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__reportViolation(`${event.violatedDirective} ${event.blockedURI} ${event.sourceFile}:${event.lineNumber}`);
    });
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  return {
    context,
    page,
    problems,
    assertClean() {
      if (problems.length > 0) throw new Error(problems.join("\n"));
    },
    close: () => context.close(),
  };
}
