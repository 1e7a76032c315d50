// Two people talking: the message list and the composer on both sides of a real chat, through a
// real korvel-server and two Chromium contexts. Every test fails on any content-security-policy
// violation or page error. Timers of seconds and minutes run on Playwright's clock, installed in
// both contexts before the page loads.

import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { createInvite, joinChat, screenshot } from "./support/chat.js";
import { launchBrowser, newPerson, startServer } from "./support/harness.js";

const TIMEOUT = { timeout: 120000 };
const DELETED = "This message was deleted";
const UNAVAILABLE = "Original message isn\u2019t available";
const MINUTE = 60 * 1000;

// ---------------------------------------------------------------------------------------------
// Reading the list

/** Every message row as plain facts, oldest first. */
function rowFacts(page) {
  return page.evaluate(() => [...document.querySelectorAll("#messages .msg-row")].map((row) => ({
    mine: row.classList.contains("me"),
    text: row.querySelector(".msg-text")?.textContent ?? null,
    deleted: row.querySelector(".bubble.deleted") !== null,
    edited: row.querySelector(".edited") !== null,
    tick: row.querySelector(".ticks")?.dataset.state ?? null,
    options: row.querySelector(".msg-actions") !== null,
    chips: [...row.querySelectorAll(".reaction-chip")].map((chip) => chip.textContent),
    quote: row.querySelector(".quote")
      ? { label: row.querySelector(".quote-label").textContent, snippet: row.querySelector(".quote-snippet").textContent, disabled: row.querySelector(".quote").disabled }
      : null,
  })));
}

const row = (page, n) => page.locator("#messages .msg-row").nth(n);
const lastRow = (page) => page.locator("#messages .msg-row").last();
const rowCount = (page) => page.locator("#messages .msg-row").count();

function waitForRows(page, count) {
  return page.waitForFunction((n) => document.querySelectorAll("#messages .msg-row").length === n, count, { timeout: 15000 });
}

function waitFor(page, predicate, arg) {
  return page.waitForFunction(predicate, arg, { timeout: 15000 });
}

async function send(page, text) {
  await page.fill("#messageInput", text);
  await page.press("#messageInput", "Enter");
}

/** Opens the message menu of a row from its options button. */
async function openMenu(rowLocator) {
  await rowLocator.hover();
  await rowLocator.locator(".msg-actions").click();
  await rowLocator.page().waitForSelector("#messageMenu", { state: "visible" });
}

async function menuItems(page) {
  return page.evaluate(() => ["menuReply", "menuEdit", "menuEditShortcut", "menuCopy", "menuDelete"]
    .filter((id) => !document.getElementById(id).hidden && document.getElementById(id).checkVisibility()));
}

async function openSettings(page) {
  await page.click("#settingsButton");
  await page.waitForSelector("#settingsDialog", { state: "visible" });
}

async function closeSettings(page) {
  await page.click("#settingsDialog .dialog-buttons [data-close]");
}

// ---------------------------------------------------------------------------------------------

describe("conversation", () => {
  let server;
  let browser;
  const people = [];

  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  // Each test's people go with it; any policy violation or page error fails that test.
  afterEach(async () => {
    const done = people.splice(0);
    for (const someone of done) await someone.close();
    for (const someone of done) someone.assertClean();
  });

  /**
   * One person, closed and checked for policy violations after the test that made them.
   * @param {object} [options]
   * @param {boolean} [options.clock] install Playwright's clock before the page loads
   * @param {boolean} [options.desktopApp] load the page as the desktop program does, with its
   *   command bridge; the calls the page makes are recorded in `window.__commands`
   */
  async function person({ clock = false, desktopApp = false, ...options } = {}) {
    const someone = await newPerson(browser, options);
    people.push(someone);
    if (clock) await someone.page.clock.install();
    if (desktopApp) {
      await someone.page.addInitScript(() => {
        window.__commands = [];
        window.__KORVEL_IPC__ = {
          invoke(command, args) {
            window.__commands.push([command, args]);
            return Promise.resolve(null);
          },
        };
      });
    }
    return someone;
  }

  async function openChat({ creator: creatorOptions = {}, joiner: joinerOptions = {}, ...shared } = {}) {
    const creator = await person({ ...shared, ...creatorOptions });
    const link = await createInvite(creator.page, server.origin);
    const joiner = await person({ ...shared, ...joinerOptions });
    await joinChat(creator.page, joiner.page, link);
    return { creator, joiner };
  }

  test("formatted text and links go both ways; a link asks first and shows its host in punycode", TIMEOUT, async () => {
    const { creator, joiner } = await openChat();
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
    assert.equal(joiner.page.url(), `${server.origin}/`);

    // Confirming opens the address outside the chat, with no way back to it.
    const target = `${server.origin}/about-nothing`;
    await send(creator.page, `here: ${target}`);
    await waitForRows(joiner.page, 3);
    await lastRow(joiner.page).locator("a.msg-link").click();
    assert.equal(await joiner.page.locator("#choiceDetail").innerText(), new URL(server.origin).host);
    const [popup] = await Promise.all([joiner.context.waitForEvent("page"), joiner.page.click("#choiceConfirm")]);
    await popup.waitForLoadState();
    assert.equal(popup.url(), target);
    assert.equal(await popup.evaluate(() => [window.opener, document.referrer]).then(([opener, referrer]) => opener === null && referrer === ""), true);
    assert.equal(joiner.page.url(), `${server.origin}/`);
  });

  test("a reply quotes its message, follows its edit, and is unavailable once it is deleted", TIMEOUT, async () => {
    const { creator, joiner } = await openChat();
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
    await openMenu(row(joiner.page, 0));
    await joiner.page.click('#menuReactions [aria-label="React with \u{1F602}"]');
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
    const { creator, joiner } = await openChat();
    await send(creator.page, "Reacting to this");
    await waitForRows(joiner.page, 1);
    await openMenu(row(joiner.page, 0));
    await joiner.page.click('#menuReactions [aria-label="React with \u{1F44D}"]');
    await waitFor(creator.page, () => document.querySelector("#messages .reaction-chip") !== null);
    const chip = (page) => row(page, 0).locator(".reaction-chip");
    assert.equal(await chip(creator.page).getAttribute("title"), "Them");
    assert.equal(await chip(creator.page).getAttribute("aria-pressed"), "false");
    await chip(creator.page).click();
    for (const side of [creator, joiner]) {
      await waitFor(side.page, () => document.querySelector("#messages .reaction-chip")?.textContent === "\u{1F44D} 2");
      assert.equal(await chip(side.page).count(), 1);
      assert.equal(await chip(side.page).getAttribute("title"), "You and them");
      assert.equal(await chip(side.page).getAttribute("aria-label"), "\u{1F44D} 2: You and them");
      assert.equal(await chip(side.page).getAttribute("aria-pressed"), "true");
      assert.match(await chip(side.page).getAttribute("class"), /\bmine\b/);
    }
    // Taking one back leaves the other's.
    await chip(joiner.page).click();
    await waitFor(creator.page, () => document.querySelector("#messages .reaction-chip")?.textContent === "\u{1F44D} 1");
    assert.equal(await chip(creator.page).getAttribute("title"), "You");
  });

  test("↑ in an empty box edits the last message; the other side sees it edited", TIMEOUT, async () => {
    const { creator, joiner } = await openChat();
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
    const { creator, joiner } = await openChat({ clock: true });
    await send(creator.page, "editable for a while");
    await waitForRows(joiner.page, 1);
    await openMenu(row(creator.page, 0));
    assert.ok((await menuItems(creator.page)).includes("menuEdit"));
    await creator.page.keyboard.press("Escape");

    await creator.page.clock.fastForward(15 * MINUTE - 1000);
    await joiner.page.clock.fastForward(15 * MINUTE - 1000);
    await openMenu(row(creator.page, 0));
    assert.ok((await menuItems(creator.page)).includes("menuEdit"));
    await creator.page.keyboard.press("Escape");

    await creator.page.clock.fastForward(1000);
    await joiner.page.clock.fastForward(1000);
    await openMenu(row(creator.page, 0));
    assert.deepEqual(await menuItems(creator.page), ["menuReply", "menuCopy", "menuDelete"]);
    await creator.page.keyboard.press("Escape");
    await creator.page.focus("#messageInput");
    await creator.page.keyboard.press("ArrowUp");
    assert.equal(await creator.page.locator("#editBar").isVisible(), false);

    // The chat is still alive after the jump.
    await send(joiner.page, "still here");
    await waitForRows(creator.page, 2);
  });

  test("disappearing messages at 30 seconds vanish on both sides", TIMEOUT, async () => {
    const { creator, joiner } = await openChat({ clock: true });
    await openSettings(creator.page);
    await creator.page.click('#disappearGroup input[value="30"]');
    await closeSettings(creator.page);
    const on = "turned on disappearing messages. New messages vanish after 30 seconds.";
    await waitFor(creator.page, (text) => document.getElementById("messages").textContent.includes(`You ${text}`), on);
    await waitFor(joiner.page, (text) => document.getElementById("messages").textContent.includes(`They ${text}`), on);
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
    const { creator, joiner } = await openChat();
    // Each side chooses, then keeps its page busy long enough that neither has sent its choice
    // before the other has made its own: the two changes cross on the wire.
    const choose = (page, seconds) => page.evaluate((value) => {
      document.querySelector(`#disappearGroup input[value="${value}"]`).click();
      const until = performance.now() + 500;
      while (performance.now() < until);
    }, seconds);
    await Promise.all([choose(creator.page, 300), choose(joiner.page, 3600)]);

    const creatorValue = "turned on disappearing messages. New messages vanish after 5 minutes.";
    await waitFor(joiner.page, (text) => document.getElementById("messages").textContent.includes(`They ${text}`), creatorValue);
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
    const { creator, joiner } = await openChat();
    for (const side of [creator, joiner]) {
      await openSettings(side.page);
      await side.page.check("#readReceiptsToggle");
      await closeSettings(side.page);
    }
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

    await openSettings(joiner.page);
    await joiner.page.uncheck("#readReceiptsToggle");
    await closeSettings(joiner.page);
    await waitFor(creator.page, () => document.querySelector("#messages .ticks")?.dataset.state === "delivered");
    assert.equal(await lastRow(creator.page).locator(".ticks").getAttribute("aria-label"), "Delivered");
    await send(creator.page, "and this?");
    await waitFor(creator.page, () => document.querySelectorAll('#messages .ticks[data-state="delivered"]').length === 2);
    await creator.page.waitForTimeout(800);
    assert.deepEqual((await rowFacts(creator.page)).map((facts) => facts.tick), ["delivered", "delivered"]);
  });

  test("their typing shows and lapses after 6 seconds", TIMEOUT, async () => {
    const { creator, joiner } = await openChat({ joiner: { clock: true } });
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

  test("three messages in the background: title (3) Korvel and one divider above the first", TIMEOUT, async () => {
    // Headless Chromium never hides a page, so the joiner runs as the desktop program does, whose
    // shell reports the window's focus to the page.
    const { creator, joiner } = await openChat({ joiner: { desktopApp: true } });
    await send(creator.page, "before you left");
    await waitForRows(joiner.page, 1);
    await joiner.page.evaluate(() => window.korvelWindowFocused(false));
    for (const text of ["one", "two", "three"]) await send(creator.page, text);
    await waitForRows(joiner.page, 4);
    assert.equal(await joiner.page.title(), "(3) Korvel");
    const dividerFacts = () => joiner.page.evaluate(() => {
      const dividers = document.querySelectorAll("#messages .new-divider");
      return { count: dividers.length, text: dividers[0]?.textContent, role: dividers[0]?.getAttribute("role"),
        next: dividers[0]?.nextElementSibling.querySelector(".msg-text").textContent };
    });
    assert.deepEqual(await dividerFacts(), { count: 1, text: "New messages", role: "separator", next: "one" });
    // One group of four rows; the row above the divider still shows its time.
    const timesShown = () => joiner.page.evaluate(() => [...document.querySelectorAll("#messages .msg-row .msg-meta")]
      .map((meta) => meta.checkVisibility()));
    assert.deepEqual(await timesShown(), [true, false, false, true]);
    const unreadCounts = () => joiner.page.evaluate(() => window.__commands.filter(([name]) => name === "set_unread").map(([, args]) => args.count));
    assert.deepEqual(await unreadCounts(), [1, 2, 3]);

    await joiner.page.evaluate(() => window.korvelWindowFocused(true));
    assert.equal(await joiner.page.title(), "Korvel");
    assert.deepEqual(await unreadCounts(), [1, 2, 3, 0]);
    assert.equal((await dividerFacts()).count, 1, "the divider stays after coming back");

    // The next time away moves it above the first new message of that time.
    await joiner.page.evaluate(() => window.korvelWindowFocused(false));
    await send(creator.page, "four");
    await waitForRows(joiner.page, 5);
    assert.deepEqual(await dividerFacts(), { count: 1, text: "New messages", role: "separator", next: "four" });
    assert.deepEqual(await timesShown(), [false, false, false, true, true]);
    assert.equal(await joiner.page.title(), "(1) Korvel");
    await joiner.page.evaluate(() => window.korvelWindowFocused(true));
    // Sending takes it away.
    await send(joiner.page, "back");
    assert.equal((await dividerFacts()).count, 0);
    assert.deepEqual(await timesShown(), [false, false, false, false, true, true]);
  });

  test("confirming the code on both sides shows Verified", TIMEOUT, async () => {
    const { creator, joiner } = await openChat();
    await creator.page.click("#messages .system-message .link-button");
    await creator.page.click("#matchButton");
    await waitFor(creator.page, () => document.getElementById("statusText").textContent === "Waiting for them to confirm");
    await waitFor(joiner.page, () => document.getElementById("statusText").textContent === "They confirmed: check the code");
    await joiner.page.click("#statusChip");
    await joiner.page.click("#matchButton");
    for (const side of [creator, joiner]) {
      await waitFor(side.page, () => document.getElementById("statusText").textContent === "Verified");
      assert.equal(await side.page.getAttribute("#statusChip", "data-tone"), "success");
    }
  });

  test("the list follows the newest message until you scroll away, and counts what you missed", TIMEOUT, async () => {
    const { creator, joiner } = await openChat({ viewport: { width: 800, height: 600 } });
    for (let i = 1; i <= 30; i++) await send(creator.page, `message ${i}`);
    await waitForRows(joiner.page, 30);
    // The list follows once per frame, so the position is read in the next frame, after it.
    const atBottom = () => joiner.page.evaluate(async () => {
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const list = document.getElementById("messages");
      return list.scrollHeight - list.scrollTop - list.clientHeight < 2;
    });
    assert.equal(await atBottom(), true);
    assert.equal(await joiner.page.locator("#jumpButton").isVisible(), false);

    // A scroll counts as the person's only within 600 ms of their input; on a busy machine the
    // scroll can come later than that, so the person tries again, as anyone would.
    const scrollAway = async () => {
      for (let attempt = 0; attempt < 3; attempt++) {
        await joiner.page.mouse.wheel(0, -600);
        const shown = await joiner.page.waitForSelector("#jumpButton", { state: "visible", timeout: 3000 }).then(() => true, () => false);
        if (shown) return;
      }
      assert.fail("scrolling up never unpinned the list");
    };
    await joiner.page.hover("#messages");
    await scrollAway();
    assert.equal(await joiner.page.locator("#jumpText").innerText(), "Newest messages");
    await send(creator.page, "while away");
    await waitFor(joiner.page, () => document.getElementById("jumpText").textContent === "1 new message");
    await send(creator.page, "and again");
    await waitFor(joiner.page, () => document.getElementById("jumpText").textContent === "2 new messages");
    assert.equal(await atBottom(), false);

    // Sending brings you back down.
    await send(joiner.page, "here");
    await waitFor(joiner.page, () => document.getElementById("jumpButton").hidden);
    await waitFor(joiner.page, () => {
      const list = document.getElementById("messages");
      return list.scrollHeight - list.scrollTop - list.clientHeight < 2;
    });

    // And so does the jump button.
    await scrollAway();
    await joiner.page.click("#jumpButton");
    await waitFor(joiner.page, () => document.getElementById("jumpButton").hidden);
    assert.equal(await atBottom(), true);
  });

  test("the message menu: right-click opens it at the pointer, items act, clicks outside close it", TIMEOUT, async () => {
    const { creator, joiner } = await openChat();
    await send(creator.page, "copy *me*");
    await waitForRows(joiner.page, 1);
    await joiner.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });

    const line = row(joiner.page, 0).locator(".msg-line");
    const box = await line.boundingBox();
    await joiner.page.mouse.click(box.x + 10, box.y + 10, { button: "right" });
    await joiner.page.waitForSelector("#messageMenu", { state: "visible" });
    const menuBox = await joiner.page.locator("#messageMenu").boundingBox();
    assert.ok(Math.abs(menuBox.x - (box.x + 10)) <= 1 && Math.abs(menuBox.y - (box.y + 14)) <= 1, JSON.stringify(menuBox));
    await joiner.page.mouse.click(5, 5);
    assert.equal(await joiner.page.locator("#messageMenu").isVisible(), false);

    await openMenu(row(joiner.page, 0));
    await joiner.page.click("#menuCopy");
    assert.equal(await joiner.page.locator("#messageMenu").isVisible(), false);
    assert.equal(await joiner.page.evaluate(() => navigator.clipboard.readText()), "copy *me*");

    // An own row's menu lines up with its options button's right edge.
    await openMenu(row(creator.page, 0));
    const button = await row(creator.page, 0).locator(".msg-actions").boundingBox();
    const ownMenu = await creator.page.locator("#messageMenu").boundingBox();
    assert.ok(Math.abs(ownMenu.x + ownMenu.width - (button.x + button.width)) <= 1);
    assert.ok(Math.abs(ownMenu.y - (button.y + button.height + 4)) <= 1);
    // A reaction acts on the row the menu was opened on.
    await creator.page.click('#menuReactions [aria-label="React with \u{1F64F}"]');
    await waitFor(joiner.page, () => document.querySelector("#messages .reaction-chip")?.textContent === "\u{1F64F} 1");
  });

  test("the composer: keys, height, staged files, the drop overlay and the emoji picker", TIMEOUT, async () => {
    const { creator, joiner } = await openChat();
    const { page } = creator;
    const height = () => page.evaluate(() => document.getElementById("messageInput").getBoundingClientRect().height);
    assert.equal(await height(), 44);

    // Shift+Enter breaks the line; the box grows with its text up to 160 px, then scrolls.
    await page.focus("#messageInput");
    await page.keyboard.type("line 1");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("line 2");
    assert.equal(await page.inputValue("#messageInput"), "line 1\nline 2");
    assert.equal(await height(), 64);
    for (let i = 3; i <= 12; i++) {
      await page.keyboard.press("Shift+Enter");
      await page.keyboard.type(`line ${i}`);
    }
    assert.equal(await height(), 160);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("messageInput")).overflowY), "auto");
    await page.keyboard.press("Enter");
    await waitForRows(joiner.page, 1);
    assert.equal(await row(joiner.page, 0).locator(".msg-text").innerText(), Array.from({ length: 12 }, (_, i) => `line ${i + 1}`).join("\n"));
    assert.equal(await height(), 44);

    // Only spaces send nothing.
    await page.fill("#messageInput", "   ");
    await page.press("#messageInput", "Enter");
    await page.click("#sendButton");
    assert.equal(await rowCount(page), 1);

    // Staging: the chooser, the same file twice, an image with a preview.
    const png = Buffer.from("89504e470d0a1a0a0000000d4948445200000001000000010806000000" +
      "1f15c4890000000d49444154789c6360f8cfc00000030101001e2d1a460000000049454e44ae426082", "hex");
    await page.setInputFiles("#fileInput", [{ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello") }]);
    await page.setInputFiles("#fileInput", [{ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello") }]);
    await page.setInputFiles("#fileInput", [{ name: "dot.png", mimeType: "image/png", buffer: png }]);
    const chips = () => page.locator("#attachmentList .attachment-chip .chip-name").allInnerTexts();
    assert.deepEqual(await chips(), ["notes.txt", "notes.txt", "dot.png"]);
    assert.equal(await page.locator("#attachmentList img.chip-preview").count(), 1);
    assert.equal(await page.locator("#originalRow").isVisible(), true);
    assert.equal(await page.locator("#fileDetailsNote").isVisible(), true);
    await page.click('#attachmentList [aria-label="Remove dot.png"]');
    assert.deepEqual(await chips(), ["notes.txt", "notes.txt"]);
    assert.equal(await page.locator("#originalRow").isVisible(), false);
    // ↑ with something staged does not start an edit.
    await page.focus("#messageInput");
    await page.keyboard.press("ArrowUp");
    assert.equal(await page.locator("#editBar").isVisible(), false);

    // A drop of three files of which one is too large stages two and adds one line.
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(["a"], "a.txt", { type: "text/plain" }));
      transfer.items.add(new File([new ArrayBuffer(100 * 1024 * 1024 + 1)], "huge.bin"));
      transfer.items.add(new File(["b"], "b.txt", { type: "text/plain" }));
      const fire = (type) => document.body.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      fire("dragenter");
      window.__overlayShown = !document.getElementById("dropOverlay").hidden;
      fire("dragover");
      fire("drop");
    });
    assert.equal(await page.evaluate(() => window.__overlayShown), true);
    assert.equal(await page.locator("#dropOverlay").isVisible(), false);
    assert.deepEqual(await chips(), ["notes.txt", "notes.txt", "a.txt", "b.txt"]);
    assert.equal(await page.locator("#messages .system-message").last().innerText(),
      "\u201chuge.bin\u201d is larger than 100 MB, so it can\u2019t be sent.");
    // A paste that carries files is taken over.
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(["c"], "pasted.txt", { type: "text/plain" }));
      document.getElementById("messageInput").dispatchEvent(new ClipboardEvent("paste", { clipboardData: transfer, bubbles: true, cancelable: true }));
    });
    assert.deepEqual((await chips()).at(-1), "pasted.txt");

    // Sending clears the tray.
    await page.fill("#messageInput", "with files");
    await page.click("#sendButton");
    assert.equal(await page.locator("#attachments").isVisible(), false);
    assert.equal(await page.evaluate(() => document.getElementById("originalToggle").checked), false);

    // The emoji picker: Smileys first, a pick goes in at the caret and is remembered.
    await page.fill("#messageInput", "ab");
    await page.evaluate(() => document.getElementById("messageInput").setSelectionRange(1, 1));
    await page.click("#emojiButton");
    await page.waitForSelector("#emojiPicker", { state: "visible" });
    assert.equal(await page.locator('#emojiTabs [aria-selected="true"]').getAttribute("aria-label"), "Smileys");
    assert.equal(await page.locator("#emojiGrid .emoji-choice").count(), 62);
    await page.click('#emojiGrid [aria-label="\u{1F600}"]');
    await page.click('#emojiTabs [aria-label="People"]');
    await page.click('#emojiGrid [aria-label="\u{1F44D}"]');
    assert.equal(await page.inputValue("#messageInput"), "a\u{1F600}\u{1F44D}b");
    assert.equal(await page.locator("#emojiPicker").isVisible(), true, "the picker stays open");
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("recentEmoji"))), ["\u{1F44D}", "\u{1F600}"]);
    await page.click('#emojiTabs [aria-label="Recent"]');
    assert.deepEqual(await page.locator("#emojiGrid .emoji-choice").allInnerTexts(), ["\u{1F44D}", "\u{1F600}"]);
    const pickerBox = await page.locator("#emojiPicker").boundingBox();
    const emojiBox = await page.locator("#emojiButton").boundingBox();
    assert.ok(pickerBox.y + pickerBox.height <= emojiBox.y - 7.5, "the picker sits above its button");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#emojiPicker").isVisible(), false);
  });

  test("a dragged file before the chat opens shows no overlay and drops nothing", TIMEOUT, async () => {
    const someone = await person();
    await someone.page.goto(`${server.origin}/`);
    await someone.page.waitForFunction(() => document.getElementById("inviteLink")?.textContent.includes("/#"));
    const result = await someone.page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(["a"], "a.txt", { type: "text/plain" }));
      const fire = (type) => document.body.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      fire("dragenter");
      const overlay = !document.getElementById("dropOverlay").hidden;
      const dropPrevented = !fire("drop");
      return { overlay, dropPrevented, staged: document.querySelectorAll(".attachment-chip").length };
    });
    assert.deepEqual(result, { overlay: false, dropPrevented: true, staged: 0 });
  });

  test("grouping, removal with re-grouping, and ticks, driven through the interface's operations", TIMEOUT, async () => {
    const someone = await person({ clock: true });
    const { page } = someone;
    await page.goto(`${server.origin}/`);
    await page.waitForFunction(() => document.getElementById("inviteLink")?.textContent.includes("/#"));
    const add = (id, from, text) => page.evaluate(async (message) => {
      const ui = await import("/modules/ui.js");
      ui.addMessage(message);
    }, { id, from, text });
    const call = (name, ...args) => page.evaluate(async ([operation, values]) => {
      const ui = await import("/modules/ui.js");
      ui[operation](...values);
    }, [name, args]);
    const groups = () => page.evaluate(() => [...document.querySelectorAll("#messages .msg-row")]
      .map((item) => [item.dataset.id, item.classList.contains("continues"), item.querySelector(".msg-meta").checkVisibility()]));

    await add("a1", "me", "one");
    await page.clock.fastForward(4 * MINUTE + 59 * 1000);
    await add("a2", "me", "4:59 later");
    await page.clock.fastForward(5 * MINUTE);
    await add("a3", "me", "5:00 later");
    await add("b1", "them", "theirs");
    await call("addSystem", "a line");
    await add("b2", "them", "theirs after a line");
    // Only the last row of a group shows its time.
    assert.deepEqual(await groups(), [
      ["a1", false, false], ["a2", true, true], ["a3", false, true], ["b1", false, true], ["b2", false, true],
    ]);

    // Removing the middle of three re-joins the outer two when they are close enough.
    await add("c1", "me", "c1");
    await page.clock.fastForward(2 * MINUTE);
    await add("c2", "me", "c2");
    await page.clock.fastForward(2 * MINUTE);
    await add("c3", "me", "c3");
    await call("removeMessage", "c2");
    assert.deepEqual((await groups()).slice(-2), [["c1", false, false], ["c3", true, true]]);
    // ... and not when they are not.
    await call("removeMessage", "a2");
    assert.deepEqual((await groups()).slice(0, 2), [["a1", false, true], ["a3", false, true]]);

    const ticks = () => page.evaluate(() => [...document.querySelectorAll("#messages .msg-row.me")]
      .map((item) => [item.dataset.id, item.querySelector(".ticks")?.dataset.state ?? null, item.querySelector(".ticks")?.getAttribute("aria-label") ?? null]));
    assert.deepEqual((await ticks())[0], ["a1", null, "Sending"]);
    await call("markDelivered", "a1");
    await call("markSent", "a1");
    await call("markSent", "a3");
    await call("markSeen", "c1");
    await call("markDeleted", "a3");
    assert.deepEqual(await ticks(), [["a1", "seen", "Seen"], ["a3", null, null], ["c1", "seen", "Seen"], ["c3", null, "Sending"]]);
    await call("clearSeen");
    assert.deepEqual(await ticks(), [["a1", "delivered", "Delivered"], ["a3", null, null], ["c1", "delivered", "Delivered"], ["c3", null, "Sending"]]);
    // Operations on ids without a row, or on a placeholder, change nothing.
    await call("editMessage", "a3", "changed");
    await call("setReactions", "a3", [{ emoji: "\u{1F44D}", count: 1, mine: true, names: "You" }]);
    await call("markDelivered", "nothing");
    await call("removeMessage", "nothing");
    assert.equal(await page.locator('[data-id="a3"] .bubble').innerText(), DELETED);
    assert.equal(await page.locator('[data-id="a3"] .reaction-chip').count(), 0);
  });

  test("a long conversation: order, grouping and removal across the list's blocks, the newest in view, old quotes reachable", TIMEOUT, async () => {
    const { creator } = await openChat();
    const { page } = creator;
    // The list holds its items in blocks of fifty. P is made the last item of the first block and
    // X, from the other side, the first of the second, so removing X regroups across the edge.
    const layout = await page.evaluate(async () => {
      const ui = await import("/modules/ui.js");
      const before = document.querySelectorAll("#messages .system-message").length;
      const ids = [];
      for (let i = 0; i < 49 - before; i++) ids.push(`f${i}`);
      ids.push("P", "X", "S");
      for (let i = 0; i < 80; i++) ids.push(`t${i}`);
      for (const id of ids) ui.addMessage({ id, from: id === "X" ? "them" : "me", text: `row ${id}` });
      const rowOf = (id) => document.querySelector(`[data-id="${id}"]`);
      return { ids, split: rowOf("P").parentElement !== rowOf("X").parentElement && rowOf("X") === rowOf("X").parentElement.firstElementChild };
    });
    assert.ok(layout.split, "P and X sit on either side of a block edge");

    const facts = () => page.evaluate(() => [...document.querySelectorAll("#messages .msg-row")].map((item) => ({
      id: item.dataset.id,
      continues: item.classList.contains("continues"),
      time: getComputedStyle(item.querySelector(".msg-meta")).display !== "none",
    })));
    const shown = (list) => list.filter((item) => item.time).map((item) => item.id);
    let rowsNow = await facts();
    assert.deepEqual(rowsNow.map((item) => item.id), layout.ids, "rows keep their order");
    assert.deepEqual(shown(rowsNow), ["P", "X", "t79"]);
    // The newest row is in view once the list has scrolled.
    await waitFor(page, () => {
      const list = document.getElementById("messages");
      const last = [...list.querySelectorAll(".msg-row")].at(-1).getBoundingClientRect();
      return list.scrollHeight - list.scrollTop - list.clientHeight < 2 && last.bottom <= list.getBoundingClientRect().bottom;
    });

    await page.evaluate(async () => (await import("/modules/ui.js")).removeMessage("X"));
    rowsNow = await facts();
    assert.equal(rowsNow.find((item) => item.id === "S").continues, true, "S joins P's group across the edge");
    assert.deepEqual(shown(rowsNow), ["t79"]);

    // Rows that change or go far above the view: their block, not drawn while out of view, is
    // drawn once more so that its height is true, and nothing jumps when the person scrolls up.
    const heights = await page.evaluate(async () => {
      const ui = await import("/modules/ui.js");
      const block = document.querySelector("#messages .msg-block");
      const inside = [...block.querySelectorAll(".msg-row")];
      for (const item of inside.slice(5, 15)) ui.removeMessage(item.dataset.id);
      ui.setReactions(inside[1].dataset.id, [{ emoji: "\u{1F44D}", count: 1, mine: false, names: "Them" }]);
      ui.editMessage(inside[2].dataset.id, "a much longer text than before, ".repeat(12));
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const list = document.getElementById("messages").getBoundingClientRect();
      const kept = block.getBoundingClientRect();
      block.style.contentVisibility = "visible";
      const drawn = block.getBoundingClientRect().height;
      block.style.contentVisibility = "";
      return { outOfView: kept.bottom < list.top, kept: kept.height, drawn };
    });
    assert.ok(heights.outOfView, "the first block is far above the view");
    assert.equal(heights.kept, heights.drawn);

    // Emptying the last block entirely: the next row is grouped against the row before it.
    await page.evaluate(async () => {
      const ui = await import("/modules/ui.js");
      const blocks = document.querySelectorAll("#messages .msg-row")[0].parentElement.parentElement.children;
      const lastBlock = [...blocks].filter((item) => item.querySelector(".msg-row")).at(-1);
      for (const item of [...lastBlock.children]) ui.removeMessage(item.dataset.id);
      ui.addMessage({ id: "after", from: "them", text: "after a block went", quote: { id: "f0", label: "You", snippet: "row f0" } });
    });
    rowsNow = await facts();
    assert.equal(rowsNow.at(-1).id, "after");
    assert.equal(rowsNow.at(-1).continues, false);
    assert.equal(rowsNow.at(-2).time, true, "the row above a reply from the other side shows its time again");

    // The quote reaches a row at the top, out of view.
    await page.locator('[data-id="after"] .quote').click();
    await waitFor(page, () => {
      const list = document.getElementById("messages").getBoundingClientRect();
      const target = document.querySelector('[data-id="f0"]').getBoundingClientRect();
      return target.top >= list.top && target.bottom <= list.bottom;
    });
    assert.equal(await page.locator('[data-id="f0"] .highlight').count(), 1);
    // Away from the newest message the jump button offers the way back.
    assert.equal(await page.locator("#jumpText").innerText(), "Newest messages");
    await page.click("#jumpButton");
    await waitFor(page, () => {
      const list = document.getElementById("messages");
      return list.scrollHeight - list.scrollTop - list.clientHeight < 2;
    });
    assert.equal(await page.locator("#jumpButton").isVisible(), false);
    creator.assertClean();
  });

  test("screenshots of a busy conversation in both themes", { timeout: 240000 }, async () => {
    for (const colorScheme of ["light", "dark"]) {
      const { creator, joiner } = await openChat({ colorScheme, viewport: { width: 1000, height: 900 } });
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
      await openMenu(row(creator.page, 2));
      await creator.page.click('#menuReactions [aria-label="React with \u2764\uFE0F"]');
      await openMenu(row(joiner.page, 2));
      await joiner.page.click('#menuReactions [aria-label="React with \u2764\uFE0F"]');
      await openMenu(row(joiner.page, 0));
      await joiner.page.click('#menuReactions [aria-label="React with \u{1F44D}"]');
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
});
