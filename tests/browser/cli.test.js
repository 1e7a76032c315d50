// korvel-cli chats with the page: the real program (its native peer connection on webrtcbin)
// and a person in Debian's Chromium, through a real korvel-server, in both roles.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  endChat, endedWith, openMenu, react, row, send, setReadReceipts, waitFor, waitForListText, waitForStatus,
} from "./support/chat.js";
import { browserSuite } from "./support/suite.js";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const CLI_BIN = process.env.KORVEL_CLI_BIN ?? path.join(ROOT, "build/cli/korvel-cli");
const TIMEOUT = { timeout: 90000 };
const CODE = /Verification code: (\d{6})/;

/** korvel-cli with its output collected; `lineOut` and `lineErr` wait for a line that matches. */
function startCli(args) {
  const child = spawn(CLI_BIN, args, { stdio: ["pipe", "pipe", "pipe"] });
  const output = { out: "", err: "" };
  const waiting = [];
  const check = () => {
    for (const wait of [...waiting]) {
      const match = output[wait.stream].match(wait.pattern);
      if (match) {
        waiting.splice(waiting.indexOf(wait), 1);
        wait.resolve(match);
      }
    }
  };
  child.stdout.on("data", (chunk) => {
    output.out += chunk;
    check();
  });
  child.stderr.on("data", (chunk) => {
    output.err += chunk;
    check();
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const wait = (stream, pattern) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`korvel-cli never wrote ${pattern}: ${JSON.stringify(output)}`)), 45000);
    waiting.push({ stream, pattern, resolve: (match) => {
      clearTimeout(timer);
      resolve(match);
    } });
    check();
  });
  return {
    child,
    output,
    exited,
    lineOut: (pattern) => wait("out", pattern),
    lineErr: (pattern) => wait("err", pattern),
    say: (text) => child.stdin.write(`${text}\n`),
  };
}

/** The code the page shows in its verification dialog. */
async function pageCode(page) {
  await page.click("#statusChip");
  const code = (await page.locator("#verifyCode").innerText()).replace(/\D/g, "");
  await page.keyboard.press("Escape");
  return code;
}

describe("korvel-cli", { skip: !existsSync(CLI_BIN) && "korvel-cli is not built" }, () => {
  const suite = browserSuite();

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

    // A file it can't take yet is declined at once, and the page's card says so.
    await creator.page.setInputFiles("#fileInput", { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hi") });
    await creator.page.click("#sendButton");
    await cli.lineErr(/sent a file, \u201cnotes\.txt\u201d; korvel-cli can\u2019t receive files yet/);
    await creator.page.waitForFunction(() =>
      [...document.querySelectorAll(".file-card .file-status")].at(-1)?.textContent === "Cancelled by them");

    await endChat(creator.page);
    assert.equal(await cli.exited, 1);
    assert.match(cli.output.err, /Chat ended: The other person ended the chat\./);
    creator.assertClean();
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
});
