// The composer of a real chat, through a real korvel-server and two Chromium contexts: keys and
// height, staged files, dropping and pasting files, and the emoji picker; and what a drag does
// before any chat is open. Each test fails on any content-security-policy violation or page
// error.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { createInvite, row, rowCount, send, waitForRows } from "./support/chat.js";
import { browserSuite } from "./support/suite.js";

const TIMEOUT = { timeout: 120000 };

describe("composer", () => {
  const suite = browserSuite();

  test("the composer: keys, height, staged files, the drop overlay and the emoji picker", TIMEOUT, async () => {
    const { creator, joiner } = await suite.openChat();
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
    await send(page, "   ");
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
    const someone = await suite.person();
    await createInvite(someone.page, suite.server.origin);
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
});
