// korvel-cli chats with the page: the real program (its native peer connection on webrtcbin)
// and a person in Debian's Chromium, through a real korvel-server, in both roles.

import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, describe, test } from "node:test";

import {
  closeSettings, endChat, endedWith, openMenu, openSettings, react, row, send, setReadReceipts, waitFor, waitForListText, waitForStatus,
} from "./support/chat.js";
import { CLI_BIN, CODE, startCli } from "./support/cli.js";
import { browserSuite } from "./support/suite.js";

const TIMEOUT = { timeout: 90000 };

/** The code the page shows in its verification dialog. */
async function pageCode(page) {
  await page.click("#statusChip");
  const code = (await page.locator("#verifyCode").innerText()).replace(/\D/g, "");
  await page.keyboard.press("Escape");
  return code;
}

/** 20 MB that no two offsets share a pattern in, and its SHA-256. */
function bigFile(seed) {
  const data = Buffer.alloc(20 * 1000 * 1000);
  for (let i = 0; i < data.length; i += 4) data.writeUInt32LE(((i + seed) * 2654435761) >>> 0, i);
  return { data, hash: createHash("sha256").update(data).digest("hex") };
}

/** The SHA-256 and size of the file behind the page's newest file card, from its own registry. */
function hashOfLastFile(page) {
  return page.evaluate(async () => {
    const { blobFor } = await import("/modules/ui/urls.js");
    const link = [...document.querySelectorAll("#messages .file-card a.file-download")].at(-1);
    const blob = blobFor(link.href);
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", await blob.arrayBuffer()));
    return { hash: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""), size: blob.size };
  });
}

const sha256 = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");
const LONG = { timeout: 90000 };

describe("korvel-cli", { skip: !existsSync(CLI_BIN) && "korvel-cli is not built" }, () => {
  const suite = browserSuite();
  const folder = mkdtempSync(path.join(tmpdir(), "korvel-cli-files-"));
  after(() => rmSync(folder, { recursive: true, force: true }));

  test("joins a page's invite: the same code, texts both ways, what the page does to them, and the page's end", TIMEOUT, async () => {
    const { creator, link } = await suite.creatorWithLink();
    const cli = startCli(["join", link, "--receipts", "--typing"]);
    const [, code] = await cli.lineErr(CODE);
    await waitForStatus(creator.page, "Not verified", { timeout: 30000 });
    assert.equal(await pageCode(creator.page), code);
    // korvel-cli can't take calls and says so: the page offers none.
    await waitForListText(creator.page, "can\u2019t take calls yet");
    assert.equal(await creator.page.locator("#voiceCallButton").isHidden(), true);

    cli.say("hello from a terminal");
    await waitForListText(creator.page, "hello from a terminal");
    await cli.lineOut(/^\[\d\d:\d\d\] \(delivered: You: \u201chello from a terminal\u201d\)$/m);
    await creator.page.fill("#messageInput", "hello");
    await cli.lineErr(/They\u2019re typing\u2026/);
    await creator.page.fill("#messageInput", "");
    // With read receipts on both sides, each side is told what the other saw.
    await setReadReceipts(creator.page, true);
    await cli.lineOut(/^\[\d\d:\d\d\] \(seen: You: \u201chello from a terminal\u201d\)$/m);
    await send(creator.page, "hello from a browser");
    await cli.lineOut(/^\[\d\d:\d\d\] hello from a browser$/m);
    await waitFor(creator.page, () => document.querySelectorAll("#messages .ticks")[0]?.dataset.state === "seen");

    // The page answers, reacts, edits and deletes; korvel-cli tells each against its message.
    await openMenu(row(creator.page, 0));
    await creator.page.click("#menuReply");
    await send(creator.page, "a reply");
    await cli.lineOut(/^\[\d\d:\d\d\] \(reply to You: \u201chello from a terminal\u201d\) a reply$/m);
    await react(creator.page, 0, "\u{1F44D}");
    await cli.lineOut(/\(reacted \u{1F44D} to You: \u201chello from a terminal\u201d\)$/mu);
    await openMenu(row(creator.page, 1));
    await creator.page.click("#menuEdit");
    await creator.page.fill("#messageInput", "hello, edited");
    await creator.page.press("#messageInput", "Enter");
    await cli.lineOut(/\(edited Them: \u201chello from a browser\u201d\) hello, edited$/m);
    await openMenu(row(creator.page, 1));
    await creator.page.click("#menuDelete");
    await cli.lineOut(/\(deleted Them: \u201chello, edited\u201d\)$/m);

    // Without a save directory a file is declined at once, the person told how to take files, and
    // the page's card says so.
    await creator.page.setInputFiles("#fileInput", { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hi") });
    await creator.page.click("#sendButton");
    await cli.lineErr(/Declined \u201cnotes\.txt\u201d \(2 B\): korvel-cli takes files only into a directory named with --save-dir DIR\./);
    await creator.page.waitForFunction(() =>
      [...document.querySelectorAll(".file-card .file-status")].at(-1)?.textContent === "Cancelled by them");

    await endChat(creator.page);
    assert.equal(await cli.exited, 1);
    assert.match(cli.output.err, /Chat ended: The other person ended the chat\./);
    creator.assertClean();
  });

  test("the page closing without a goodbye ends korvel-cli's chat as peer-left", TIMEOUT, async () => {
    const { creator, link } = await suite.creatorWithLink();
    const cli = startCli(["join", link, "--json"]);
    await cli.lineOut(/"event":"open"/);
    await waitForStatus(creator.page, "Not verified", { timeout: 30000 });
    // A closed tab says no goodbye: what tells korvel-cli is the data channel's close.
    await creator.page.close();
    assert.equal(await cli.exited, 1);
    const ended = JSON.parse(cli.output.out.trim().split("\n").at(-1));
    assert.deepEqual([ended.event, ended.reason, ended.status], ["ended", "peer-left", 1]);
    assert.equal(ended.title, "They left");
  });

  test("creates the chat a page joins, and the end of its input says goodbye", TIMEOUT, async () => {
    const cli = startCli(["create", "--server", suite.server.origin]);
    const [link] = await cli.lineOut(/^http:\S+\/#\S+$/m);
    const joiner = await suite.person();
    await joiner.page.goto(link);
    await joiner.page.click("#joinButton");
    const [, code] = await cli.lineErr(CODE);
    await waitForStatus(joiner.page, "Not verified", { timeout: 30000 });
    assert.equal(await pageCode(joiner.page), code);

    await send(joiner.page, "first from the page");
    await cli.lineOut(/^\[\d\d:\d\d\] first from the page$/m);
    cli.say("and back from the terminal");
    await waitForListText(joiner.page, "and back from the terminal");

    cli.child.stdin.end();
    assert.equal(await cli.exited, 0);
    const ended = await endedWith(joiner.page);
    assert.equal(ended.title, "Chat ended");
    assert.match(ended.text, /The other person ended the chat/);
    joiner.assertClean();
  });

  test("files both ways: 20 MB byte for byte, saved never over a file or through a link; the code confirmed and a mismatch", { timeout: 240000 }, async () => {
    const saveDir = path.join(folder, "saved");
    const elsewhere = path.join(folder, "elsewhere");
    mkdirSync(saveDir);
    mkdirSync(elsewhere);
    writeFileSync(path.join(saveDir, "archive.bin"), "mine");
    symlinkSync(path.join(elsewhere, "victim.bin"), path.join(saveDir, "archive (1).bin"));
    const fromPage = bigFile(1);
    const fromCli = bigFile(2);
    const pageFile = path.join(folder, "archive.bin");
    const cliFile = path.join(folder, "terminal data.bin");
    writeFileSync(pageFile, fromPage.data);
    writeFileSync(cliFile, fromCli.data);

    const { creator, link } = await suite.creatorWithLink();
    const cli = startCli(["join", link, "--save-dir", saveDir]);
    await cli.lineErr(CODE);
    await waitForStatus(creator.page, "Not verified", { timeout: 30000 });

    // The page's file: saved whole under a free name, and the page's card gets its tick.
    await creator.page.setInputFiles("#fileInput", pageFile);
    await creator.page.click("#sendButton");
    const [, saved] = await cli.lineErr(/Saved \u201carchive\.bin\u201d \(.*\) as (.+)$/m);
    assert.equal(saved, path.join(saveDir, "archive (2).bin"));
    assert.equal(sha256(saved), fromPage.hash);
    await creator.page.waitForFunction(() => document.querySelector("#messages .msg-row.me .ticks")?.dataset.state === "delivered", null, LONG);
    assert.equal(readFileSync(path.join(saveDir, "archive.bin"), "utf8"), "mine");
    assert.equal(readlinkSync(path.join(saveDir, "archive (1).bin")), path.join(elsewhere, "victim.bin"));
    assert.deepEqual(readdirSync(elsewhere), []);

    // A photo is saved as a file too, under the name the page gave it.
    const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
    await creator.page.setInputFiles("#fileInput", { name: "dot.png", mimeType: "image/png", buffer: png });
    await creator.page.click("#sendButton");
    const [, photo] = await cli.lineErr(/Saved \u201c(photo\.(?:jpg|png))\u201d/);
    assert.ok(lstatSync(path.join(saveDir, photo)).isFile());

    // korvel-cli's file: the page receives it byte for byte, and korvel-cli is told.
    cli.say(`/send '${cliFile}'`);
    await creator.page.waitForFunction(() => document.querySelector("#messages .file-card a.file-download") !== null, null, LONG);
    assert.deepEqual(await hashOfLastFile(creator.page), { hash: fromCli.hash, size: fromCli.data.length });
    assert.equal(await creator.page.locator("#messages .file-card .file-name").last().innerText(), "terminal data.bin");
    await cli.lineOut(/\(delivered: You: \u201cFile: terminal data\.bin\u201d\)$/m);
    // A file cancelled from the terminal as it starts: the page's card says so, and nothing more goes.
    cli.say(`/send '${cliFile}'\n/cancel`);
    await cli.lineErr(/\u201cterminal data\.bin\u201d: cancelled$/m);
    await creator.page.waitForFunction(() =>
      [...document.querySelectorAll(".file-card .file-status")].at(-1)?.textContent === "Cancelled by them", null, LONG);
    // The page's Cancel, either way: on a file it sends, korvel-cli drops what arrived; on a file
    // korvel-cli sends, korvel-cli stops. Each side's card or line says so.
    const slow = path.join(folder, "slow.bin");
    writeFileSync(slow, Buffer.alloc(60 * 1000 * 1000, 1));
    const lastStatus = () => [...document.querySelectorAll(".file-card .file-status")].at(-1)?.textContent;
    await creator.page.setInputFiles("#fileInput", slow);
    await creator.page.click("#sendButton");
    await cli.lineErr(/Receiving \u201cslow\.bin\u201d/);
    await creator.page.locator("#messages .file-card").last().locator(".file-cancel").click();
    await cli.lineErr(/\u201cslow\.bin\u201d: cancelled by them$/m);
    assert.equal(await creator.page.evaluate(lastStatus), "Cancelled");
    cli.say(`/send ${slow}`);
    await creator.page.waitForFunction(() =>
      [...document.querySelectorAll("#messages .file-card")].at(-1)?.querySelector(".file-cancel")?.checkVisibility() === true, null, LONG);
    await creator.page.locator("#messages .file-card").last().locator(".file-cancel").click();
    await cli.lineErr(/\u201cslow\.bin\u201d: cancelled by them$[^]*\u201cslow\.bin\u201d: cancelled by them$/m);
    assert.doesNotMatch(cli.output.err, /Sent \u201cslow\.bin\u201d/);

    // A file sent as a disappearing message is saved too, and the person told it stays on disk.
    await openSettings(creator.page);
    await creator.page.click('#disappearGroup input[value="30"]');
    await closeSettings(creator.page);
    await creator.page.setInputFiles("#fileInput", { name: "brief.txt", mimeType: "text/plain", buffer: Buffer.from("short-lived") });
    await creator.page.click("#sendButton");
    await cli.lineErr(/Saved \u201cbrief\.txt\u201d.*\n.*disappearing message; korvel-cli can\u2019t take back a saved file/);
    assert.equal(readFileSync(path.join(saveDir, "brief.txt"), "utf8"), "short-lived");
    // Nothing is left half-way in the directory.
    assert.deepEqual(readdirSync(saveDir).sort(), ["archive (1).bin", "archive (2).bin", "archive.bin", "brief.txt", photo].sort());

    // The code confirmed from the terminal, as the page shows it; then a mismatch ends it for both.
    cli.say("/verify");
    await waitForStatus(creator.page, "They confirmed: check the code");
    cli.say("/mismatch");
    const ended = await endedWith(creator.page);
    assert.equal(ended.title, "Chat closed: the codes didn\u2019t match");
    assert.equal(await cli.exited, 1);
    creator.assertClean();
  });
});
