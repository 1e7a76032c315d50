// File cards and the image viewer on the real chat page, served by a real korvel-server in real
// Chromium. The interface's operations are called directly, as the controller calls them, so one
// person is enough: the page's own callbacks are swapped for a recorder, which is how Cancel is
// seen to reach the controller.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, test } from "node:test";

import { createInvite } from "./support/chat.js";
import { browserSuite } from "./support/suite.js";

const TIMEOUT = { timeout: 150000 };
const SHOTS = process.env.KORVEL_SHOTS_DIR ?? path.join(tmpdir(), "korvel-file-cards");
const MB = 1024 * 1024;

/** Writes a screenshot for a person to look at; never committed. */
async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

/**
 * The chat screen as the open chat shows it, with the interface module and a few helpers at
 * hand in the page, and every callback the interface raises recorded in `window.__raised`.
 */
async function chatScreen(page, origin) {
  await createInvite(page, origin);
  await page.evaluate(async () => {
    window.__ui = await import("/modules/ui.js");
    window.__urls = await import("/modules/ui/urls.js");
    const { CALLBACK_NAMES, setHandlers } = await import("/modules/ui/handlers.js");
    window.__raised = [];
    setHandlers(Object.fromEntries(CALLBACK_NAMES.map((name) => [name, (...args) => {
      window.__raised.push([name, ...args]);
    }])));
    // A picture with a gradient, a grid and a label, so zoom and position can be seen.
    window.__image = async (width, height, hue, label) => {
      const canvas = new OffscreenCanvas(width, height);
      const g = canvas.getContext("2d");
      const gradient = g.createLinearGradient(0, 0, width, height);
      gradient.addColorStop(0, `hsl(${hue} 70% 60%)`);
      gradient.addColorStop(1, `hsl(${hue + 50} 60% 30%)`);
      g.fillStyle = gradient;
      g.fillRect(0, 0, width, height);
      g.strokeStyle = "rgba(255, 255, 255, 0.35)";
      g.lineWidth = Math.max(1, width / 400);
      for (let x = 0; x < width; x += width / 8) g.strokeRect(x, 0, width / 8, height);
      for (let y = 0; y < height; y += height / 6) g.strokeRect(0, y, width, height / 6);
      g.fillStyle = "rgba(255, 255, 255, 0.9)";
      g.font = `bold ${Math.round(height / 7)}px sans-serif`;
      g.fillText(label, width * 0.08, height * 0.58);
      return window.__ui.objectUrl(await canvas.convertToBlob({ type: "image/png" }));
    };
    window.__ui.openChat();
  });
}

/** Calls an interface operation in the page. */
function ui(page, name, ...args) {
  return page.evaluate(([operation, values]) => window.__ui[operation](...values), [name, args]);
}

/** Makes a picture in the page and returns its object URL. */
function pictureUrl(page, width, height, hue, label) {
  return page.evaluate((values) => window.__image(...values), [width, height, hue, label]);
}

const card = (page, id) => page.locator(`[data-id="${id}"] .file-card`);

/** What a card shows, as plain facts. */
function cardFacts(page, id) {
  return page.evaluate((rowId) => {
    const row = document.querySelector(`[data-id="${rowId}"]`);
    const found = row.querySelector(".file-card");
    const visible = (selector) => {
      const item = found.querySelector(selector);
      return item !== null && item.checkVisibility();
    };
    return {
      classes: [...found.classList].filter((name) => name !== "file-card").sort(),
      status: visible(".file-status") ? found.querySelector(".file-status").textContent : null,
      bar: visible(".file-bar") ? found.querySelector(".file-bar").value : null,
      cancel: visible(".file-cancel"),
      area: visible(".file-progress"),
      label: found.querySelector(".file-label") ? {
        name: found.querySelector(".file-name").textContent,
        size: found.querySelector(".file-size").textContent,
        download: found.querySelector(".file-download")?.getAttribute("download") ?? null,
        href: found.querySelector(".file-download")?.getAttribute("href") ?? null,
      } : null,
      image: found.querySelector(".image-button img")?.getAttribute("src") ?? null,
      tap: found.querySelector(".tap-to-load")?.textContent ?? null,
      caption: found.querySelector(".attachment-text")?.textContent ?? null,
      tick: row.querySelector(".ticks") ? [row.querySelector(".ticks").dataset.state ?? null, row.querySelector(".ticks").ariaLabel] : null,
    };
  }, id);
}

/** Waits until the viewer is open with its picture loaded and fitted. */
function viewerShowing(page) {
  return page.waitForFunction(() => {
    const image = document.getElementById("viewerImage");
    return document.getElementById("viewer").open && image.complete && image.naturalWidth > 0
      && parseFloat(image.style.width) > 0;
  });
}

function viewerFacts(page) {
  return page.evaluate(() => {
    const image = document.getElementById("viewerImage");
    const download = document.getElementById("viewerDownload");
    const side = (id) => {
      const button = document.getElementById(id);
      return button.hidden ? "hidden" : button.disabled ? "disabled" : "enabled";
    };
    return {
      open: document.getElementById("viewer").open,
      name: document.getElementById("viewerName").textContent,
      size: document.getElementById("viewerSize").textContent,
      info: document.getElementById("viewerInfo").textContent,
      src: image.getAttribute("src"),
      alt: image.alt,
      download: [download.getAttribute("href"), download.getAttribute("download")],
      prev: side("viewerPrev"),
      next: side("viewerNext"),
      focus: document.activeElement?.className ?? null,
    };
  });
}

/** The picture's box on screen, transform included. */
function pictureBox(page) {
  return page.evaluate(() => {
    const { left, top, width, height } = document.getElementById("viewerImage").getBoundingClientRect();
    return { left, top, width, height };
  });
}

const rowTime = (page, id) => page.locator(`[data-id="${id}"] .msg-meta time`).innerText();

describe("file cards and the image viewer", () => {
  // One server and browser for the file; each test's person is closed and checked after it, so a
  // policy violation or page error fails the test that caused it.
  const suite = browserSuite();

  test("a file you send: Sending…, progress texts at most every 250 ms with speed after a second, then Sent", TIMEOUT, async () => {
    const { page } = await suite.person({ clock: true });
    await chatScreen(page, suite.server.origin);
    // From here the page's time moves only when the test moves it.
    await page.clock.pauseAt(Date.now() + 1000);

    await ui(page, "addFile", { id: "f1", from: "me", name: "quarterly report.pdf", size: 5 * MB, kind: "file", caption: "" });
    assert.deepEqual(await cardFacts(page, "f1"), {
      classes: [], status: "Sending\u2026", bar: 0, cancel: true, area: true,
      label: { name: "quarterly report.pdf", size: "5.0 MB", download: null, href: null },
      image: null, tap: null, caption: null, tick: [null, "Sending"],
    });

    await ui(page, "setFileProgress", "f1", 0.1);
    assert.equal((await cardFacts(page, "f1")).status, "Sending 10%");
    await page.clock.runFor(100);
    await ui(page, "setFileProgress", "f1", 0.2);
    let facts = await cardFacts(page, "f1");
    assert.equal(facts.status, "Sending 10%", "a second report within 250 ms leaves the text");
    assert.equal(facts.bar, 0.2, "the bar follows every report");
    await ui(page, "setFileProgress", "f1", 0.2005);
    assert.equal((await cardFacts(page, "f1")).bar, 0.2, "a report that moves no pixel of the bar is not drawn");
    await page.clock.runFor(150);
    await ui(page, "setFileProgress", "f1", 0.3);
    assert.equal((await cardFacts(page, "f1")).status, "Sending 30%", "no speed before the first second");
    await page.clock.runFor(1000);
    // 2.5 MB in the 1.25 s since the card was made.
    await ui(page, "setFileProgress", "f1", 0.5);
    assert.equal((await cardFacts(page, "f1")).status, "Sending 50% \u00b7 2.0 MB/s \u00b7 2 s left");
    // An image of yours shows while it goes.
    const url = await pictureUrl(page, 640, 800, 330, "going");
    await ui(page, "addFile", { id: "f2", from: "me", name: "going.png", size: 2 * MB, kind: "image", caption: "On its way", url });
    await ui(page, "setFileProgress", "f2", 0.35);
    await page.clock.runFor(100);
    await page.waitForFunction(() => document.querySelector('[data-id="f2"] .file-image')?.complete);
    assert.deepEqual((await cardFacts(page, "f2")).classes, ["is-image"]);
    await shot(page, "cards-sending-light");

    await ui(page, "setFileState", "f1", "sent");
    facts = await cardFacts(page, "f1");
    assert.deepEqual([facts.status, facts.bar, facts.cancel, facts.area, facts.tick], [null, null, false, false, ["sent", "Sent"]]);
    assert.equal(facts.label.href, null, "a plain file you sent has nothing to download");
    // A report still in flight after the end changes nothing.
    await ui(page, "setFileProgress", "f1", 0.9);
    await ui(page, "setFileState", "f1", "cancelled");
    assert.deepEqual(await cardFacts(page, "f1"), facts);
  });

  test("a received image waits behind Show image; tapped, it opens in the viewer, zooms at the click, drags, steps and closes", TIMEOUT, async () => {
    const { page } = await suite.person();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await chatScreen(page, suite.server.origin);
    const ownUrl = await pictureUrl(page, 1200, 900, 150, "ours");
    await ui(page, "addFile", { id: "own", from: "me", name: "ours.png", size: 48_000, kind: "image", caption: "The view from *here*", url: ownUrl });
    await ui(page, "setFileState", "own", "sent");

    const name = "<img src=x onerror=alert(1)> beach.png";
    await ui(page, "addFile", { id: "img", from: "them", name, size: 1_572_864, kind: "image", caption: "" });
    let facts = await cardFacts(page, "img");
    assert.deepEqual([facts.status, facts.label, facts.image, facts.tick],
      ["Receiving\u2026", { name, size: "1.5 MB", download: null, href: null }, null, null]);
    assert.equal(await card(page, "img").locator("img").count(), 0, "a name is text, never markup");

    const theirUrl = await pictureUrl(page, 1600, 1000, 210, "theirs");
    await ui(page, "setFileProgress", "img", 0.5);
    await ui(page, "completeFile", "img", { url: theirUrl, kind: "image", name, size: 1_572_864 });
    facts = await cardFacts(page, "img");
    assert.deepEqual([facts.tap, facts.image, facts.area, facts.classes], ["Show image (1.5 MB)", null, false, []]);
    const plainUrl = await page.evaluate(() => window.__ui.objectUrl(new Blob(["a,b\n1,2\n"], { type: "application/octet-stream" })));
    await ui(page, "addFile", { id: "csv", from: "them", name: "numbers.csv", size: 8, kind: "file", caption: "" });
    await ui(page, "completeFile", "csv", { url: plainUrl, kind: "file", name: "numbers.csv", size: 8 });
    assert.deepEqual((await cardFacts(page, "csv")).label, { name: "numbers.csv", size: "8 B", download: "numbers.csv", href: plainUrl });
    await page.waitForFunction(() => document.querySelector('[data-id="own"] .file-image')?.complete);
    await shot(page, "cards-light");

    // Until tapped, the picture is not among the viewer's images: only ours is.
    await card(page, "own").locator(".image-button").click();
    await viewerShowing(page);
    assert.deepEqual(await viewerFacts(page), {
      open: true, name: "ours.png", size: "47 KB", info: `You \u00b7 ${await rowTime(page, "own")}`,
      src: ownUrl, alt: "ours.png", download: [ownUrl, "ours.png"], prev: "hidden", next: "hidden", focus: "viewer-action viewer-close",
    });
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("viewer").open);
    assert.equal(await page.evaluate(() => document.activeElement.closest("[data-id]")?.dataset.id), "own", "focus goes back to the thumbnail");

    await card(page, "img").locator(".tap-to-load").click();
    facts = await cardFacts(page, "img");
    assert.deepEqual([facts.tap, facts.image, facts.classes], [null, theirUrl, ["is-image"]]);
    assert.equal(await card(page, "img").locator(".image-button").getAttribute("aria-label"), `Open ${name}`);

    await card(page, "img").locator(".image-button").click();
    await viewerShowing(page);
    assert.deepEqual(await viewerFacts(page), {
      open: true, name, size: "1.5 MB", info: `Them \u00b7 ${await rowTime(page, "img")} \u00b7 2 of 2`,
      src: theirUrl, alt: name, download: [theirUrl, name], prev: "enabled", next: "disabled", focus: "viewer-action viewer-close",
    });
    await shot(page, "viewer-light");

    // A click zooms so that the point under it stays put.
    const fitted = await pictureBox(page);
    const point = { x: fitted.left + fitted.width * 0.3, y: fitted.top + fitted.height * 0.4 };
    await page.mouse.click(point.x, point.y);
    const zoomed = await pictureBox(page);
    const scale = zoomed.width / fitted.width;
    assert.ok(Math.abs(scale - Math.max(2, 1600 / fitted.width)) < 0.01, `scale ${scale}`);
    assert.ok(Math.abs((point.x - zoomed.left) / zoomed.width - 0.3) < 0.002);
    assert.ok(Math.abs((point.y - zoomed.top) / zoomed.height - 0.4) < 0.002);
    assert.match(await page.locator("#viewerImage").getAttribute("class"), /\bzoomed\b/);
    await shot(page, "viewer-zoomed-light");

    // Dragging moves the zoomed picture, and letting go after a drag is not a click.
    await page.mouse.move(point.x, point.y);
    await page.mouse.down();
    await page.mouse.move(point.x + 30, point.y + 10, { steps: 4 });
    await page.mouse.move(point.x + 60, point.y + 20, { steps: 4 });
    await page.mouse.up();
    const dragged = await pictureBox(page);
    assert.ok(Math.abs(dragged.left - zoomed.left - 60) < 0.5 && Math.abs(dragged.top - zoomed.top - 20) < 0.5);
    assert.equal(dragged.width, zoomed.width);
    // A second click fits it again.
    await page.mouse.click(point.x, point.y);
    assert.deepEqual(await pictureBox(page), fitted);

    // The wheel zooms up to four times and back down to fitted exactly.
    await page.mouse.move(fitted.left + fitted.width / 2, fitted.top + fitted.height / 2);
    await page.mouse.wheel(0, -200);
    await page.waitForFunction((width) => document.getElementById("viewerImage").getBoundingClientRect().width > width + 1, fitted.width);
    await page.mouse.wheel(0, -5000);
    await page.waitForFunction((width) => Math.abs(document.getElementById("viewerImage").getBoundingClientRect().width - 4 * width) < 0.5, fitted.width);
    await page.mouse.wheel(0, 5000);
    await page.waitForFunction(() => document.getElementById("viewerImage").style.transform === "");
    assert.deepEqual(await pictureBox(page), fitted);

    // ← and → step through the chat's images and stop at either end.
    await page.keyboard.press("ArrowRight");
    assert.equal((await viewerFacts(page)).name, name);
    await page.keyboard.press("ArrowLeft");
    await viewerShowing(page);
    let shown = await viewerFacts(page);
    assert.deepEqual([shown.name, shown.info, shown.prev, shown.next],
      ["ours.png", `You \u00b7 ${await rowTime(page, "own")} \u00b7 1 of 2`, "disabled", "enabled"]);
    await page.click("#viewerNext");
    await viewerShowing(page);
    shown = await viewerFacts(page);
    assert.deepEqual([shown.name, shown.prev, shown.next], [name, "enabled", "disabled"]);
    assert.equal(shown.focus, "viewer-action viewer-close", "a side button that became disabled hands the focus on");

    // A click on the dark area beside the picture closes it; focus goes back to where it opened.
    await page.mouse.click(40, 150);
    await page.waitForFunction(() => !document.getElementById("viewer").open);
    assert.equal(await page.evaluate(() => document.activeElement.closest("[data-id]")?.dataset.id), "img");
    // A closed viewer lets go of its picture.
    await page.waitForFunction(() => !document.getElementById("viewerImage").hasAttribute("src"));

    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "cards-dark");
    await card(page, "img").locator(".image-button").click();
    await viewerShowing(page);
    await shot(page, "viewer-dark");
    await page.click("#viewer .viewer-close");
    await page.waitForFunction(() => !document.getElementById("viewer").open);
  });

  test("pictures that arrive while the viewer is open join its count and its side buttons", TIMEOUT, async () => {
    const { page } = await suite.person();
    await page.emulateMedia({ reducedMotion: "reduce" });
    await chatScreen(page, suite.server.origin);
    const first = await pictureUrl(page, 800, 600, 40, "first");
    await ui(page, "addFile", { id: "one", from: "me", name: "first.png", size: 9_000, kind: "image", caption: "", url: first });
    await card(page, "one").locator(".image-button").click();
    await viewerShowing(page);
    let shown = await viewerFacts(page);
    assert.deepEqual([shown.info, shown.prev, shown.next], [`You \u00b7 ${await rowTime(page, "one")}`, "hidden", "hidden"]);

    // One of ours, shown at once, and one of theirs, shown when it completes with media loading on.
    const second = await pictureUrl(page, 800, 600, 120, "second");
    await ui(page, "addFile", { id: "two", from: "me", name: "second.png", size: 9_000, kind: "image", caption: "", url: second });
    shown = await viewerFacts(page);
    assert.deepEqual([shown.name, shown.info, shown.prev, shown.next],
      ["first.png", `You \u00b7 ${await rowTime(page, "one")} \u00b7 1 of 2`, "disabled", "enabled"]);
    await page.evaluate(() => localStorage.setItem("autoLoadMedia", "1"));
    const third = await pictureUrl(page, 800, 600, 240, "third");
    await ui(page, "addFile", { id: "three", from: "them", name: "third.png", size: 9_000, kind: "image", caption: "" });
    await ui(page, "completeFile", "three", { url: third, kind: "image", name: "third.png", size: 9_000 });
    shown = await viewerFacts(page);
    assert.deepEqual([shown.info, shown.next], [`You \u00b7 ${await rowTime(page, "one")} \u00b7 1 of 3`, "enabled"]);
    await page.click("#viewerNext");
    await page.click("#viewerNext");
    await viewerShowing(page);
    shown = await viewerFacts(page);
    assert.deepEqual([shown.name, shown.info, shown.prev, shown.next],
      ["third.png", `Them \u00b7 ${await rowTime(page, "three")} \u00b7 3 of 3`, "enabled", "disabled"]);
  });

  test("a file handed over whole that they cancelled turns from Sent to Cancelled by them", TIMEOUT, async () => {
    const { page } = await suite.person();
    await chatScreen(page, suite.server.origin);
    await ui(page, "addFile", { id: "small", from: "me", name: "notes.txt", size: 1_000, kind: "file", caption: "" });
    await ui(page, "setFileState", "small", "sent");
    assert.deepEqual((await cardFacts(page, "small")).tick, ["sent", "Sent"]);
    await ui(page, "setFileState", "small", "cancelled-by-peer");
    const facts = await cardFacts(page, "small");
    assert.deepEqual([facts.classes, facts.status, facts.cancel, facts.tick], [["is-cancelled"], "Cancelled by them", false, null]);
    // That is the last word: nothing moves it again.
    await ui(page, "setFileState", "small", "sent");
    await ui(page, "setFileState", "small", "cancelled-by-peer");
    assert.deepEqual(await cardFacts(page, "small"), facts);
  });

  test("Cancel asks the controller; a cancelled card is greyed, says who cancelled, loses its ticks and ignores late reports", TIMEOUT, async () => {
    const { page } = await suite.person();
    await chatScreen(page, suite.server.origin);
    await ui(page, "addFile", { id: "out", from: "me", name: "holiday.mov", size: 80 * MB, kind: "file", caption: "Our trip" });
    await ui(page, "setFileProgress", "out", 0.4);
    await card(page, "out").getByRole("button", { name: "Cancel" }).click();
    assert.deepEqual(await page.evaluate(() => window.__raised), [["onCancelFile", "out"]]);

    await ui(page, "setFileState", "out", "cancelled");
    await ui(page, "setFileProgress", "out", 0.6);
    const out = await cardFacts(page, "out");
    assert.deepEqual([out.classes, out.status, out.bar, out.cancel, out.tick, out.caption],
      [["is-cancelled"], "Cancelled", null, false, null, "Our trip"]);
    assert.equal(await card(page, "out").evaluate((item) => getComputedStyle(item).opacity), "0.6");

    await ui(page, "addFile", { id: "in", from: "them", name: "song.ogg", size: 3 * MB, kind: "audio", caption: "" });
    await ui(page, "setFileProgress", "in", 0.2);
    await ui(page, "setFileState", "in", "cancelled-by-peer");
    await ui(page, "completeFile", "in", { url: "blob:nothing", kind: "audio", name: "song.ogg", size: 3 * MB });
    const incoming = await cardFacts(page, "in");
    assert.deepEqual([incoming.classes, incoming.status, incoming.tap, incoming.label.href], [["is-cancelled"], "Cancelled by them", null, null]);

    // One still arriving, for the pictures.
    await ui(page, "addFile", { id: "late", from: "them", name: "notes.txt", size: 10, kind: "file", caption: "" });
    await ui(page, "setFileProgress", "late", 0.5);
    await shot(page, "cards-cancelled-light");
    await page.emulateMedia({ colorScheme: "dark" });
    await shot(page, "cards-cancelled-dark");
  });

  test("deleting or removing an image's message closes the viewer on it, forgets the file and revokes its address; the end of the chat lets go of everything", TIMEOUT, async () => {
    const { page } = await suite.person();
    await chatScreen(page, suite.server.origin);
    const urls = [];
    for (const [id, hue] of [["a", 20], ["b", 90], ["c", 300]]) {
      const url = await pictureUrl(page, 800, 600, hue, id);
      urls.push(url);
      await ui(page, "addFile", { id, from: "them", name: `${id}.png`, size: 1000, kind: "image", caption: "" });
      await ui(page, "completeFile", id, { url, kind: "image", name: `${id}.png`, size: 1000 });
      await card(page, id).locator(".tap-to-load").click();
    }
    const live = () => page.evaluate(() => window.__urls.liveUrlCount());
    // Whether a picture still loads from the address (the page's policy lets images, not fetches, read blobs).
    const resolves = (url) => page.evaluate((address) => {
      const probe = new Image();
      probe.src = address;
      return probe.decode().then(() => true, () => false);
    }, url);
    assert.equal(await live(), 3);

    // Removing another image while one is open: the viewer stays and counts again.
    await card(page, "b").locator(".image-button").click();
    await viewerShowing(page);
    await ui(page, "removeMessage", "c");
    let shown = await viewerFacts(page);
    assert.deepEqual([shown.open, shown.name, shown.info.endsWith("2 of 2"), shown.next], [true, "b.png", true, "disabled"]);
    assert.equal(await resolves(urls[2]), false);

    // Deleting the shown one closes the viewer, and the placeholder takes the card's place.
    await ui(page, "markDeleted", "b");
    await page.waitForFunction(() => !document.getElementById("viewer").open);
    assert.equal(await page.locator('[data-id="b"] .bubble.deleted').innerText(), "This message was deleted");
    assert.equal(await page.locator('[data-id="b"] .file-card').count(), 0);
    assert.equal(await resolves(urls[1]), false);
    assert.deepEqual([await live(), await resolves(urls[0])], [1, true]);
    // The file records went with their rows, and later reports find nothing.
    const records = () => page.evaluate(async () => [...(await import("/modules/ui/list-order.js")).files.keys()]);
    assert.deepEqual(await records(), ["a"]);
    await ui(page, "completeFile", "b", { url: urls[0], kind: "image", name: "b.png", size: 1000 });
    assert.equal(await page.locator('[data-id="b"] .file-card').count(), 0);

    // Removing the shown one closes the viewer too.
    await card(page, "a").locator(".image-button").click();
    await viewerShowing(page);
    shown = await viewerFacts(page);
    assert.deepEqual([shown.info.split(" \u00b7 ").length, shown.prev], [2, "hidden"], "one image left: no position, no side buttons");
    await ui(page, "removeMessage", "a");
    await page.waitForFunction(() => !document.getElementById("viewer").open);
    assert.deepEqual([await live(), await resolves(urls[0]), await records()], [0, false, []]);

    // The end of the chat: the open viewer closes and every address goes.
    const last = await pictureUrl(page, 640, 480, 45, "last");
    await ui(page, "addFile", { id: "d", from: "me", name: "d.png", size: 1000, kind: "image", caption: "", url: last });
    await card(page, "d").locator(".image-button").click();
    await viewerShowing(page);
    await ui(page, "showEnded", "peer-left");
    await page.waitForFunction(() => !document.getElementById("viewer").open);
    assert.deepEqual([await live(), await resolves(last), await records()], [0, false, []]);
    assert.equal(await page.locator("#viewerImage").getAttribute("src"), null);
    assert.equal(await page.evaluate(() => document.activeElement.id), "newChatButton");
  });

  test("with their images and voice messages set to show right away, they show at once", TIMEOUT, async () => {
    const { page } = await suite.person();
    await chatScreen(page, suite.server.origin);
    await page.click("#settingsButton");
    await page.check("#autoLoadMediaToggle");
    await page.click("#settingsDialog .dialog-buttons [data-close]");

    const url = await pictureUrl(page, 900, 1200, 30, "at once");
    await ui(page, "addFile", { id: "pic", from: "them", name: "tall.png", size: 70_000, kind: "image", caption: "Straight away" });
    await ui(page, "completeFile", "pic", { url, kind: "image", name: "tall.png", size: 70_000 });
    const pic = await cardFacts(page, "pic");
    assert.deepEqual([pic.tap, pic.image, pic.classes, pic.caption], [null, url, ["is-image"], "Straight away"]);

    const voice = await page.evaluate(() => window.__ui.objectUrl(new Blob([new Uint8Array(64)], { type: "audio/ogg" })));
    await ui(page, "addFile", { id: "voice", from: "them", name: "voice.ogg", size: 64, kind: "audio", caption: "" });
    await ui(page, "completeFile", "voice", { url: voice, kind: "audio", name: "voice.ogg", size: 64 });
    assert.equal((await cardFacts(page, "voice")).tap, null);

    await card(page, "pic").locator(".image-button").click();
    await viewerShowing(page);
    assert.equal((await viewerFacts(page)).name, "tall.png");
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => !document.getElementById("viewer").open);
    await page.waitForFunction(() => document.querySelector('[data-id="pic"] .file-image')?.complete);
    await shot(page, "cards-autoload-light");
  });
});
