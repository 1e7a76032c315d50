// The desktop program chats: its web view has no WebRTC, so its page runs the connection in the
// program (GStreamer's webrtcbin) through the command bridge. The real program in a virtual
// display chats with Debian's Chromium through a real korvel-server, in both roles.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import path from "node:path";

import { startDesktop } from "./support/desktop.js";
import { browserJoinsDesktop, desktopInvite, desktopOpened } from "./support/desktop-page.js";
import { launchFirefox, newFirefoxPerson } from "./support/firefox.js";
import { launchBrowser, newPerson, startServer } from "./support/harness.js";
import { createInvite, endChat, endedWith, send, waitForListText } from "./support/chat.js";

const TIMEOUT = { timeout: 240000 };
const FILE_SIZE = 20 * 1000 * 1000;

// ---------------------------------------------------------------------------------------------
// The desktop page, driven from outside as a person would use it

const desktopSend = (desktop, text) =>
  desktop.evaluate(`const input = document.getElementById("messageInput");
    input.value = args;
    input.dispatchEvent(new Event("input", { bubbles: true }));
    document.getElementById("sendButton").click();`, text);

const desktopShows = (desktop, text) =>
  desktop.waitFor(`return document.getElementById("messages").textContent.includes(args);`, { args: text, what: text });

const desktopEnded = (desktop) =>
  desktop.waitFor(`const screen = document.getElementById("endedScreen");
    return screen.hidden ? null : document.getElementById("endedTitle").textContent + " | " + document.getElementById("endedText").textContent;`,
  { what: "the end screen" });

/**
 * Hands an invite link to the desktop page as the program does for a korvel:// link, then joins.
 * The desktop page has its own invite out already, so it asks before leaving that; the person
 * agrees.
 */
async function desktopJoins(desktop, link) {
  await desktopInvite(desktop);
  const loads = desktop.loadCount();
  await desktop.evaluate(`window.korvelOpenInvite(args);`, link);
  const question = await desktop.waitFor(`const dialog = document.getElementById("appConfirmDialog");
    if (!dialog.open) return null;
    const title = document.getElementById("appConfirmTitle").textContent;
    // Later, so that this answer leaves before the page reloads to open the invite.
    setTimeout(() => document.getElementById("appConfirmButton").click(), 50);
    return title;`, { what: "the question before leaving the invite" });
  assert.equal(question, "Leave this chat?");
  await desktop.loaded(loads + 1);
  await desktop.waitFor(`const button = document.getElementById("joinButton");
    if (!button || button.offsetParent === null) return false;
    button.click();
    return true;`, { what: "the join screen" });
}

const desktopCode = (desktop) => desktop.evaluate(`document.getElementById("statusChip").click();
  await new Promise((resolve) => setTimeout(resolve, 100));
  const code = document.getElementById("verifyCode")?.textContent ?? "";
  document.getElementById("matchButton").click();
  document.querySelector("#verifyDialog [data-close]").click();
  return code;`);

async function browserCode(page) {
  await page.click("#statusChip");
  const code = await page.locator("#verifyCode").textContent();
  await page.click("#matchButton");
  await page.click("#verifyDialog [data-close]");
  return code;
}

/**
 * Makes a file of `size` bytes in the page (never on disk), stages it as the Attach button would
 * and presses Send; resolves with its SHA-256.
 */
const SEND_MADE_FILE = `
  const data = new Uint8Array(args.size);
  const view = new DataView(data.buffer);
  for (let i = 0; i + 4 <= data.length; i += 4) view.setUint32(i, Math.imul(i, 2654435761) >>> 0, true);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", data));
  const transfer = new DataTransfer();
  transfer.items.add(new File([data], args.name, { type: "application/octet-stream" }));
  const input = document.getElementById("fileInput");
  input.files = transfer.files;
  input.dispatchEvent(new Event("change", { bubbles: true }));
  document.getElementById("sendButton").click();
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");`;

/** The SHA-256 and size of the newest received file, read back from the page's own registry. */
const HASH_OF_LAST_FILE = `
  const { blobFor } = await import("/modules/ui/urls.js");
  const link = [...document.querySelectorAll("#messages .file-card a.file-download")].at(-1);
  if (!link) return null;
  const blob = blobFor(link.href);
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()));
  return { hash: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""), size: blob.size };`;

/** Runs the same kind of script body as the desktop's `evaluate` in a browser page. */
const inBrowser = (page, body, args = null) => page.evaluate(`(async (args) => {${body}})(${JSON.stringify(args)})`);

/** The conversation, the status and any end screen as text. */
const DESCRIBE = `return [document.getElementById("messages").textContent, document.getElementById("statusText").textContent,
  document.getElementById("endedScreen").hidden ? "" : document.getElementById("endedTitle").textContent].join(" | ").replace(/\\s+/g, " ");`;

/** The pattern SEND_MADE_FILE writes, for a search of the disk. */
function madeFileSlice(offset, length) {
  const data = Buffer.alloc(length);
  for (let i = 0; i < length; i += 4) data.writeUInt32LE(Math.imul(offset + i, 2654435761) >>> 0, i);
  return data;
}

/** Every regular file under `folder` whose bytes hold one of `needles`. */
function filesHolding(folder, needles) {
  const found = [];
  const visit = (at) => {
    let entries;
    try {
      entries = readdirSync(at, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      const full = path.join(at, entry.name);
      if (entry.isDirectory()) visit(full);
      else if (entry.isFile() && statSync(full).size > 0) {
        const bytes = readFileSync(full);
        if (needles.some((needle) => bytes.includes(needle))) found.push(full);
      }
    }
  };
  visit(folder);
  return found;
}

// ---------------------------------------------------------------------------------------------

describe("the desktop program chats through its native peer connection", () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test("created on the desktop: the same code, texts both ways, 20 MB each way byte for byte, the browser's goodbye; nothing of it on disk", TIMEOUT, async () => {
    const desktop = await startDesktop(server.origin);
    const person = await newPerson(browser);
    const secret = `from the desktop ${randomBytes(6).toString("hex")}`;
    try {
      const link = await desktopInvite(desktop);
      await person.page.goto(link);
      await person.page.click("#joinButton");
      await desktopOpened(desktop);
      await person.page.waitForFunction(() => document.getElementById("statusText").textContent === "Not verified");
      assert.equal(await desktop.evaluate(`return typeof RTCPeerConnection;`), "undefined", "the web view has no WebRTC of its own");

      const [mine, theirs] = [await desktopCode(desktop), await browserCode(person.page)];
      assert.match(mine, /\d{3}\D?\d{3}/);
      assert.equal(mine, theirs);

      await desktopSend(desktop, secret);
      await waitForListText(person.page, secret);
      await send(person.page, "from chromium");
      await desktopShows(desktop, "from chromium");

      const toDesktop = await inBrowser(person.page, SEND_MADE_FILE, { size: FILE_SIZE, name: "archive.bin" });
      const arrived = await desktop.waitFor(HASH_OF_LAST_FILE, { timeout: 180000, what: "the 20 MB file" });
      assert.deepEqual(arrived, { hash: toDesktop, size: FILE_SIZE });

      const fromDesktop = await desktop.evaluate(SEND_MADE_FILE, { size: FILE_SIZE, name: "back.bin" });
      await person.page.waitForFunction(() => [...document.querySelectorAll("#messages .file-card")]
        .some((card) => card.textContent.includes("back.bin") && card.querySelector("a.file-download")), null, { timeout: 180000 });
      const back = await inBrowser(person.page, HASH_OF_LAST_FILE);
      assert.deepEqual(back, { hash: fromDesktop, size: FILE_SIZE });

      await person.page.click("#endButton");
      await person.page.click("#confirmEndButton");
      assert.match(await desktopEnded(desktop), /^Chat ended \| The other person ended the chat/);
      person.assertClean();
    } catch (error) {
      // What both people saw, for whoever reads the failure.
      console.log("desktop:", JSON.stringify(await desktop.evaluate(DESCRIBE).catch(String)));
      console.log("browser:", JSON.stringify(await inBrowser(person.page, DESCRIBE).catch(String)));
      throw error;
    } finally {
      await person.close();
      await desktop.stop({ keepHome: true });
    }
    // The program's config, data, cache, runtime and temporary folders hold neither the text
    // nor the bytes of either file.
    try {
      const leftovers = filesHolding(desktop.home, [Buffer.from(secret), madeFileSlice(8_000_000, 64)]);
      assert.deepEqual(leftovers, []);
    } finally {
      rmSync(desktop.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    }
  });

  test("joined on the desktop through its invite callback: texts both ways and the desktop's goodbye", TIMEOUT, async () => {
    const desktop = await startDesktop(server.origin);
    const person = await newPerson(browser);
    try {
      const link = await createInvite(person.page, server.origin);
      await desktopJoins(desktop, link);
      await desktopOpened(desktop);
      await person.page.waitForFunction(() => document.getElementById("statusText").textContent === "Not verified");
      await send(person.page, "hello desktop");
      await desktopShows(desktop, "hello desktop");
      await desktopSend(desktop, "hello browser");
      await waitForListText(person.page, "hello browser");
      await desktop.evaluate(`document.getElementById("endButton").click();
        document.getElementById("confirmEndButton").click();`);
      assert.match(await desktopEnded(desktop), /^Chat ended \| You ended the chat/);
      const ended = await endedWith(person.page);
      assert.equal(ended.title, "Chat ended");
      assert.match(ended.text, /^The other person ended the chat/);
      person.assertClean();
    } finally {
      await person.close();
      await desktop.stop();
    }
  });

  test("the browser page closing mid-chat reaches the desktop as their leaving; the desktop page reloading mid-chat ends it cleanly for both", TIMEOUT, async () => {
    const desktop = await startDesktop(server.origin);
    try {
      const first = await newPerson(browser);
      await browserJoinsDesktop(desktop, first.page);
      await first.close();
      assert.match(await desktopEnded(desktop), /^They left \|/);

      // A new chat in the reloaded page, then the page reloads in the middle of it.
      const loads = desktop.loadCount();
      await desktop.evaluate(`setTimeout(() => location.assign("/"), 50);`);
      await desktop.loaded(loads + 1);
      const second = await newPerson(browser);
      try {
        await browserJoinsDesktop(desktop, second.page);
        const before = desktop.loadCount();
        await desktop.evaluate(`setTimeout(() => location.reload(), 50);`);
        await desktop.loaded(before + 1);
        const ended = await endedWith(second.page);
        assert.equal(ended.title, "They left");
        // The reloaded page starts afresh, and the connections of the page before are gone, whether
        // a receive asks through the bridge (a script message) or posts to the app origin itself.
        await desktopInvite(desktop);
        const stale = await desktop.evaluate(`const answers = [];
          for (const id of ["1", "2"]) {
            try {
              await window.__KORVEL_IPC__.invokeRaw("rtc_recv", new Uint8Array(0), { "x-rtc-peer": id });
              answers.push("answered");
            } catch (error) {
              answers.push(String(error));
            }
            const posted = await fetch(location.origin + "/ipc/rtc_recv",
              { method: "POST", body: new Uint8Array(0), headers: { "x-rtc-peer": id } });
            answers.push((await posted.json()).error);
          }
          return answers;`);
        assert.deepEqual(stale, Array(4).fill("There's no connection with that id"));
        second.assertClean();
      } finally {
        await second.close();
      }
    } finally {
      await desktop.stop();
    }
  });

  test("before its chat is open the native side takes a browser's data-channel offer and refuses one with media", TIMEOUT, async () => {
    const desktop = await startDesktop(server.origin);
    const person = await newPerson(browser);
    try {
      // Real offers, as Chromium writes them: what a signaling server could hand the program.
      const offers = await person.page.evaluate(async () => {
        const make = async (withMedia) => {
          const pc = new RTCPeerConnection();
          pc.createDataChannel("korvel");
          if (withMedia) pc.addTransceiver("audio");
          const { type, sdp } = await pc.createOffer();
          pc.close();
          return { type, sdp };
        };
        return { data: await make(false), media: await make(true) };
      });
      const outcome = await desktop.evaluate(`
        const { createPeerConnection } = await import("/modules/platform.js");
        const apply = async (offer) => {
          const pc = createPeerConnection({ iceServers: [] });
          try {
            await pc.setRemoteDescription(offer);
            return "taken";
          } catch (error) {
            return String(error?.message ?? error);
          } finally {
            pc.close();
          }
        };
        return { data: await apply(args.data), media: await apply(args.media) };`, offers);
      assert.equal(outcome.data, "taken");
      assert.match(outcome.media, /must hold one data channel section and nothing else/);
      person.assertClean();
    } finally {
      await person.close();
      await desktop.stop();
    }
  });

  test("with Firefox ESR: created in Firefox, joined on the desktop, texts both ways, Firefox ends", TIMEOUT, async () => {
    const firefox = await launchFirefox();
    const desktop = await startDesktop(server.origin);
    try {
      const person = await newFirefoxPerson(firefox);
      const page = person.page;
      await page.goto(`${server.origin}/`);
      await page.waitForFunction(() => document.getElementById("inviteLink")?.textContent.includes("/#"), { timeout: 30000 });
      const link = await page.evaluate(() => document.getElementById("inviteLink").textContent);
      await desktopJoins(desktop, link);
      await desktopOpened(desktop);
      await page.waitForFunction(() => document.getElementById("statusText").textContent === "Not verified", { timeout: 30000 });
      await desktopSend(desktop, "from the desktop to firefox");
      await page.waitForFunction(() => document.getElementById("messages").textContent.includes("from the desktop to firefox"), { timeout: 30000 });
      await page.type("#messageInput", "from firefox");
      await page.keyboard.press("Enter");
      await desktopShows(desktop, "from firefox");
      await endChat(page);
      assert.match(await desktopEnded(desktop), /^Chat ended \| The other person ended the chat/);
      person.assertClean();
    } finally {
      await desktop.stop();
      await firefox.close();
    }
  });
});
