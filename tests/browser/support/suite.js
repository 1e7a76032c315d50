// One test file's browser setup: a korvel-server and a Chromium for the whole file, and people
// made per test and closed after it, so any policy violation or page error fails the very test
// that caused it.

import { after, afterEach, before } from "node:test";

import { createInvite, joinChat } from "./chat.js";
import { launchBrowser, newPerson, startServer } from "./harness.js";

/**
 * Registers the hooks of a file's suite; call it inside `describe`. `server` and `browser` are
 * set once the suite's `before` hook has run.
 * @param {Parameters<typeof startServer>[0]} [serverOptions] passed to startServer
 */
export function browserSuite(serverOptions) {
  const people = [];

  const suite = {
    /** @type {{origin: string, stop: () => Promise<void>}} */
    server: null,
    /** @type {import("playwright-core").Browser} */
    browser: null,

    /**
     * One person, closed and checked after the test that made them.
     * @param {object} [options] newPerson's options, and:
     * @param {boolean} [options.clock] install Playwright's clock before the page loads
     * @param {boolean} [options.desktopApp] load the page as the desktop program does, with its
     *   command bridge; the calls the page makes are recorded in `window.__commands`
     */
    async person({ clock = false, desktopApp = false, ...options } = {}) {
      const someone = await newPerson(suite.browser, options);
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
    },

    /** A creator with the invite link on screen. */
    async creatorWithLink(options) {
      const creator = await suite.person(options);
      const link = await createInvite(creator.page, suite.server.origin);
      return { creator, link };
    },

    /**
     * Two people in an open chat. Options shared by both go at the top level; `creator` and
     * `joiner` add to them for one side only.
     */
    async openChat({ creator: creatorOptions = {}, joiner: joinerOptions = {}, ...shared } = {}) {
      const { creator, link } = await suite.creatorWithLink({ ...shared, ...creatorOptions });
      const joiner = await suite.person({ ...shared, ...joinerOptions });
      await joinChat(creator.page, joiner.page, link);
      return { creator, joiner };
    },
  };

  before(async () => {
    suite.server = await startServer(serverOptions);
    suite.browser = await launchBrowser();
  });

  afterEach(async () => {
    const done = people.splice(0);
    for (const someone of done) await someone.close();
    for (const someone of done) someone.assertClean();
  });

  after(async () => {
    await suite.browser?.close();
    await suite.server?.stop();
  });

  return suite;
}
