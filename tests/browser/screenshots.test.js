// Screenshots for a person to look at, written to test-artifacts/: a busy conversation at desktop
// size and the open and ended chat at phone size, each in both themes. They still check what
// they set up, and fail on any content-security-policy violation or page error.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  endChat, endedWith, openMenu, react, row, rowFacts, screenshot, send, waitFor, waitForRows,
} from "./support/chat.js";
import { browserSuite } from "./support/suite.js";

describe("screenshots", () => {
  const suite = browserSuite();

  test("screenshots of a busy conversation in both themes", { timeout: 240000 }, async () => {
    for (const colorScheme of ["light", "dark"]) {
      const { creator, joiner } = await suite.openChat({ colorScheme, viewport: { width: 1000, height: 900 } });
      await send(creator.page, "Hey! Did you get the **build** working?");
      await send(creator.page, "The _new_ one, with the `--release` flag");
      await waitForRows(joiner.page, 2);
      await send(joiner.page, "Almost. This is what I ran:\n```\ncmake -B build -DCMAKE_BUILD_TYPE=Release\ncmake --build build -j2\n```");
      await waitForRows(creator.page, 3);
      await send(creator.page, "\u{1F389}\u{1F389}\u{1F389}");
      await send(creator.page, "oops, wrong chat");
      await waitForRows(joiner.page, 5);
      await openMenu(row(creator.page, 4));
      await creator.page.click("#menuDelete");
      await openMenu(row(joiner.page, 0));
      await joiner.page.click("#menuReply");
      await send(joiner.page, "Yes, see https://example.com/docs \u2014 and ~~never~~ mind");
      await waitForRows(creator.page, 6);
      await react(creator.page, 2, "\u2764\uFE0F");
      await react(joiner.page, 2, "\u2764\uFE0F");
      await react(joiner.page, 0, "\u{1F44D}");
      await waitFor(creator.page, () => document.querySelectorAll("#messages .reaction-chip").length === 2);
      await joiner.page.fill("#messageInput", "typing\u2026");
      await creator.page.waitForSelector("#typingIndicator", { state: "visible" });

      const facts = await rowFacts(creator.page);
      assert.deepEqual(await creator.page.evaluate(() => [...document.querySelectorAll("#messages .msg-row")].map((r) => r.classList.contains("continues"))),
        [false, true, false, false, true, false]);
      assert.equal(facts[4].deleted, true);
      assert.equal(await row(creator.page, 3).locator(".bubble").getAttribute("class"), "bubble jumbo");
      await screenshot(creator.page, `conversation-${colorScheme}-1000`);
      await openMenu(row(creator.page, 1));
      await screenshot(creator.page, `conversation-menu-${colorScheme}-1000`);
      await creator.page.keyboard.press("Escape");
      await creator.page.click("#emojiButton");
      await screenshot(creator.page, `conversation-emoji-${colorScheme}-1000`);
      await creator.page.keyboard.press("Escape");
      await screenshot(joiner.page, `conversation-peer-${colorScheme}-1000`);
    }
  });

  test("screenshots at phone size in both themes", { timeout: 90000 }, async () => {
    for (const colorScheme of ["light", "dark"]) {
      const options = { viewport: { width: 390, height: 844 }, colorScheme };
      const { creator, joiner } = await suite.openChat(options);
      await screenshot(creator.page, `open-chat-${colorScheme}-390`);
      await endChat(joiner.page);
      await endedWith(creator.page);
      await screenshot(creator.page, `ended-${colorScheme}-390`);
    }
  });
});
