// What people write to each other, on both sides of a real chat through a real korvel-server and
// two Chromium contexts: formatting and links, replies, reactions and edits. Each test opens its
// own chat and fails on any content-security-policy violation or page error. The edit window runs
// on Playwright's clock, installed in both contexts before the page loads.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  DELETED, MINUTE, UNAVAILABLE, lastRow, menuItems, openMenu, react, row, rowFacts, send, waitFor,
  waitForReaction, waitForRows,
} from "./support/chat.js";
import { browserSuite } from "./support/suite.js";

const TIMEOUT = { timeout: 120000 };

describe("conversation text", () => {
  const suite = browserSuite();

  test("formatted text and links go both ways; a link asks first and shows its host in punycode", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    await send(creator.page, "*bold* and _italic_ ~gone~ `x < y` https://b\u00fccher.example/path");
    await waitForRows(joiner.page, 1);
    const received = joiner.page.locator("#messages .msg-row.peer .msg-text");
    assert.equal(await received.locator("strong").innerText(), "bold");
    assert.equal(await received.locator("em").innerText(), "italic");
    assert.equal(await received.locator("s").innerText(), "gone");
    assert.equal(await received.locator("code").innerText(), "x < y");
    const link = received.locator("a.msg-link");
    assert.equal(await link.innerText(), "https://b\u00fccher.example/path");
    assert.equal(await link.getAttribute("href"), "https://xn--bcher-kva.example/path");

    await send(joiner.page, "```\nconst a = 1;\n```see https://example.org/a_b.\n<img src=x onerror=alert(1)>");
    await waitForRows(creator.page, 2);
    const back = creator.page.locator("#messages .msg-row.peer .msg-text");
    assert.equal(await back.locator("pre").innerText(), "const a = 1;");
    assert.equal(await back.locator("a.msg-link").getAttribute("href"), "https://example.org/a_b");
    assert.match(await back.innerText(), /a_b\.\n<img src=x onerror=alert\(1\)>$/);
    assert.equal(await creator.page.locator("#messages img").count(), 0, "markup in a message stays text");

    // A plain click and a middle click ask; staying in the chat opens nothing.
    const opened = [];
    joiner.context.on("page", (page) => opened.push(page));
    for (const button of ["left", "middle"]) {
      await joiner.page.locator("#messages a.msg-link").first().click({ button });
      await joiner.page.waitForSelector("#choiceDialog", { state: "visible" });
      assert.equal(await joiner.page.locator("#choiceTitle").innerText(), "Open this link?");
      assert.equal(await joiner.page.locator("#choiceText").innerText(),
        "It opens in your browser, outside the chat. The site will see your IP address. Only open links you trust.");
      assert.equal(await joiner.page.locator("#choiceDetail").innerText(), "xn--bcher-kva.example");
      assert.equal(await joiner.page.locator("#choiceConfirm").innerText(), "Open link");
      await joiner.page.click("#choiceCancel");
      assert.equal(await joiner.page.locator("#choiceCancel").isVisible(), false);
    }
    assert.equal(opened.length, 0);
    assert.equal(joiner.page.url(), `${suite.server.origin}/`);

    // Confirming opens the address outside the chat, with no way back to it.
    const target = `${suite.server.origin}/about-nothing`;
    await send(creator.page, `here: ${target}`);
    await waitForRows(joiner.page, 3);
    await lastRow(joiner.page).locator("a.msg-link").click();
    assert.equal(await joiner.page.locator("#choiceDetail").innerText(), new URL(suite.server.origin).host);
    const [popup] = await Promise.all([joiner.context.waitForEvent("page"), joiner.page.click("#choiceConfirm")]);
    await popup.waitForLoadState();
    assert.equal(popup.url(), target);
    assert.equal(await popup.evaluate(() => [window.opener, document.referrer]).then(([opener, referrer]) => opener === null && referrer === ""), true);
    assert.equal(joiner.page.url(), `${suite.server.origin}/`);
  });

  test("a reply quotes its message, follows its edit, and is unavailable once it is deleted", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    await send(creator.page, "Lunch at *noon*?");
    await send(creator.page, "or later");
    await waitForRows(joiner.page, 2);

    await openMenu(row(joiner.page, 0));
    await joiner.page.click("#menuReply");
    assert.equal(await joiner.page.locator("#replyBar").isVisible(), true);
    assert.equal(await joiner.page.locator("#replyLabel").innerText(), "Them");
    assert.equal(await joiner.page.locator("#replySnippet").innerText(), "Lunch at noon?");
    assert.equal(await joiner.page.evaluate(() => document.activeElement.id), "messageInput");
    await send(joiner.page, "\u{1F44D}");
    assert.equal(await joiner.page.locator("#replyBar").isVisible(), false);
    await waitForRows(creator.page, 3);

    const quoteOn = async (page) => (await rowFacts(page))[2].quote;
    assert.deepEqual(await quoteOn(joiner.page), { label: "Them", snippet: "Lunch at noon?", disabled: false });
    assert.deepEqual(await quoteOn(creator.page), { label: "You", snippet: "Lunch at noon?", disabled: false });
    // A reply made only of emoji keeps its bubble, so the quote stays readable.
    assert.equal(await lastRow(creator.page).locator(".bubble").getAttribute("class"), "bubble");

    // The quote jumps to its message and outlines it for a moment.
    await lastRow(creator.page).locator(".quote").click();
    await waitFor(creator.page, () => document.querySelector("#messages .msg-row .bubble.highlight") !== null);
    await waitFor(creator.page, () => document.querySelector("#messages .highlight") === null);

    await openMenu(row(creator.page, 0));
    await creator.page.click("#menuEdit");
    await creator.page.fill("#messageInput", "Lunch at *one*?");
    await creator.page.press("#messageInput", "Enter");
    for (const side of [creator, joiner]) {
      await waitFor(side.page, () => document.querySelectorAll("#messages .quote-snippet")[0]?.textContent === "Lunch at one?");
    }

    // Reacted to before it goes: the placeholder keeps no reactions.
    await react(joiner.page, 0, "\u{1F602}");
    await waitFor(creator.page, () => document.querySelector("#messages .reaction-chip") !== null);
    await openMenu(row(creator.page, 0));
    assert.deepEqual(await menuItems(creator.page), ["menuReply", "menuEdit", "menuCopy", "menuDelete"]);
    await creator.page.click("#menuDelete");
    for (const side of [creator, joiner]) {
      await waitFor(side.page, () => document.querySelector("#messages .bubble.deleted") !== null);
      const [deleted, , reply] = await rowFacts(side.page);
      assert.deepEqual(deleted, {
        mine: side === creator, text: null, deleted: true, edited: false, tick: null, options: false, chips: [], quote: null,
      });
      assert.equal(await row(side.page, 0).locator(".bubble").innerText(), DELETED);
      assert.deepEqual(reply.quote, { label: "", snippet: UNAVAILABLE, disabled: true });
    }
    // Nothing opens on a placeholder, not even by a right-click.
    await row(joiner.page, 0).locator(".msg-line").click({ button: "right" });
    await joiner.page.waitForTimeout(100);
    assert.equal(await joiner.page.locator("#messageMenu").isVisible(), false);
  });

  test("reactions from both sides make one chip named You and them with count 2", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    await send(creator.page, "Reacting to this");
    await waitForRows(joiner.page, 1);
    await react(joiner.page, 0, "\u{1F44D}");
    await waitFor(creator.page, () => document.querySelector("#messages .reaction-chip") !== null);
    const chip = (page) => row(page, 0).locator(".reaction-chip");
    assert.equal(await chip(creator.page).getAttribute("title"), "Them");
    assert.equal(await chip(creator.page).getAttribute("aria-pressed"), "false");
    await chip(creator.page).click();
    for (const side of [creator, joiner]) {
      await waitForReaction(side.page, "\u{1F44D} 2");
      assert.equal(await chip(side.page).count(), 1);
      assert.equal(await chip(side.page).getAttribute("title"), "You and them");
      assert.equal(await chip(side.page).getAttribute("aria-label"), "\u{1F44D} 2: You and them");
      assert.equal(await chip(side.page).getAttribute("aria-pressed"), "true");
      assert.match(await chip(side.page).getAttribute("class"), /\bmine\b/);
    }
    // Taking one back leaves the other's.
    await chip(joiner.page).click();
    await waitForReaction(creator.page, "\u{1F44D} 1");
    assert.equal(await chip(creator.page).getAttribute("title"), "You");
  });

  test("↑ in an empty box edits the last message; the other side sees it edited", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    await send(creator.page, "first");
    await send(creator.page, "teh second");
    await waitForRows(joiner.page, 2);

    await openMenu(row(creator.page, 0));
    assert.deepEqual(await menuItems(creator.page), ["menuReply", "menuEdit", "menuCopy", "menuDelete"], "the hint sits on the newest only");
    await creator.page.keyboard.press("Escape");
    await openMenu(row(creator.page, 1));
    assert.deepEqual(await menuItems(creator.page), ["menuReply", "menuEdit", "menuEditShortcut", "menuCopy", "menuDelete"]);
    await creator.page.keyboard.press("Escape");
    assert.equal(await creator.page.locator("#messageMenu").isVisible(), false);
    // Their messages offer no Edit and no Delete.
    await openMenu(row(joiner.page, 1));
    assert.deepEqual(await menuItems(joiner.page), ["menuReply", "menuCopy"]);
    await joiner.page.keyboard.press("Escape");

    await creator.page.focus("#messageInput");
    await creator.page.keyboard.press("ArrowUp");
    assert.equal(await creator.page.locator("#editBar").isVisible(), true);
    assert.equal(await creator.page.inputValue("#messageInput"), "teh second");
    assert.equal(await creator.page.locator("#attachButton").isDisabled(), true);
    // Esc leaves edit mode and keeps the message.
    await creator.page.keyboard.press("Escape");
    assert.equal(await creator.page.locator("#editBar").isVisible(), false);
    assert.equal(await creator.page.inputValue("#messageInput"), "");

    await creator.page.keyboard.press("ArrowUp");
    await creator.page.fill("#messageInput", "the second");
    await creator.page.keyboard.press("Enter");
    await waitFor(joiner.page, () => document.querySelectorAll("#messages .edited").length === 1);
    const facts = await rowFacts(joiner.page);
    assert.deepEqual(facts.map(({ text, edited }) => [text, edited]), [["first", false], ["the second", true]]);
    assert.equal(await row(joiner.page, 1).locator(".edited").innerText(), "edited");
    assert.equal(await creator.page.locator("#editBar").isVisible(), false);
    assert.equal((await rowFacts(creator.page))[1].edited, true);
  });

  test("Edit is offered for 15 minutes after sending, then no more", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat({ clock: true });
    // The clocks also run by themselves between the steps, which on a busy machine takes longer
    // than the second left before the window closes; so each check stops both clocks at a time
    // known to sit on its side of the window. The message is stamped between these two readings.
    const pageNow = () => creator.page.evaluate(() => Date.now());
    const notBefore = await pageNow();
    await send(creator.page, "editable for a while");
    await waitForRows(joiner.page, 1);
    const notAfter = await pageNow();
    await openMenu(row(creator.page, 0));
    assert.ok((await menuItems(creator.page)).includes("menuEdit"));
    await creator.page.keyboard.press("Escape");

    for (const side of [creator, joiner]) await side.page.clock.pauseAt(notBefore + 15 * MINUTE - 1000);
    await openMenu(row(creator.page, 0));
    assert.ok((await menuItems(creator.page)).includes("menuEdit"));
    await creator.page.keyboard.press("Escape");

    for (const side of [creator, joiner]) await side.page.clock.pauseAt(notAfter + 15 * MINUTE);
    await openMenu(row(creator.page, 0));
    assert.deepEqual(await menuItems(creator.page), ["menuReply", "menuCopy", "menuDelete"]);
    await creator.page.keyboard.press("Escape");
    await creator.page.focus("#messageInput");
    await creator.page.keyboard.press("ArrowUp");
    assert.equal(await creator.page.locator("#editBar").isVisible(), false);

    // The chat is still alive after the jump.
    for (const side of [creator, joiner]) await side.page.clock.resume();
    await send(joiner.page, "still here");
    await waitForRows(creator.page, 2);
  });
});
