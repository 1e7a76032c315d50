// Steps of the real chat page that several browser tests share: opening a chat, sending and
// reading messages, the message menu, settings, the status chip, the end screen and screenshots.
// Each takes a Playwright page (or a row locator) and waits the way a person would.

import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ARTIFACTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../test-artifacts");

/** What the page shows in place of a deleted message. */
export const DELETED = "This message was deleted";

/** What a quote shows once the message it quotes is gone. */
export const UNAVAILABLE = "Original message isn\u2019t available";

/** One minute in milliseconds, for Playwright's clock. */
export const MINUTE = 60 * 1000;

// ---------------------------------------------------------------------------------------------
// Screenshots

/** Writes a screenshot to test-artifacts/ (never committed) for a person to look at. */
export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// ---------------------------------------------------------------------------------------------
// Opening and ending a chat

/** Loads the chat page as its creator and returns the invite link once it is on screen. */
export async function createInvite(page, origin) {
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => document.getElementById("inviteLink")?.textContent.includes("/#"));
  return page.locator("#inviteLink").innerText();
}

/** The joiner opens the link and joins; completes when both sides show the open chat. */
export async function joinChat(creatorPage, joinerPage, link) {
  await joinerPage.goto(link);
  await joinerPage.click("#joinButton");
  for (const page of [creatorPage, joinerPage]) {
    // Either the chat opens or the page ends it; an ending fails at once and says why, on both
    // sides, since one side's ending usually follows from the other's.
    await page.waitForFunction(() => document.getElementById("statusText").textContent === "Not verified"
      || !document.getElementById("endedScreen").hidden, null, { timeout: 30000 });
    if (await page.locator("#endedScreen").isVisible()) {
      const [creator, joiner] = await Promise.all([creatorPage, joinerPage].map(openingState));
      throw new Error(`the chat ended instead of opening: creator ${creator}; joiner ${joiner}`);
    }
  }
}

/** What a page shows while a chat opens: its end screen's title, or its status. */
function openingState(page) {
  return page.evaluate(() => (document.getElementById("endedScreen").hidden
    ? `status "${document.getElementById("statusText").textContent}"`
    : `ended "${document.getElementById("endedTitle").textContent}"`)).catch((error) => `unreadable (${error.message})`);
}

/**
 * Waits until the status chip reads `status` exactly, 15 s unless told.
 * @param {import("playwright-core").Page} page
 * @param {string} status
 * @param {{timeout?: number}} [options]
 */
export function waitForStatus(page, status, { timeout = 15000 } = {}) {
  return page.waitForFunction((expected) => document.getElementById("statusText").textContent === expected,
    status, { timeout });
}

/** Opens the code comparison from the status chip and says the codes match. */
export async function confirmCode(page) {
  await page.click("#statusChip");
  await page.click("#matchButton");
}

/** Ends the chat from the End chat button and its confirmation. */
export async function endChat(page) {
  await page.click("#endButton");
  await page.click("#confirmEndButton");
}

/**
 * Waits for the end screen and reads it.
 * @returns {Promise<{title: string, text: string, tone: string | null}>}
 */
export async function endedWith(page) {
  await page.waitForSelector("#endedScreen", { state: "visible", timeout: 15000 });
  return {
    title: await page.locator("#endedTitle").innerText(),
    text: await page.locator("#endedText").innerText(),
    tone: await page.getAttribute("#endedScreen", "data-tone"),
  };
}

// ---------------------------------------------------------------------------------------------
// Sending and reading messages

/** Types `text` into the message box and presses Enter. */
export async function send(page, text) {
  await page.fill("#messageInput", text);
  await page.press("#messageInput", "Enter");
}

/** The locator of the n-th message row, oldest first. */
export const row = (page, n) => page.locator("#messages .msg-row").nth(n);

/** The locator of the newest message row. */
export const lastRow = (page) => page.locator("#messages .msg-row").last();

/** How many message rows the list holds now. */
export const rowCount = (page) => page.locator("#messages .msg-row").count();

/** Waits up to 15 s for `predicate(arg)` to hold in the page. */
export function waitFor(page, predicate, arg) {
  return page.waitForFunction(predicate, arg, { timeout: 15000 });
}

/** Waits until the list holds exactly `count` message rows. */
export function waitForRows(page, count) {
  return waitFor(page, (n) => document.querySelectorAll("#messages .msg-row").length === n, count);
}

/** Waits until the list's text, system lines included, contains `text`. */
export function waitForListText(page, text) {
  return waitFor(page, (expected) => document.getElementById("messages").textContent.includes(expected), text);
}

/** Waits until the first reaction chip of the list reads `text` (say "👍 2"). */
export function waitForReaction(page, text) {
  return waitFor(page, (expected) => document.querySelector("#messages .reaction-chip")?.textContent === expected, text);
}

/** Every message row as plain facts, oldest first. */
export function rowFacts(page) {
  return page.evaluate(() => [...document.querySelectorAll("#messages .msg-row")].map((item) => ({
    mine: item.classList.contains("me"),
    text: item.querySelector(".msg-text")?.textContent ?? null,
    deleted: item.querySelector(".bubble.deleted") !== null,
    edited: item.querySelector(".edited") !== null,
    tick: item.querySelector(".ticks")?.dataset.state ?? null,
    options: item.querySelector(".msg-actions") !== null,
    chips: [...item.querySelectorAll(".reaction-chip")].map((chip) => chip.textContent),
    quote: item.querySelector(".quote")
      ? { label: item.querySelector(".quote-label").textContent, snippet: item.querySelector(".quote-snippet").textContent, disabled: item.querySelector(".quote").disabled }
      : null,
  })));
}

/**
 * Whether the list sits at its newest message, read in the frame after the next one: the list
 * follows once per frame, so a read any sooner can see it mid-way.
 */
export function listAtBottom(page) {
  return page.evaluate(async () => {
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const list = document.getElementById("messages");
    return list.scrollHeight - list.scrollTop - list.clientHeight < 2;
  });
}

/** Waits until the list is scrolled to its very end. */
export function waitForListAtBottom(page) {
  return waitFor(page, () => {
    const list = document.getElementById("messages");
    return list.scrollHeight - list.scrollTop - list.clientHeight < 2;
  });
}

// ---------------------------------------------------------------------------------------------
// The message menu

/** Opens the message menu of a row from its options button. */
export async function openMenu(rowLocator) {
  await rowLocator.hover();
  await rowLocator.locator(".msg-actions").click();
  await rowLocator.page().waitForSelector("#messageMenu", { state: "visible" });
}

/** The ids of the message menu's items that show now, in order. */
export function menuItems(page) {
  return page.evaluate(() => ["menuReply", "menuEdit", "menuEditShortcut", "menuCopy", "menuDelete"]
    .filter((id) => !document.getElementById(id).hidden && document.getElementById(id).checkVisibility()));
}

/** Reacts with `emoji` to the n-th row through its message menu. */
export async function react(page, n, emoji) {
  await openMenu(row(page, n));
  await page.click(`#menuReactions [aria-label="React with ${emoji}"]`);
}

// ---------------------------------------------------------------------------------------------
// Settings and the clipboard

/** Opens the settings dialog. */
export async function openSettings(page) {
  await page.click("#settingsButton");
  await page.waitForSelector("#settingsDialog", { state: "visible" });
}

/** Closes the settings dialog from its close button. */
export async function closeSettings(page) {
  await page.click("#settingsDialog .dialog-buttons [data-close]");
}

/** Turns read receipts on or off through the settings dialog. */
export async function setReadReceipts(page, on) {
  await openSettings(page);
  if (on) await page.check("#readReceiptsToggle");
  else await page.uncheck("#readReceiptsToggle");
  await closeSettings(page);
}

/** Lets a person's page read and write the clipboard, as a person allowing it would. */
export function allowClipboard(someone, origin) {
  return someone.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
}

/** The clipboard's text as the page reads it. */
export function readClipboard(page) {
  return page.evaluate(() => navigator.clipboard.readText());
}

// ---------------------------------------------------------------------------------------------
// The interface module, driven directly

/** Calls the interface module's exported operation `name` with `args` inside the page. */
export function callUi(page, name, ...args) {
  return page.evaluate(async ([operation, values]) => {
    const ui = await import("/modules/ui.js");
    ui[operation](...values);
  }, [name, args]);
}
