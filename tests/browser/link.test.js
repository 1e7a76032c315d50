// The encrypted link end to end: two real Chromium contexts, a real korvel-server between them,
// WebRTC on loopback. Driven through a test-only page that plays the controller's part.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { browserSuite } from "./support/suite.js";

const CHUNK = 61440;
const TIMEOUT = { timeout: 90000 };

describe("encrypted link between two browsers", () => {
  const suite = browserSuite({ testPages: true });

  async function person() {
    const someone = await suite.person();
    await someone.page.goto(`${suite.server.origin}/test/link.html`);
    await someone.page.waitForFunction(() => window.linkTest !== undefined);
    return someone;
  }

  async function openPair() {
    const a = await person();
    const b = await person();
    const invite = await a.page.evaluate(() => window.linkTest.create());
    await b.page.evaluate(({ roomId, secret }) => window.linkTest.join(roomId, secret), invite);
    for (const side of [a, b]) {
      await side.page.waitForFunction(() => {
        const { opened, closes } = window.linkTest.state();
        return opened || closes.length > 0;
      }, null, { timeout: 30000 });
    }
    const states = [await stateOf(a), await stateOf(b)];
    assert.ok(states.every((state) => state.opened), `the link did not open: ${JSON.stringify(states.map(({ closes, peerStates }) => ({ closes, peerStates })))}`);
    return { a, b };
  }

  const stateOf = (someone) => someone.page.evaluate(() => window.linkTest.state());
  const closedWith = async (someone) => {
    await someone.page.waitForFunction(() => window.linkTest.state().closes.length > 0, null, { timeout: 10000 });
    return (await stateOf(someone)).closes;
  };

  test("the link opens and both sides report the same code", TIMEOUT, async () => {
    const { a, b } = await openPair();
    const [sa, sb] = [await stateOf(a), await stateOf(b)];
    assert.match(sa.sas, /^\d{6}$/);
    assert.equal(sa.sas, sb.sas);
  });

  test("messages sent during a 20 MB stream arrive in order, and the stream arrives intact", TIMEOUT, async () => {
    const { a, b } = await openPair();
    const chunks = Math.ceil((20 * 1024 * 1024) / CHUNK);
    await a.page.evaluate((count) => window.linkTest.startStream(count, 61440), chunks);
    await b.page.waitForFunction(() => window.linkTest.state().chunks.count >= 20);
    for (const text of ["A", "B", "C"]) await a.page.evaluate((t) => { window.linkTest.sendText(t); }, text);
    await a.page.evaluate(() => window.linkTest.streamDone());
    await b.page.waitForFunction((count) => {
      const { chunks: received, texts } = window.linkTest.state();
      return received.count === count && texts.length === 3;
    }, chunks, { timeout: 60000 });
    const received = await stateOf(b);
    assert.deepEqual(received.texts.map((entry) => entry.text), ["A", "B", "C"]);
    assert.ok(received.texts[2].afterChunks < chunks, "the texts went out while the stream was still going");
    assert.equal(received.chunks.corrupt, 0);
    assert.equal(received.chunks.bytes, chunks * CHUNK);
  });

  test("with padding on, a typing signal leaves as a 273-byte frame", TIMEOUT, async () => {
    const { a } = await openPair();
    assert.deepEqual(await a.page.evaluate(() => window.linkTest.sendTyping()), [273]);
  });

  test("a goodbye ends one side you-ended and the other peer-ended", TIMEOUT, async () => {
    const { a, b } = await openPair();
    await a.page.evaluate(() => window.linkTest.sayGoodbye("ended"));
    assert.deepEqual(await closedWith(a), ["you-ended"]);
    assert.deepEqual(await closedWith(b), ["peer-ended"]);
  });

  test("closing one page ends the other peer-left", TIMEOUT, async () => {
    const { a, b } = await openPair();
    await a.page.close({ runBeforeUnload: true });
    assert.deepEqual(await closedWith(b), ["peer-left"]);
  });

  test("a record with one flipped byte ends the receiver tampered", TIMEOUT, async () => {
    const { a, b } = await openPair();
    await a.page.evaluate(() => {
      window.linkTest.flipNextRecord();
      return window.linkTest.sendText("altered on the way");
    });
    assert.deepEqual(await closedWith(b), ["tampered"]);
    assert.equal((await stateOf(b)).texts.length, 0);
  });

  test("a peer flooding empty files with long captions ends the chat page tampered, its memory bounded", TIMEOUT, async () => {
    const attacker = await person();
    const invite = await attacker.page.evaluate(() => window.linkTest.create());
    const { page } = await suite.person();
    await page.goto(`${suite.server.origin}/#${invite.roomId}.${invite.secret}`);
    await page.click("#joinButton");
    await page.waitForFunction(() => document.getElementById("statusText").textContent === "Not verified", null, { timeout: 30000 });
    await attacker.page.waitForFunction(() => window.linkTest.state().opened);

    // 20,000 offers of 10,000-unit captions would hold 400 MB of text alone.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const heap = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "JSHeapUsedSize").value;
    const before = await heap();
    // The flood goes on into the closed link until the attacker's page closes after the test.
    attacker.page.evaluate(() => window.linkTest.floodOffers(20000, 10000)).catch(() => {});
    let peak = before;
    while (await page.locator("#endedScreen").isHidden()) {
      peak = Math.max(peak, await heap());
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(await page.locator("#endedTitle").innerText(), "Chat closed for safety");
    const grown = (peak - before) / (1024 * 1024);
    assert.ok(grown < 200, `the page's heap grew by ${grown.toFixed(0)} MB`);
  });

  test("a renegotiation offer with another certificate fingerprint ends the receiver tampered", TIMEOUT, async () => {
    const { a, b } = await openPair();
    await a.page.evaluate(() => window.linkTest.sendForeignOffer());
    assert.deepEqual(await closedWith(b), ["tampered"]);
  });
});
