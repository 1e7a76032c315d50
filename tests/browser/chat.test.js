// The chat page itself, in two real Chromium contexts through a real korvel-server: from the
// invite link to the open chat, the code comparison, every way a chat can end, and the theme.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import jsQR from "jsqr";

import {
  allowClipboard, confirmCode, createInvite, endChat, endedWith, readClipboard, screenshot, waitForStatus,
} from "./support/chat.js";
import { startServer } from "./support/harness.js";
import { browserSuite } from "./support/suite.js";

const TIMEOUT = { timeout: 90000 };
const INVITE_LINK = /^(http:\/\/127\.0\.0\.1:\d+)\/#([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\.([A-Za-z0-9_-]{22})$/;

const text = (page, selector) => page.locator(selector).innerText();

/** Reads the QR code off the invite canvas and decodes it here, outside the page. */
async function decodeQr(page) {
  const { width, height, data } = await page.evaluate(() => {
    const canvas = document.getElementById("qrCanvas");
    const image = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
    return { width: image.width, height: image.height, data: Array.from(image.data) };
  });
  return jsQR(Uint8ClampedArray.from(data), width, height)?.data ?? null;
}

describe("chat page", () => {
  const suite = browserSuite();
  const { person, creatorWithLink, openChat } = suite;

  test("the creator gets an invite link, its QR code, and a copy button", TIMEOUT, async () => {
    const { creator, link } = await creatorWithLink();
    const { page } = creator;
    const match = INVITE_LINK.exec(link);
    assert.ok(match, link);
    assert.equal(match[1], suite.server.origin);
    assert.equal(await text(page, "#statusText"), "Waiting for them to join");
    assert.equal(await decodeQr(page), link);
    await screenshot(page, "invite-light-1280");

    await allowClipboard(creator, suite.server.origin);
    await page.click("#inviteLink");
    assert.equal(await text(page, "#inviteLink"), "Copied to clipboard!");
    assert.equal(await readClipboard(page), link);
    await page.waitForFunction((expected) => document.getElementById("inviteLink").textContent === expected, link, { timeout: 3000 });
  });

  test("the joiner's address loses the secret, and both reach the open chat with the same code", TIMEOUT, async () => {
    const { creator, link } = await creatorWithLink();
    const joiner = await person();
    await joiner.page.goto(link);
    await joiner.page.waitForSelector("#joinScreen", { state: "visible" });
    assert.equal(joiner.page.url(), `${suite.server.origin}/`);
    assert.equal(await text(joiner.page, "#ipNotice"), "The other person will be able to see your IP address.");
    assert.equal(await text(joiner.page, "#statusText"), "Invitation");
    await screenshot(joiner.page, "join-light-1280");
    await joiner.page.click("#joinButton");

    const codes = [];
    for (const side of [creator, joiner]) {
      await waitForStatus(side.page, "Not verified", { timeout: 30000 });
      assert.match(await text(side.page, "#messages"), /Connected and encrypted end to end\./);
      await side.page.click("#statusChip");
      await side.page.waitForSelector("#verifyDialog", { state: "visible" });
      codes.push(await text(side.page, "#verifyCode"));
    }
    assert.match(codes[0], /^\d{3} \d{3}$/);
    assert.equal(codes[0], codes[1]);
    await screenshot(creator.page, "open-chat-light-1280");
  });

  // Two chats one after the other, so twice the time of the others.
  test("confirming on both sides shows Verified; they don't match ends the chat for both", { timeout: 180000 }, async () => {
    const first = await openChat();
    for (const side of [first.creator, first.joiner]) await confirmCode(side.page);
    for (const side of [first.creator, first.joiner]) await waitForStatus(side.page, "Verified", { timeout: 30000 });

    const second = await openChat();
    await second.joiner.page.click("#statusChip");
    await second.joiner.page.click("#mismatchButton");
    assert.deepEqual(await endedWith(second.joiner.page), {
      title: "Chat closed: the codes didn\u2019t match",
      text: "Someone may have been listening in. Start a new chat and send the link a different way.",
      tone: "warning",
    });
    assert.deepEqual(await endedWith(second.creator.page), {
      title: "Chat closed: the codes didn\u2019t match",
      text: "The other person saw a different code, so someone may have been listening in. Start a new chat and send the link a different way.",
      tone: "warning",
    });
  });

  test("End chat ends it for both", TIMEOUT, async () => {
    const { creator, joiner } = await openChat();
    await endChat(creator.page);
    assert.equal((await endedWith(creator.page)).text, "You ended the chat. Its messages are gone from this page.");
    assert.equal((await endedWith(joiner.page)).text, "The other person ended the chat. Its messages are gone from this page.");
    assert.equal(await text(creator.page, "#statusText"), "Ended");
    await screenshot(joiner.page, "ended-light-1280");
  });

  test("invalid invite links end with invalid-link", TIMEOUT, async () => {
    const secret = "A".repeat(22);
    const room = "3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d";
    const links = [
      `#${room.toUpperCase()}.${secret}`,
      `#${room.replace("-4b7e-", "-3b7e-")}.${secret}`,
      `#${room.replace("-a1c2-", "-71c2-")}.${secret}`,
      `#${room}.${secret.slice(1)}`,
      `#${room}.${secret}A`,
    ];
    const someone = await person();
    for (const fragment of links) {
      // From another document, so the fragment is a fresh load rather than an in-page jump.
      await someone.page.goto("about:blank");
      await someone.page.goto(`${suite.server.origin}/${fragment}`);
      assert.deepEqual(await endedWith(someone.page), {
        title: "This link is incomplete",
        text: "Part of the invite link is missing. Ask for the full link and open it again.",
        tone: "neutral",
      }, fragment);
      assert.equal(someone.page.url(), `${suite.server.origin}/`);
    }
  });

  test("a link whose room is unknown ends with unavailable", TIMEOUT, async () => {
    const someone = await person();
    await someone.page.goto(`${suite.server.origin}/#3f2b8c1e-9d4a-4b7e-a1c2-5e6f7a8b9c0d.${"A".repeat(22)}`);
    await someone.page.click("#joinButton");
    assert.equal((await endedWith(someone.page)).title, "This link can\u2019t be used");
  });

  test("the other side leaving before the chat opens ends it peer-left", TIMEOUT, async () => {
    const { creator, link } = await creatorWithLink();
    const roomId = INVITE_LINK.exec(link)[2];
    // A bare signaling client joins and hangs up before any connection can open.
    const stranger = await person();
    await stranger.page.goto(`${suite.server.origin}/about-nothing`);
    await stranger.page.evaluate((room) => new Promise((resolve) => {
      const socket = new WebSocket(`${location.origin.replace("http", "ws")}/ws`);
      socket.onopen = () => socket.send(JSON.stringify({ type: "join", roomId: room }));
      socket.onmessage = () => {
        socket.close();
        resolve();
      };
    }), roomId);
    assert.equal((await endedWith(creator.page)).title, "They left");
  });

  const SERVER_ENDINGS = [
    ["expired", ["--room-expiry", "1"], "Invite expired", "Nobody joined in time. Start a new chat to get a fresh link."],
    ["busy", ["--capacity", "1"], "The server is busy", "Too many chats are open right now. Try again in a little while."],
    ["rate-limited", ["--rate-burst", "1", "--rate-per-minute", "0.01"], "Too many new chats",
      "Too many chats were started from your network. Wait a minute and try again."],
  ];
  for (const [name, args, title, body] of SERVER_ENDINGS) {
    test(`the server's ${name} ends the chat with its texts`, TIMEOUT, async () => {
      const own = await startServer({ args });
      try {
        const first = await person();
        let ending = first;
        if (name === "expired") {
          await first.page.goto(`${own.origin}/`);
        } else {
          // The first chat takes the only place; the second one is refused.
          await createInvite(first.page, own.origin);
          ending = await person();
          await ending.page.goto(`${own.origin}/`);
        }
        assert.deepEqual(await endedWith(ending.page), { title, text: body, tone: "neutral" });
      } finally {
        await own.stop();
      }
    });
  }

  test("losing the server before the chat opens ends it server-lost", TIMEOUT, async () => {
    const own = await startServer();
    const waiting = await person();
    await createInvite(waiting.page, own.origin);
    await own.stop();
    assert.equal((await endedWith(waiting.page)).title, "Couldn\u2019t reach the server");
  });

  test("a question still open when the end screen comes counts as declined", TIMEOUT, async () => {
    const someone = await person();
    await someone.page.goto(`${suite.server.origin}/#bad`);
    await endedWith(someone.page);
    const answer = await someone.page.evaluate(async () => {
      const ui = await import("/modules/ui.js");
      const pending = ui.choose({ title: "Question", text: "Still there?", confirm: "Yes", cancel: "No" });
      ui.showEnded("peer-left");
      return pending;
    });
    assert.deepEqual(answer, { confirmed: false, remember: false });
  });

  test("the theme cycles, survives a reload without a flash, and uses its colours", TIMEOUT, async () => {
    const someone = await person({ colorScheme: "light" });
    const { page } = someone;
    await page.goto(`${suite.server.origin}/`);
    const rootColours = () => page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      return ["--bg", "--panel", "--primary", "--text", "--success", "--warning", "--focus"].map((name) => style.getPropertyValue(name).trim());
    });
    const order = [];
    for (let i = 0; i < 4; i++) {
      order.push(await page.getAttribute("#themeToggle", "data-theme"));
      if (i < 3) await page.click("#themeToggle");
    }
    assert.deepEqual(order, ["system", "light", "dark", "system"]);
    assert.deepEqual(await rootColours(), ["#f8fafc", "#ffffff", "#18181b", "#09090b", "#047857", "#b45309", "#2563eb"]);

    await page.click("#themeToggle");
    await page.click("#themeToggle");  // dark
    // The class must already be there at the first frame of the reloaded page.
    await page.addInitScript(() => {
      requestAnimationFrame(() => {
        window.__firstFrameClass = document.documentElement.className;
      });
    });
    await page.reload();
    await page.waitForFunction(() => window.__firstFrameClass !== undefined);
    assert.match(await page.evaluate(() => window.__firstFrameClass), /\btheme-dark\b/);
    assert.deepEqual(await rootColours(), ["#09090b", "#18181b", "#fafafa", "#f4f4f5", "#34d399", "#fbbf24", "#60a5fa"]);
    await screenshot(page, "invite-dark-1280");
  });
});
