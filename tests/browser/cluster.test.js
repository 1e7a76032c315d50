// Two korvel-server instances sharing their rooms through Redis, as behind one address in
// production: the creator reaches one instance, the joiner the other, and the chat is the same.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { createInvite, joinChat, send, waitForListText } from "./support/chat.js";
import { launchBrowser, newPerson, startServer } from "./support/harness.js";
import { startRedis, waitUntilServing } from "./support/services.js";

describe("a chat across two server instances", () => {
  let redis;
  const instances = [];
  let browser;
  const people = [];

  before(async () => {
    redis = await startRedis();
    for (let i = 0; i < 2; i += 1) instances.push(await startServer({ args: ["--redis", redis.url] }));
    browser = await launchBrowser();
    for (const instance of instances) await waitUntilServing(browser, instance.origin);
  });

  after(async () => {
    for (const someone of people) await someone.close();
    await browser?.close();
    for (const instance of instances) await instance.stop();
    await redis?.stop();
  });

  test("the creator on one instance and the joiner on the other exchange text both ways", { timeout: 120000 },
    async () => {
      const [first, second] = instances;
      const creator = await newPerson(browser);
      const joiner = await newPerson(browser);
      people.push(creator, joiner);
      const link = await createInvite(creator.page, first.origin);
      assert.ok(link.startsWith(`${first.origin}/#`), link);
      // The same invite, opened where the other instance answers.
      const fragment = link.slice(first.origin.length + 1);
      await joinChat(creator.page, joiner.page, `${second.origin}/${fragment}`);
      assert.equal(new URL(joiner.page.url()).origin, second.origin);

      await send(creator.page, "Hello from the first instance");
      await waitForListText(joiner.page, "Hello from the first instance");
      await send(joiner.page, "And back from the second");
      await waitForListText(creator.page, "And back from the second");
      creator.assertClean();
      joiner.assertClean();
    });
});
