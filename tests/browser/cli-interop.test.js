// korvel-cli with the other peers it meets: the page in Debian's Firefox ESR (WebDriver BiDi), the
// real desktop program in a virtual display, and a page in Chromium whose sealed record is changed
// on its way, which korvel-cli must take for tampering. All through a real korvel-server.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { send, waitForStatus } from "./support/chat.js";
import { CLI_BIN, CODE, startCli } from "./support/cli.js";
import { startDesktop } from "./support/desktop.js";
import { desktopInvite, desktopOpened } from "./support/desktop-page.js";
import { FIREFOX, launchFirefox, newFirefoxPerson } from "./support/firefox.js";
import { launchBrowser, newPerson, startServer } from "./support/harness.js";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const DRIVEN_BIN = process.env.KORVEL_DRIVEN_BIN ?? path.join(ROOT, "build/tests/shell/korvel-driven");
const TIMEOUT = { timeout: 120000 };
const CLI_LINE = (text) => new RegExp(`^\\[\\d\\d:\\d\\d\\] ${text}$`, "m");

describe("korvel-cli with Firefox ESR, the desktop program and a tampered record", { skip: !existsSync(CLI_BIN) && "korvel-cli is not built" }, () => {
  let server;

  before(async () => {
    server = await startServer();
  });

  after(async () => {
    await server?.stop();
  });

  test("Firefox ESR joins korvel-cli's invite: the same code, texts both ways, and korvel-cli's goodbye", { ...TIMEOUT, skip: !existsSync(FIREFOX) && "no Firefox ESR" }, async () => {
    const firefox = await launchFirefox();
    const fox = await newFirefoxPerson(firefox);
    const cli = startCli(["create", "--server", server.origin]);
    try {
      const [link] = await cli.lineOut(/^http:\S+\/#\S+$/m);
      await fox.page.goto(link);
      await fox.page.click("#joinButton");
      const [, code] = await cli.lineErr(CODE);
      await fox.page.waitForFunction(() => document.getElementById("statusText").textContent === "Not verified", { timeout: 30000 });
      await fox.page.click("#statusChip");
      await fox.page.waitForSelector("#verifyCode", { visible: true });
      assert.equal((await fox.page.$eval("#verifyCode", (node) => node.textContent)).replace(/\D/g, ""), code);
      await fox.page.keyboard.press("Escape");

      cli.say("from a terminal to Firefox");
      await fox.page.waitForFunction(() => document.getElementById("messages").textContent.includes("from a terminal to Firefox"));
      await fox.page.type("#messageInput", "from Firefox to a terminal");
      await fox.page.click("#sendButton");
      await cli.lineOut(CLI_LINE("from Firefox to a terminal"));

      cli.child.stdin.end();
      assert.equal(await cli.exited, 0);
      await fox.page.waitForFunction(() => !document.getElementById("endedScreen").hidden);
      assert.equal(await fox.page.$eval("#endedTitle", (node) => node.textContent), "Chat ended");
      fox.assertClean();
    } finally {
      cli.kill();
      await fox.close();
      await firefox.close();
    }
  });

  test("korvel-cli joins the desktop program's invite: the same code, texts both ways, and its goodbye", { ...TIMEOUT, skip: !existsSync(DRIVEN_BIN) && "the driven desktop program is not built" }, async () => {
    const desktop = await startDesktop(server.origin);
    let cli = null;
    try {
      cli = startCli(["join", await desktopInvite(desktop)]);
      await desktopOpened(desktop);
      const [, code] = await cli.lineErr(CODE);
      // The desktop person compares the code and confirms it; korvel-cli is told.
      const shown = await desktop.evaluate(`document.getElementById("statusChip").click();
        await new Promise((resolve) => setTimeout(resolve, 100));
        const code = document.getElementById("verifyCode")?.textContent ?? "";
        document.getElementById("matchButton").click();
        document.querySelector("#verifyDialog [data-close]").click();
        return code;`);
      assert.equal(shown.replace(/\D/g, ""), code);
      await cli.lineErr(/They say the codes match/);

      cli.say("from a terminal to the desktop");
      await desktop.waitFor(`return document.getElementById("messages").textContent.includes(args);`,
        { args: "from a terminal to the desktop", what: "the terminal's text" });
      await desktop.evaluate(`const input = document.getElementById("messageInput");
        input.value = args;
        input.dispatchEvent(new Event("input", { bubbles: true }));
        document.getElementById("sendButton").click();`, "from the desktop to a terminal");
      await cli.lineOut(CLI_LINE("from the desktop to a terminal"));

      cli.child.stdin.end();
      assert.equal(await cli.exited, 0);
      const ended = await desktop.waitFor(`const screen = document.getElementById("endedScreen");
        return screen.hidden ? null : document.getElementById("endedText").textContent;`, { what: "the end screen" });
      assert.match(ended, /The other person ended the chat/);
    } finally {
      cli?.kill();
      await desktop.stop();
    }
  });

  test("a record changed on its way from the page ends the chat as tampered, with status 1", TIMEOUT, async () => {
    const browser = await launchBrowser();
    const person = await newPerson(browser);
    const cli = startCli(["create", "--server", server.origin, "--json"]);
    try {
      const { link } = await cli.event("invite");
      await person.page.goto(link);
      await person.page.click("#joinButton");
      await cli.event("open");
      await waitForStatus(person.page, "Not verified", { timeout: 30000 });
      await send(person.page, "a first text, as sealed");
      assert.equal((await cli.event("message")).text, "a first text, as sealed");

      // The page's own peer link hands its next sealed record to the data channel with one bit of
      // its authentication tag changed, as a faulty or hostile peer would.
      await person.page.evaluate(async () => {
        const { Peer } = await import("/modules/peer.js");
        const send = Peer.prototype.send;
        Peer.prototype.send = function sendChanged(bytes) {
          Peer.prototype.send = send;
          const changed = bytes.slice();
          changed[changed.length - 1] ^= 0x01;
          return send.call(this, changed);
        };
      });
      await send(person.page, "this one changed on its way");
      const ended = await cli.event("ended");
      assert.equal(ended.reason, "tampered");
      assert.equal(ended.status, 1);
      assert.equal(await cli.exited, 1);
      assert.doesNotMatch(cli.output.out, /this one changed on its way/);
    } finally {
      cli.kill();
      await person.close();
      await browser.close();
    }
  });
});
