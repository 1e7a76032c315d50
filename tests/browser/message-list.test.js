// The message list of a real chat, through a real korvel-server and two Chromium contexts: the
// unread count and divider, following the newest message, the message menu, grouping and ticks,
// and a long conversation across the list's blocks. Each test fails on any
// content-security-policy violation or page error. Timers of minutes run on Playwright's clock,
// installed before the page loads.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  DELETED, MINUTE, allowClipboard, callUi, createInvite, listAtBottom, openMenu, readClipboard, row,
  send, waitFor, waitForListAtBottom, waitForReaction, waitForRows,
} from "./support/chat.js";
import { browserSuite } from "./support/suite.js";

const TIMEOUT = { timeout: 120000 };

describe("message list", () => {
  const suite = browserSuite();

  test("three messages in the background: title (3) Korvel and one divider above the first", TIMEOUT, async () => {
    // Headless Chromium never hides a page, so the joiner runs as the desktop program does, whose
    // shell reports the window's focus to the page.
    const { creator, joiner } = await suite.openChat({ joiner: { desktopApp: true } });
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

  test("the list follows the newest message until you scroll away, and counts what you missed", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat({ viewport: { width: 800, height: 600 } });
    for (let i = 1; i <= 30; i++) await send(creator.page, `message ${i}`);
    await waitForRows(joiner.page, 30);
    // The list follows once per frame, so the position is read in the next frame, after it.
    const atBottom = () => listAtBottom(joiner.page);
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
    await waitForListAtBottom(joiner.page);

    // And so does the jump button.
    await scrollAway();
    await joiner.page.click("#jumpButton");
    await waitFor(joiner.page, () => document.getElementById("jumpButton").hidden);
    assert.equal(await atBottom(), true);
  });

  test("the message menu: right-click opens it at the pointer, items act, clicks outside close it", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
    await send(creator.page, "copy *me*");
    await waitForRows(joiner.page, 1);
    await allowClipboard(joiner, suite.server.origin);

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
    assert.equal(await readClipboard(joiner.page), "copy *me*");

    // An own row's menu lines up with its options button's right edge.
    await openMenu(row(creator.page, 0));
    const button = await row(creator.page, 0).locator(".msg-actions").boundingBox();
    const ownMenu = await creator.page.locator("#messageMenu").boundingBox();
    assert.ok(Math.abs(ownMenu.x + ownMenu.width - (button.x + button.width)) <= 1);
    assert.ok(Math.abs(ownMenu.y - (button.y + button.height + 4)) <= 1);
    // A reaction acts on the row the menu was opened on.
    await creator.page.click('#menuReactions [aria-label="React with \u{1F64F}"]');
    await waitForReaction(joiner.page, "\u{1F64F} 1");
  });

  test("grouping, removal with re-grouping, and ticks, driven through the interface's operations", TIMEOUT, async () => {
    const someone = await suite.person({ clock: true });
    const { page } = someone;
    await createInvite(page, suite.server.origin);
    const add = (id, from, text) => callUi(page, "addMessage", { id, from, text });
    const call = (name, ...args) => callUi(page, name, ...args);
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
    // The text as the list holds it: its older blocks may be skipped by content-visibility while
    // the newest is in view, and a skipped block has no rendered text to read.
    assert.equal((await page.locator('[data-id="a3"] .bubble').textContent()).trim(), DELETED);
    assert.equal(await page.locator('[data-id="a3"] .reaction-chip').count(), 0);
  });

  test("a long conversation: order, grouping and removal across the list's blocks, the newest in view, old quotes reachable", TIMEOUT, async () => {
    const { creator } = await suite.openChat();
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

    await callUi(page, "removeMessage", "X");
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

    // A second change that lands after the redrawing frame's layout, before the next frame: the
    // block is drawn once more for it too.
    const later = await page.evaluate(async () => {
      const ui = await import("/modules/ui.js");
      const block = document.querySelector("#messages .msg-block");
      const inside = [...block.querySelectorAll(".msg-row")];
      ui.removeMessage(inside[20].dataset.id);
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      ui.editMessage(inside[21].dataset.id, "grown after the frame, ".repeat(20));
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      while (block.classList.contains("redraw")) await frame();
      await frame();
      const kept = block.getBoundingClientRect().height;
      block.style.contentVisibility = "visible";
      const drawn = block.getBoundingClientRect().height;
      block.style.contentVisibility = "";
      return { kept, drawn };
    });
    assert.equal(later.kept, later.drawn);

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

    // The quote reaches a row at the top, out of view. Its outline lasts 1.2 s, which a smooth
    // scroll over the whole list can outlast on a busy machine, so it is looked for at once.
    await page.locator('[data-id="after"] .quote').click();
    assert.equal(await page.locator('[data-id="f0"] .highlight').count(), 1);
    await waitFor(page, () => {
      const list = document.getElementById("messages").getBoundingClientRect();
      const target = document.querySelector('[data-id="f0"]').getBoundingClientRect();
      return target.top >= list.top && target.bottom <= list.bottom;
    });
    // Away from the newest message the jump button offers the way back.
    assert.equal(await page.locator("#jumpText").innerText(), "Newest messages");
    await page.click("#jumpButton");
    await waitForListAtBottom(page);
    assert.equal(await page.locator("#jumpButton").isVisible(), false);
    creator.assertClean();
  });
});
