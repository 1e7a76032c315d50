// What goes on around the messages of a real chat, through a real korvel-server and two Chromium
// contexts: disappearing messages, read receipts, typing, and confirming the code. Each test
// opens its own chat and fails on any content-security-policy violation or page error. Timers of
// seconds run on Playwright's clock, installed before the page loads.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  closeSettings, confirmCode, lastRow, openSettings, row, rowCount, rowFacts, send, setReadReceipts,
  waitFor, waitForListText, waitForRows, waitForStatus,
} from "./support/chat.js";
import { browserSuite } from "./support/suite.js";

const TIMEOUT = { timeout: 120000 };

describe("conversation lifecycle", () => {
  const suite = browserSuite();

  test("disappearing messages at 30 seconds vanish on both sides", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat({ clock: true });
    await openSettings(creator.page);
    await creator.page.click('#disappearGroup input[value="30"]');
    await closeSettings(creator.page);
    const on = "turned on disappearing messages. New messages vanish after 30 seconds.";
    await waitForListText(creator.page, `You ${on}`);
    await waitForListText(joiner.page, `They ${on}`);
    assert.equal(await joiner.page.locator('#disappearGroup input[value="30"]').isChecked(), true);

    await send(creator.page, "gone soon");
    await waitForRows(joiner.page, 1);
    await send(joiner.page, "me too");
    await waitForRows(creator.page, 2);
    for (const side of [creator, joiner]) await side.page.clock.fastForward(29000);
    assert.equal(await rowCount(creator.page), 2);
    assert.equal(await rowCount(joiner.page), 2);
    for (const side of [creator, joiner]) await side.page.clock.fastForward(2000);
    await waitForRows(creator.page, 0);
    await waitForRows(joiner.page, 0);
  });

  test("a duration changed on both sides at once ends with the creator's value on both", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    // Each side chooses, then keeps its page busy long enough that neither has sent its choice
    // before the other has made its own: the two changes cross on the wire.
    const choose = (page, seconds) => page.evaluate((value) => {
      document.querySelector(`#disappearGroup input[value="${value}"]`).click();
      const until = performance.now() + 500;
      while (performance.now() < until);
    }, seconds);
    await Promise.all([choose(creator.page, 300), choose(joiner.page, 3600)]);

    const creatorValue = "turned on disappearing messages. New messages vanish after 5 minutes.";
    await waitForListText(joiner.page, `They ${creatorValue}`);
    await creator.page.waitForTimeout(500);
    for (const side of [creator, joiner]) {
      assert.equal(await side.page.locator('#disappearGroup input[value="300"]').isChecked(), true);
    }
    const lines = (page) => page.locator("#messages .system-message").allInnerTexts();
    assert.deepEqual((await lines(creator.page)).slice(-1), [`You ${creatorValue}`]);
    assert.deepEqual((await lines(joiner.page)).slice(-2), [
      "You turned on disappearing messages. New messages vanish after 1 hour.",
      `They ${creatorValue}`,
    ]);
  });

  test("ticks go sent, delivered, seen with read receipts on both sides, and back when one turns them off", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    for (const side of [creator, joiner]) await setReadReceipts(side.page, true);
    await creator.page.evaluate(() => {
      window.__ticks = [];
      new MutationObserver((records) => {
        for (const record of records) window.__ticks.push(record.target.dataset.state);
      }).observe(document.getElementById("messages"), { subtree: true, attributeFilter: ["data-state"] });
    });
    await send(creator.page, "did you see this?");
    await waitFor(creator.page, () => document.querySelector("#messages .ticks")?.dataset.state === "seen");
    assert.deepEqual(await creator.page.evaluate(() => window.__ticks), ["sent", "delivered", "seen"]);
    assert.equal(await lastRow(creator.page).locator(".ticks").getAttribute("aria-label"), "Seen");

    await setReadReceipts(joiner.page, false);
    await waitFor(creator.page, () => document.querySelector("#messages .ticks")?.dataset.state === "delivered");
    assert.equal(await lastRow(creator.page).locator(".ticks").getAttribute("aria-label"), "Delivered");
    await send(creator.page, "and this?");
    await waitFor(creator.page, () => document.querySelectorAll('#messages .ticks[data-state="delivered"]').length === 2);
    await creator.page.waitForTimeout(800);
    assert.deepEqual((await rowFacts(creator.page)).map((facts) => facts.tick), ["delivered", "delivered"]);
  });

  test("their typing shows and lapses after 6 seconds", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat({ joiner: { clock: true } });
    await send(creator.page, "hi");
    await waitForRows(joiner.page, 1);
    await creator.page.fill("#messageInput", "I am wri");
    await joiner.page.waitForSelector("#typingIndicator", { state: "visible" });
    assert.equal(await joiner.page.getAttribute("#typingIndicator", "aria-label"), "They\u2019re typing");
    assert.match(await joiner.page.locator("#typingCipher").innerText(), /^[0-9a-f]{2}·[0-9a-f]{2}·[0-9a-f]{2}$/);
    // The row just above the indicator hides its time while the indicator shows.
    assert.equal(await row(joiner.page, 0).locator(".msg-meta").isVisible(), false);
    const before = await joiner.page.locator("#typingCipher").innerText();
    await joiner.page.clock.runFor(1000);
    assert.notEqual(await joiner.page.locator("#typingCipher").innerText(), before, "the digits keep changing");

    // The clock also runs by itself between the steps, so the first step leaves room for that.
    await joiner.page.clock.fastForward(3500);
    assert.equal(await joiner.page.locator("#typingIndicator").isVisible(), true);
    await joiner.page.clock.fastForward(1600);
    await joiner.page.waitForSelector("#typingIndicator", { state: "hidden" });
    assert.equal(await row(joiner.page, 0).locator(".msg-meta").isVisible(), true);

    // Typing anew shows it again (an emptied box has said it stopped); the message itself hides
    // it at once.
    await creator.page.fill("#messageInput", "");
    await creator.page.fill("#messageInput", "I am writing");
    await joiner.page.waitForSelector("#typingIndicator", { state: "visible" });
    await creator.page.press("#messageInput", "Enter");
    await waitForRows(joiner.page, 2);
    assert.equal(await joiner.page.locator("#typingIndicator").isVisible(), false);
  });

  test("confirming the code on both sides shows Verified", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    await creator.page.click("#messages .system-message .link-button");
    await creator.page.click("#matchButton");
    await waitForStatus(creator.page, "Waiting for them to confirm");
    await waitForStatus(joiner.page, "They confirmed: check the code");
    await confirmCode(joiner.page);
    for (const side of [creator, joiner]) {
      await waitForStatus(side.page, "Verified");
      assert.equal(await side.page.getAttribute("#statusChip", "data-tone"), "success");
    }
  });
});
