// Steps of the real chat page that several browser tests share.

import { mkdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ARTIFACTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../test-artifacts");

/** Writes a screenshot to test-artifacts/ (never committed) for a person to look at. */
export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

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
    // Either the chat opens or the page ends it; an ending fails at once and says why.
    await page.waitForFunction(() => document.getElementById("statusText").textContent === "Not verified"
      || !document.getElementById("endedScreen").hidden, null, { timeout: 30000 });
    if (await page.locator("#endedScreen").isVisible()) {
      throw new Error(`the chat ended instead of opening: ${await page.locator("#endedTitle").innerText()}`);
    }
  }
}
