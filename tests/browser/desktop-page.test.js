// The desktop program's side of the real chat page, in Chromium through a real korvel-server.
// The page believes it runs inside the Linux (or Windows) desktop program: before any page script
// runs it finds the shell's system name and a command bridge whose commands reach a scripted
// shell in this test, which records every command and answers from a table. The other person of
// a chat is a plain website page. Each test fails on any content-security-policy violation or
// page error, so a shell failure the page leaves unhandled fails too.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
  createInvite, endedWith, joinChat, openMenu, row, screenshot, send, waitFor, waitForRows,
} from "./support/chat.js";
import { browserSuite } from "./support/suite.js";

const TIMEOUT = { timeout: 60000 };

/** The shell's settings when it has never saved any, as the settings store starts. */
const FIRST_START = Object.freeze({
  closeToTray: true,
  blockScreenshots: true,
  privacyBlur: false,
  launchAtStartup: false,
  welcomed: false,
  trayNoticeShown: false,
});

const APP_SETTINGS = ["closeToTray", "launchAtStartup", "blockScreenshots", "privacyBlur"];

const refuse = (text) => () => {
  throw new Error(text);
};

/**
 * The shell as the page sees it through its command bridge. Every command is recorded with its
 * arguments; answers come from `answers`, a table of command name → function of (args, shell)
 * giving the result (or throwing, which rejects the page's call). By default it keeps the
 * settings as the settings store does (a save returns what is now in force, with the tray
 * notice kept as it was), finds no update, holds `install_update` until the test settles it, and
 * answers the other commands with null. A command it does not know is rejected, as the shell's
 * bridge rejects it.
 */
class ScriptedShell {
  /** @type {{command: string, args: object, ended: string|null}[]} */
  calls = [];
  /** @type {Record<string, boolean>} */
  saved;
  /** @type {{resolve: Function, reject: Function}|null} the install the page waits for */
  install = null;
  #waiters = [];

  constructor({ settings = {}, answers = {} } = {}) {
    this.saved = { ...FIRST_START, ...settings };
    this.answers = {
      get_settings: () => ({ ...this.saved }),
      set_settings: ({ settings: wanted }) => {
        this.saved = { ...FIRST_START, ...wanted, trayNoticeShown: this.saved.trayNoticeShown };
        return { ...this.saved };
      },
      get_update: () => null,
      install_update: () => new Promise((resolve, reject) => {
        this.install = { resolve, reject };
      }),
      // As the shell does: a download stopped fails the install that waits for it.
      cancel_update: () => {
        this.install?.reject(new Error("the download was cancelled"));
        return null;
      },
      window_action: () => null,
      quit_app: () => null,
      set_unread: () => null,
      copy_text: () => null,
      ...answers,
    };
  }

  /**
   * Makes `page` the desktop program's page on `os`; call before the page loads.
   * @param {import("playwright-core").Page} page
   * @param {string} os
   */
  async attach(page, os) {
    await page.exposeFunction("__scriptedShell", (command, args, ended) => this.#handle(command, args, ended));
    await page.addInitScript((system) => {
      window.__KORVEL_OS__ = system;
      window.__KORVEL_IPC__ = {
        invoke(command, args) {
          // What the end screen said when the command went out: quitting must come after the goodbye.
          const screen = document.getElementById("endedScreen");
          const ended = screen && !screen.hidden ? document.getElementById("endedText").textContent : null;
          return window.__scriptedShell(command, args, ended);
        },
      };
    }, os);
  }

  /** @returns {object[]} the arguments of every call of `command`, in order */
  argsOf(command) {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  /** Completes once `command` has been invoked `count` times in all. */
  waitForCalls(command, count = 1) {
    return new Promise((resolve, reject) => {
      const waiter = { command, count, resolve };
      const timer = setTimeout(() => reject(new Error(`${command} was invoked ${this.argsOf(command).length} times, not ${count}`)), 15000);
      waiter.resolve = () => {
        clearTimeout(timer);
        resolve();
      };
      this.#waiters.push(waiter);
      this.#wake();
    });
  }

  #handle(command, args, ended) {
    this.calls.push({ command, args, ended });
    this.#wake();
    const answer = this.answers[command];
    if (!answer) throw new Error(`unknown command "${command}"`);
    return answer(args, this);
  }

  #wake() {
    this.#waiters = this.#waiters.filter((waiter) => {
      if (this.argsOf(waiter.command).length < waiter.count) return true;
      waiter.resolve();
      return false;
    });
  }
}

/** The page's toggles for each app setting: [in Settings, in the welcome dialog]. */
function toggleStates(page) {
  return page.evaluate((names) => Object.fromEntries(names.map((name) => [name,
    ["settingsDialog", "welcomeDialog"].map((id) => document.querySelector(`#${id} [data-app-setting="${name}"]`).checked)])),
  APP_SETTINGS);
}

/** Waits until the page side of the desktop program is fully set up (its last step is done). */
function desktopReady(page) {
  return page.waitForFunction(() => typeof window.korvelRequestQuit === "function");
}

const isOpen = (page, id) => page.evaluate((dialogId) => document.getElementById(dialogId).open, id);

/** The app question on screen now, or null. */
function question(page) {
  return page.evaluate(() => (document.getElementById("appConfirmDialog").open
    ? ["appConfirmTitle", "appConfirmText", "appConfirmButton"].map((id) => document.getElementById(id).textContent)
    : null));
}

const QUIT = ["End this chat and quit?", "The chat ends for both of you and its messages are cleared.", "End chat and quit"];
const NEW_CHAT = ["Start a new chat?", "This chat ends for both of you and its messages are cleared.", "End chat and start new"];
const UPDATE = ["Update now?", "The app restarts to update, which ends this chat for both of you.", "End chat and update"];

describe("desktop program's page", () => {
  const suite = browserSuite();

  /**
   * Someone in the desktop program, with a scripted shell. The page is not loaded yet.
   * @param {{os?: string, settings?: object, answers?: object} & object} [options]
   */
  async function desktopPerson({ os = "linux", settings = { welcomed: true }, answers = {}, ...options } = {}) {
    const someone = await suite.person(options);
    const shell = new ScriptedShell({ settings, answers });
    await shell.attach(someone.page, os);
    return { ...someone, shell };
  }

  /** A desktop creator (with `options`) and a website joiner in an open chat. */
  async function desktopChat(options) {
    const creator = await desktopPerson(options);
    const link = await createInvite(creator.page, suite.server.origin);
    const joiner = await suite.person();
    await joinChat(creator.page, joiner.page, link);
    await desktopReady(creator.page);
    return { creator, joiner };
  }

  test("the window buttons reach the shell, and the App group speaks for the system it runs on", TIMEOUT, async () => {
    const systems = [
      { os: "linux", launch: "Start when you log in (waits quietly in the tray)", screenshotRows: [false, false],
        sharing: "You're sharing your screen" },
      { os: "windows", launch: "Start with Windows (waits quietly in the tray)", screenshotRows: [true, true],
        sharing: "You're sharing your screen \u00b7 Korvel itself stays hidden from it" },
    ];
    for (const { os, launch, screenshotRows, sharing } of systems) {
      // Failing window commands and a failing update check are ignored (no page error).
      const { page, shell } = await desktopPerson({
        os, answers: { window_action: refuse("the window is gone"), get_update: refuse("offline") },
      });
      await page.goto(`${suite.server.origin}/`);
      await desktopReady(page);
      assert.deepEqual(await page.evaluate(() => ({
        controls: document.getElementById("windowControls").checkVisibility(),
        appGroup: !document.getElementById("appSettings").hidden,
        legend: document.getElementById("backgroundLegend").textContent,
        launch: [...document.querySelectorAll('[data-app-setting="launchAtStartup"]')].map((toggle) => toggle.closest("label").textContent),
        screenshotRows: [...document.querySelectorAll('[data-app-setting="blockScreenshots"]')].map((toggle) => !toggle.closest("label").hidden),
        sharing: document.getElementById("sharingNote").textContent,
        update: document.getElementById("updateBar").hidden,
      })), {
        controls: true, appGroup: true, legend: "When the window is in the background", launch: [launch, launch],
        screenshotRows, sharing, update: true,
      }, os);

      for (const action of ["minimize", "toggle-maximize", "close"]) await page.click(`[data-window-action="${action}"]`);
      await shell.waitForCalls("window_action", 3);
      assert.deepEqual(shell.argsOf("window_action"), [{ action: "minimize" }, { action: "toggle-maximize" }, { action: "close" }]);

      // The shell marks a maximized window; the button then shows the restore icon.
      const icons = () => page.evaluate(() => ["maximize-icon", "restore-icon"]
        .map((name) => document.querySelector(`[data-window-action="toggle-maximize"] .${name}`).checkVisibility()));
      assert.deepEqual(await icons(), [true, false]);
      await page.evaluate(() => document.documentElement.classList.toggle("app-maximized", true));
      assert.deepEqual(await icons(), [false, true]);
      await page.evaluate(() => document.documentElement.classList.toggle("app-maximized", false));
      assert.deepEqual(await icons(), [true, false]);

      await page.evaluate(() => window.korvelOpenSettings());
      assert.equal(await page.locator("#settingsDialog").getByText("Block screenshots").isVisible(), screenshotRows[0]);
      assert.equal(await page.locator("#settingsDialog").getByText("Keep running in the tray").isVisible(), true);
    }

    // The website has none of it.
    const visitor = await suite.person();
    await visitor.page.goto(`${suite.server.origin}/`);
    await visitor.page.waitForFunction(() => document.getElementById("inviteLink").textContent.includes("/#"));
    assert.deepEqual(await visitor.page.evaluate(() => ({
      controls: document.getElementById("windowControls").hidden,
      appGroup: document.getElementById("appSettings").hidden,
      legend: document.getElementById("backgroundLegend").textContent,
      callbacks: [typeof window.korvelRequestQuit, typeof window.korvelOpenSettings, typeof window.korvelUpdateAvailable],
    })), { controls: true, appGroup: true, legend: "When this tab is in the background", callbacks: ["undefined", "undefined", "undefined"] });
  });

  test("the App toggles show what the shell saved: a change is saved whole, a refused one flips back, both dialogs follow, and the welcome shows once", TIMEOUT, async () => {
    const { page, shell } = await desktopPerson({ os: "windows", settings: { welcomed: false, trayNoticeShown: true } });
    await page.goto(`${suite.server.origin}/`);
    await desktopReady(page);
    assert.equal(await isOpen(page, "welcomeDialog"), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "welcomeDone");
    assert.deepEqual(await toggleStates(page), {
      closeToTray: [true, true], launchAtStartup: [false, false], blockScreenshots: [true, true], privacyBlur: [false, false],
    });

    await page.click('#welcomeDialog [data-app-setting="privacyBlur"]');
    await waitFor(page, () => document.querySelector('#settingsDialog [data-app-setting="privacyBlur"]').checked);
    assert.deepEqual(shell.argsOf("set_settings"), [{ settings: { ...FIRST_START, privacyBlur: true, trayNoticeShown: true } }]);

    // A save the shell refuses: the toggle shows the saved value again.
    const keep = shell.answers.set_settings;
    shell.answers.set_settings = refuse("disk full");
    await page.click('#welcomeDialog [data-app-setting="closeToTray"]');
    await shell.waitForCalls("set_settings", 2);
    await waitFor(page, () => document.querySelector('#welcomeDialog [data-app-setting="closeToTray"]').checked);
    assert.equal(shell.argsOf("set_settings")[1].settings.closeToTray, false);
    assert.deepEqual(await toggleStates(page), {
      closeToTray: [true, true], launchAtStartup: [false, false], blockScreenshots: [true, true], privacyBlur: [true, true],
    });

    // Esc closes the welcome, which records that it was shown.
    shell.answers.set_settings = keep;
    await page.keyboard.press("Escape");
    await shell.waitForCalls("set_settings", 3);
    assert.equal(await isOpen(page, "welcomeDialog"), false);
    assert.deepEqual(shell.argsOf("set_settings")[2], { settings: { ...FIRST_START, privacyBlur: true, welcomed: true, trayNoticeShown: true } });

    // Ctrl+, opens Settings; turning screenshot blocking off there changes the sharing note and the welcome's toggle.
    await page.keyboard.press("Control+,");
    assert.equal(await isOpen(page, "settingsDialog"), true);
    await page.click('#settingsDialog [data-app-setting="blockScreenshots"]');
    await waitFor(page, () => !document.querySelector('#welcomeDialog [data-app-setting="blockScreenshots"]').checked);
    assert.equal(await page.locator("#sharingNote").textContent(), "You're sharing your screen");
    assert.equal(shell.saved.blockScreenshots, false);

    await page.reload();
    await desktopReady(page);
    assert.equal(await isOpen(page, "welcomeDialog"), false);
    assert.deepEqual(await toggleStates(page), {
      closeToTray: [true, true], launchAtStartup: [false, false], blockScreenshots: [false, false], privacyBlur: [true, true],
    });
  });

  test("Get started turns page notifications on or off as the welcome's box says", TIMEOUT, async () => {
    for (const [stored, expected] of [["0", true], ["1", false]]) {
      const { context, page, shell } = await desktopPerson({ settings: { welcomed: false } });
      await context.grantPermissions(["notifications"]);
      await page.addInitScript((value) => localStorage.setItem("alertNotify", value), stored);
      await page.goto(`${suite.server.origin}/`);
      await desktopReady(page);
      // The box starts as the page's own preference is, and is turned the other way.
      assert.equal(await page.isChecked("#welcomeNotify"), !expected);
      await page.click("#welcomeNotify");
      await page.click("#welcomeDone");
      await shell.waitForCalls("set_settings");
      assert.deepEqual(await page.evaluate(() => ({
        open: document.getElementById("welcomeDialog").open,
        toggle: document.getElementById("notifyToggle").checked,
        stored: localStorage.getItem("alertNotify"),
      })), { open: false, toggle: expected, stored: expected ? "1" : "0" });
      assert.equal(shell.saved.welcomed, true);
    }
  });

  test("the privacy shield covers the chat in the background, and the first click or key only uncovers it", TIMEOUT, async () => {
    const { creator, joiner } = await desktopChat();
    const { page, shell } = creator;
    const shield = () => page.evaluate(() => [document.getElementById("privacyShield").checkVisibility(),
      document.documentElement.classList.contains("shielded")]);

    // Off by default: the background leaves the chat in view.
    await page.evaluate(() => window.korvelWindowFocused(false));
    assert.deepEqual(await shield(), [false, false]);
    await page.evaluate(() => window.korvelWindowFocused(true));

    // Turned on while in front: nothing until the window next goes to the background.
    await page.evaluate(() => window.korvelOpenSettings());
    await page.click('#settingsDialog [data-app-setting="privacyBlur"]');
    await shell.waitForCalls("set_settings");
    assert.equal(shell.saved.privacyBlur, true);
    assert.deepEqual(await shield(), [false, false]);
    await page.keyboard.press("Escape");

    await page.fill("#messageInput", "not yet");
    await page.evaluate(() => window.korvelWindowFocused(false));
    assert.deepEqual(await shield(), [true, true]);
    await page.evaluate(() => window.korvelWindowFocused(true));
    assert.deepEqual(await shield(), [true, true], "coming back does not uncover the chat");

    // The click lands on the shield, which only goes away: nothing is sent.
    await page.click("#sendButton", { force: true });
    assert.deepEqual(await shield(), [false, false]);
    assert.equal(await page.inputValue("#messageInput"), "not yet");
    assert.equal(await page.locator("#messages .msg-row").count(), 0);

    // Enter in the message box only uncovers too.
    await page.focus("#messageInput");
    await page.evaluate(() => window.korvelWindowFocused(false));
    await page.keyboard.press("Enter");
    assert.deepEqual(await shield(), [false, false]);
    assert.equal(await page.inputValue("#messageInput"), "not yet");

    // A dialog and the message menu above the chat are blurred as well, and the first click or
    // key goes to no listener of theirs: Done leaves Settings open, Esc leaves the menu open.
    await page.click("#sendButton");
    await waitForRows(joiner.page, 1);
    await page.evaluate(() => window.korvelOpenSettings());
    await page.evaluate(() => window.korvelWindowFocused(false));
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("settingsDialog")).filter), "blur(14px)");
    await page.click("#settingsDialog .dialog-buttons [data-close]");
    assert.deepEqual(await shield(), [false, false]);
    assert.equal(await isOpen(page, "settingsDialog"), true);
    await page.keyboard.press("Escape");

    await openMenu(row(page, 0));
    await page.evaluate(() => window.korvelWindowFocused(false));
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("messageMenu")).filter), "blur(14px)");
    await page.keyboard.press("Escape");
    assert.deepEqual(await shield(), [false, false]);
    assert.equal(await page.locator("#messageMenu").isVisible(), true);
  });

  test("the web view's own menu shows only for typing, a selection, or where the page has its own", TIMEOUT, async () => {
    const { creator, joiner } = await desktopChat();
    const { page } = creator;
    await send(joiner.page, "hello there");
    await waitForRows(page, 1);
    // Seen after the page's own listeners: whether the web view would still show its menu.
    await page.evaluate(() => window.addEventListener("contextmenu", (event) => {
      window.__ownMenu = !event.defaultPrevented;
    }));
    const rightClick = async (selector) => {
      await page.evaluate(() => delete window.__ownMenu);
      await page.click(selector, { button: "right" });
      return page.evaluate(() => window.__ownMenu);
    };

    assert.equal(await rightClick(".title"), false, "the title bar");
    assert.equal(await rightClick("#statusChip"), false, "a button");
    assert.equal(await rightClick("#messageInput"), true, "the message field");
    // A message has its own menu, which the page shows instead.
    assert.equal(await rightClick("#messages .msg-row .msg-text"), false);
    await page.waitForSelector("#messageMenu", { state: "visible" });
    await page.keyboard.press("Escape");

    await page.evaluate(() => getSelection().selectAllChildren(document.querySelector("#messages .msg-row .msg-text")));
    assert.equal(await rightClick(".title"), true, "with text selected");
    await page.evaluate(() => getSelection().removeAllRanges());
    assert.equal(await rightClick(".title"), false);
  });

  test("quitting from the tray asks first during a chat and says goodbye before the program ends", TIMEOUT, async () => {
    const { creator, joiner } = await desktopChat();
    const { page, shell } = creator;

    // The tray's Quit never waits for the page.
    await page.evaluate(() => void window.korvelRequestQuit());
    assert.deepEqual(await question(page), QUIT);
    await page.click("#appConfirmDialog [data-close]");
    assert.equal(await question(page), null);
    assert.equal(await page.locator("#statusText").textContent(), "Not verified");

    await page.evaluate(() => void window.korvelRequestQuit());
    await page.click("#appConfirmButton");
    await shell.waitForCalls("quit_app");
    assert.equal(shell.calls.find((call) => call.command === "quit_app").ended,
      "You ended the chat. Its messages are gone from this page.", "the chat had ended when the program was told to quit");
    assert.equal((await endedWith(joiner.page)).text, "The other person ended the chat. Its messages are gone from this page.");

    // With no chat to lose, Quit asks nothing.
    await page.evaluate(() => window.korvelRequestQuit());
    await shell.waitForCalls("quit_app", 2);
    assert.equal(await question(page), null);
  });

  test("Ctrl+N starts a new chat, asking first when one would be lost; other modifiers do nothing", TIMEOUT, async () => {
    const { page } = await desktopPerson();
    const link = await createInvite(page, suite.server.origin);
    await desktopReady(page);
    const navigations = [];
    page.on("framenavigated", (frame) => {
      if (frame === page.mainFrame()) navigations.push(frame.url());
    });

    for (const keys of ["Control+Shift+N", "Control+Alt+n", "Control+Meta+n", "Meta+n", "Alt+n"]) {
      await page.keyboard.press(keys);
      assert.equal(await question(page), null, keys);
    }
    await page.keyboard.press("Control+n");
    assert.deepEqual(await question(page), NEW_CHAT);
    await page.click("#appConfirmDialog [data-close]");
    assert.equal(await question(page), null);
    assert.deepEqual(navigations, []);

    // Either case of the letter.
    await page.keyboard.press("Control+N");
    assert.deepEqual(await question(page), NEW_CHAT);
    await Promise.all([page.waitForEvent("load"), page.click("#appConfirmButton")]);
    await waitFor(page, (old) => document.getElementById("inviteLink").textContent.includes("/#")
      && document.getElementById("inviteLink").textContent !== old, link);
    assert.deepEqual(navigations, [`${suite.server.origin}/`]);

    // While the server has not made the room yet there is nothing to lose: no question.
    const waiting = await desktopPerson();
    await waiting.page.routeWebSocket(/\/ws$/, () => {});
    await waiting.page.goto(`${suite.server.origin}/`);
    await desktopReady(waiting.page);
    assert.equal(await waiting.page.locator("#inviteLink").textContent(), "Creating a link\u2026");
    await Promise.all([waiting.page.waitForEvent("load"), waiting.page.keyboard.press("Control+n")]);
    await waiting.shell.waitForCalls("get_settings", 2);
  });

  test("an update is offered, dismissed, offered again, and its failed install says so", TIMEOUT, async () => {
    const { page, shell } = await desktopPerson({ answers: { get_update: () => ({ version: "1.4.0", notes: "Fixes" }) } });
    await createInvite(page, suite.server.origin);
    await desktopReady(page);
    const bar = () => page.evaluate(() => ({
      shown: document.getElementById("updateBar").checkVisibility(),
      text: document.getElementById("updateText").textContent,
      buttons: ["updateInstall", "updateLater"].map((id) => document.getElementById(id).checkVisibility()),
    }));

    await page.waitForSelector("#updateBar", { state: "visible" });
    assert.deepEqual(await bar(), { shown: true, text: "Version 1.4.0 of Korvel is ready.", buttons: [true, true] });
    await page.click("#updateLater");
    assert.equal((await bar()).shown, false);
    await page.evaluate(() => window.korvelUpdateAvailable({ version: "1.4.1", notes: null }));
    assert.deepEqual(await bar(), { shown: true, text: "Version 1.4.1 of Korvel is ready.", buttons: [true, true] });

    // The invite is out, so updating would lose the chat: asked first.
    await page.click("#updateInstall");
    assert.deepEqual(await question(page), UPDATE);
    await page.click("#appConfirmDialog [data-close]");
    assert.deepEqual(await bar(), { shown: true, text: "Version 1.4.1 of Korvel is ready.", buttons: [true, true] });
    assert.deepEqual(shell.argsOf("install_update"), []);

    await page.click("#updateInstall");
    await page.click("#appConfirmButton");
    await shell.waitForCalls("install_update");
    assert.deepEqual(await bar(), { shown: true, text: "Downloading the update\u2026", buttons: [false, true] });
    assert.equal(await page.getAttribute("#updateLater", "aria-label"), "Cancel the update");
    // Another offer while it installs changes nothing.
    await page.evaluate(() => window.korvelUpdateAvailable({ version: "1.4.1", notes: null }));
    assert.deepEqual(await bar(), { shown: true, text: "Downloading the update\u2026", buttons: [false, true] });

    shell.install.reject(new Error("bad signature"));
    await waitFor(page, () => document.getElementById("updateText").textContent.startsWith("The update"));
    assert.deepEqual(await bar(), {
      shown: true, text: "The update couldn\u2019t be installed. It will be offered again later.", buttons: [false, true],
    });
    assert.equal(await page.getAttribute("#updateLater", "aria-label"), "Remind me later");
    await page.click("#updateLater");
    assert.equal((await bar()).shown, false);
    await page.evaluate(() => window.korvelUpdateAvailable({ version: "1.4.1", notes: null }));
    assert.deepEqual(await bar(), { shown: true, text: "Version 1.4.1 of Korvel is ready.", buttons: [true, true] });

    // The ✕ stops a download under way: the shell is told, and the bar goes.
    await page.click("#updateInstall");
    await page.click("#appConfirmButton");
    await shell.waitForCalls("install_update", 2);
    await page.click("#updateLater");
    await shell.waitForCalls("cancel_update");
    await waitFor(page, () => !document.getElementById("updateBar").checkVisibility());
    assert.equal(await page.getAttribute("#updateLater", "aria-label"), "Remind me later");
    await page.evaluate(() => window.korvelUpdateAvailable({ version: "1.4.1", notes: null }));
    assert.deepEqual(await bar(), { shown: true, text: "Version 1.4.1 of Korvel is ready.", buttons: [true, true] });
  });

  test("without the shell's settings the page sets up only the window buttons and the labels", TIMEOUT, async () => {
    // The shell refuses; an answer that is not a settings object is taken the same way.
    const { page, shell } = await desktopPerson({ answers: { get_settings: refuse("no settings") } });
    await page.goto(`${suite.server.origin}/`);
    await shell.waitForCalls("get_settings");
    await page.waitForFunction(() => document.getElementById("inviteLink").textContent.includes("/#"));
    await page.keyboard.press("Control+,");
    await page.evaluate(() => window.korvelWindowFocused(false));
    assert.deepEqual(await page.evaluate((names) => ({
      controls: !document.getElementById("windowControls").hidden,
      launch: document.querySelector('[data-app-setting="launchAtStartup"]').closest("label").textContent,
      toggles: names.map((setting) => document.querySelector(`[data-app-setting="${setting}"]`).checked),
      dialogs: ["welcomeDialog", "settingsDialog"].map((id) => document.getElementById(id).open),
      shield: !document.getElementById("privacyShield").hidden,
      callbacks: [typeof window.korvelRequestQuit, typeof window.korvelOpenSettings, typeof window.korvelUpdateAvailable],
    }), APP_SETTINGS), {
      controls: true,
      launch: "Start when you log in (waits quietly in the tray)",
      toggles: [false, false, false, false],
      dialogs: [false, false],
      shield: false,
      callbacks: ["undefined", "undefined", "undefined"],
    });
    assert.deepEqual(shell.calls.map((call) => call.command), ["get_settings"]);
  });

  test("screenshots of the welcome, the update bar, the App settings and the privacy shield in both themes", TIMEOUT, async () => {
    for (const colorScheme of ["light", "dark"]) {
      const { page } = await desktopPerson({
        colorScheme, viewport: { width: 1000, height: 720 },
        settings: { welcomed: false, privacyBlur: true },
        answers: { get_update: () => ({ version: "1.4.0", notes: null }) },
      });
      await createInvite(page, suite.server.origin);
      await desktopReady(page);
      await page.waitForSelector("#updateBar", { state: "visible" });
      await screenshot(page, `desktop-welcome-${colorScheme}`);
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => !document.getElementById("welcomeDialog").open);
      await screenshot(page, `desktop-update-bar-${colorScheme}`);
      await page.keyboard.press("Control+,");
      await screenshot(page, `desktop-settings-${colorScheme}`);
      await page.keyboard.press("Escape");
      await page.evaluate(() => window.korvelWindowFocused(false));
      await page.waitForSelector("#privacyShield", { state: "visible" });
      await screenshot(page, `desktop-shield-${colorScheme}`);
    }
  });
});
