// The relay phones depend on, end to end: a real coturn with time-limited credentials
// (use-auth-secret), korvel-server handing them out from the same secret, and two Chromium pages
// that may reach each other only through the relay. Chromium is kept to the relay by a launch
// setting of this test (no UDP of its own, so no direct path); the page is the one that ships.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import { recordPeerConnections } from "./support/call-page.js";
import { endedWith, send, waitForListText } from "./support/chat.js";
import { launchBrowser, newPerson, startServer } from "./support/harness.js";
import { startTurn } from "./support/services.js";

// The page offers the relay only on phones and tablets; this is how a phone's browser says so.
const PHONE = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
  + "Chrome/156.0.0.0 Mobile Safari/537.36";
// The page's own connect time-out (CONNECT_TIMEOUT_MS), and room for a loaded machine.
const CONNECT_TIMEOUT_MS = 20000;


/**
 * For each peer connection of the page: the types of the candidates it gathered itself that the
 * other side could reach, and of the pair it chose (none while it has chosen none). Active TCP
 * candidates (address 0.0.0.0, port 9) only dial out to passive ones, which nobody offers here,
 * so they are left out: they can never make a path.
 */
function candidateFacts() {
  return Promise.all(window.__peerConnections.map(async (pc) => {
    const stats = await pc.getStats();
    const gathered = new Set();
    let chosen = null;
    stats.forEach((report) => {
      if (report.type === "local-candidate" && report.tcpType !== "active") gathered.add(report.candidateType);
      if (report.type === "transport" && report.selectedCandidatePairId) {
        const pair = stats.get(report.selectedCandidatePairId);
        chosen = [stats.get(pair.localCandidateId).candidateType, stats.get(pair.remoteCandidateId).candidateType];
      }
    });
    return { gathered: [...gathered].sort(), chosen };
  }));
}

/** Answers the relay question with "Use relay", as a person on mobile data would. */
async function useRelay(page) {
  await page.waitForSelector("#choiceDialog[open]");
  assert.equal(await page.locator("#choiceTitle").innerText(), "Connect through our relay?");
  await page.click("#choiceConfirm");
}

describe("relay through a real TURN server", () => {
  const SECRET = `turn-secret-${process.pid}`;
  let folder;
  let turn;
  let server;
  let wrongServer;
  let browser;
  let people = [];

  before(async () => {
    folder = mkdtempSync(path.join(tmpdir(), "korvel-relay-"));
    writeFileSync(path.join(folder, "secret"), `${SECRET}\n`, { mode: 0o600 });
    writeFileSync(path.join(folder, "wrong"), "not-the-secret\n", { mode: 0o600 });
    turn = await startTurn({ secret: SECRET });
    server = await startServer({ args: ["--turn", turn.url, "--turn-secret-file", path.join(folder, "secret")] });
    wrongServer = await startServer({ args: ["--turn", turn.url, "--turn-secret-file", path.join(folder, "wrong")] });
    browser = await launchBrowser({ args: ["--webrtc-ip-handling-policy=disable_non_proxied_udp"] });
  });

  afterEach(async () => {
    const done = people;
    people = [];
    for (const someone of done) await someone.close();
    for (const someone of done) someone.assertClean();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    await wrongServer?.stop();
    await turn?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  async function phone() {
    const someone = await newPerson(browser, { userAgent: PHONE });
    await someone.page.addInitScript(recordPeerConnections);
    people.push(someone);
    return someone;
  }

  /** The creator makes a room through `origin`; the joiner opens the link and joins. */
  async function startChat(origin) {
    const creator = await phone();
    const joiner = await phone();
    await creator.page.goto(`${origin}/`);
    await useRelay(creator.page);
    await creator.page.waitForFunction(() => document.getElementById("inviteLink")?.textContent.includes("/#"));
    const link = await creator.page.locator("#inviteLink").innerText();
    await joiner.page.goto(link);
    await joiner.page.click("#joinButton");
    await useRelay(joiner.page);
    return { creator, joiner, link };
  }

  test("with the right secret the two pages open a chat through the relay and talk", { timeout: 120000 }, async () => {
    const { creator, joiner } = await startChat(server.origin);
    for (const { page } of [creator, joiner]) {
      await page.waitForFunction(() => document.getElementById("statusText").textContent === "Not verified"
        || !document.getElementById("endedScreen").hidden, null, { timeout: CONNECT_TIMEOUT_MS + 10000 });
      if (await page.locator("#endedScreen").isVisible()) {
        assert.fail(`the chat ended instead of opening: ${await page.locator("#endedTitle").innerText()}`);
      }
    }
    await send(creator.page, "Through the relay");
    await waitForListText(joiner.page, "Through the relay");
    await send(joiner.page, "And back through it");
    await waitForListText(creator.page, "And back through it");
    // Nothing but the relay was there to choose from, and the relay is what carries the chat.
    for (const { page } of [creator, joiner]) {
      assert.deepEqual(await page.evaluate(candidateFacts), [{ gathered: ["relay"], chosen: ["relay", "relay"] }]);
    }
  });

  test("with a wrong secret the relay turns them away and the chat ends connect-failed", { timeout: 120000 },
    async () => {
      const { creator, joiner } = await startChat(wrongServer.origin);
      const titles = [];
      for (const { page } of [creator, joiner]) {
        // Within the page's own connect time-out, with room for a loaded machine.
        await page.waitForSelector("#endedScreen", { state: "visible", timeout: CONNECT_TIMEOUT_MS + 15000 });
        titles.push((await endedWith(page)).title);
        // The relay turned the credentials away, so there was not one candidate.
        assert.deepEqual(await page.evaluate(candidateFacts), [{ gathered: [], chosen: null }]);
      }
      // The side whose time ran out first says so; its leaving may reach the other side first.
      assert.ok(titles.includes("Couldn\u2019t connect"), titles.join(", "));
      for (const title of titles) assert.ok(["Couldn\u2019t connect", "They left"].includes(title), title);
    });
});
