// The desktop program's page as a person uses it, driven from outside: its invite, its open chat,
// and a browser person joining it.

import assert from "node:assert/strict";

export const desktopInvite = (desktop) =>
  desktop.waitFor(`const text = document.getElementById("inviteLink")?.textContent ?? "";
    return text.includes("/#") ? text : null;`, { what: "the invite link" });

/** Waits until the chat is open on the desktop side, or fails at once with how it ended. */
export async function desktopOpened(desktop) {
  const seen = await desktop.waitFor(`
    if (!document.getElementById("endedScreen").hidden) return "ended: " + document.getElementById("endedTitle").textContent;
    return document.getElementById("statusText").textContent === "Not verified" ? "open" : null;`,
  { timeout: 45000, what: "the open chat" });
  assert.equal(seen, "open");
}

/** The browser person opens the desktop's invite and joins; both sides show the open chat. */
export async function browserJoinsDesktop(desktop, page) {
  await page.goto(await desktopInvite(desktop));
  await page.click("#joinButton");
  await desktopOpened(desktop);
  await page.waitForFunction(() => document.getElementById("statusText").textContent === "Not verified");
}
