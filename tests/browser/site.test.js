// The website pages through a real korvel-server serving a copy of the signed fixture release:
// the download page lists exactly its installers, each of which checks out with the real
// minisign and the command the page shows, and says so plainly when the manifest is missing or
// damaged; the about page's walk-through plays to its end on Playwright's clock and is a still
// sequence under reduced motion; both pages and the chat's main states pass an automated
// accessibility check (axe-core) in both themes, reflow at 320 px, and are photographed for a
// person to look at. Any policy violation or page error fails the test that caused it.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, describe, test } from "node:test";

import { confirmCode, endChat, endedWith, send, waitForRows, waitForStatus } from "./support/chat.js";
import { launchFirefox, newFirefoxPerson } from "./support/firefox.js";
import { launchProfile } from "./support/harness.js";
import { browserSuite } from "./support/suite.js";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const FIXTURE = path.join(ROOT, "tests/browser/fixtures/downloads");
const ARTIFACTS = path.join(ROOT, "test-artifacts");
const AXE = readFileSync(path.join(ROOT, "node_modules/axe-core/axe.min.js"), "utf8");
const MANIFEST = JSON.parse(readFileSync(path.join(FIXTURE, "update.json"), "utf8"));
const SCENES = ["invite", "join", "verify", "talk"];
const THEMES = ["light", "dark"];

// ---------------------------------------------------------------------------------------------
// Helpers

/** Runs axe-core in the page; the serious and critical violations, one line each. */
async function accessibilityProblems(page) {
  if (!(await page.evaluate(() => "axe" in globalThis))) await page.evaluate(AXE);
  const violations = await page.evaluate(async () => {
    const results = await globalThis.axe.run(document, { resultTypes: ["violations"] });
    return results.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => `${n.target.join(" ")} ${n.failureSummary}`).join(" | ")}`);
  });
  return violations;
}

async function assertAccessible(page, what) {
  assert.deepEqual(await accessibilityProblems(page), [], what);
}

/** The same check with the system's scheme light, then dark. */
async function assertAccessibleInBothThemes(page, what) {
  for (const colorScheme of THEMES) {
    await page.emulateMedia({ colorScheme });
    // A dialog fading in has text of too little contrast until it is in: check what stays.
    await page.waitForFunction(() => document.getAnimations()
      .every((animation) => animation.playState !== "running" || animation.effect?.getTiming().iterations === Infinity));
    await assertAccessible(page, `${what}, ${colorScheme}`);
  }
}

/** The page's headings as levels, in document order. */
function headingLevels(page) {
  return page.evaluate(() => [...document.querySelectorAll("h1, h2, h3, h4, h5, h6")]
    .filter((h) => h.checkVisibility())
    .map((h) => Number(h.tagName[1])));
}

/** Whether anything makes the page wider than its window. */
function scrollsSideways(page) {
  return page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);
}

/** A person whose page clock stands still until the test moves it. */
async function personOnPausedClock(suite, options = {}) {
  const someone = await suite.person({ ...options, clock: true });
  await someone.page.clock.pauseAt(Date.now() + 1000);
  return someone;
}

/** Waits until every animation that ends has ended, so a picture is not caught half-way. */
function animationsSettled(page) {
  return page.evaluate(() => Promise.all(document.getAnimations()
    .filter((animation) => animation.effect.getTiming().iterations !== Infinity)
    .map((animation) => animation.finished)));
}

async function fullScreenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}

/** The walk-through's state, current step, the frames' visible rows, and the button's text. */
function walkState(page) {
  return page.evaluate(() => {
    const root = document.getElementById("walkthrough");
    const button = document.getElementById("walkToggle");
    return {
      mode: root.dataset.mode,
      state: root.dataset.state,
      current: root.querySelector(".walk-scene[data-current]")?.dataset.scene ?? null,
      shown: [...root.querySelectorAll(".walk-scene")].filter((s) => s.checkVisibility()).map((s) => s.dataset.scene),
      rows: [...root.querySelectorAll("[data-scene='talk'] .msg-row")].filter((r) => r.checkVisibility()).length,
      button: button.hidden ? null : button.textContent,
    };
  });
}

/** What the download page lists, package by package. */
function listedPackages(page) {
  return page.evaluate(() => [...document.querySelectorAll("#packageList .package")].map((item) => ({
    platform: item.dataset.platform,
    title: item.querySelector(".package-title").textContent,
    facts: item.querySelector(".package-facts").textContent,
    file: item.querySelector(".package-file").textContent,
    href: item.querySelector("a.primary-button").href,
    command: item.querySelector(".command")?.textContent ?? null,
  })));
}

// ---------------------------------------------------------------------------------------------

describe("website pages", () => {
  // The server serves a copy, which the tests of a missing or damaged manifest change.
  const downloads = mkdtempSync(path.join(tmpdir(), "korvel-downloads-"));
  cpSync(FIXTURE, downloads, { recursive: true });
  const manifestFile = path.join(downloads, "update.json");
  const suite = browserSuite({ args: ["--downloads-dir", downloads] });
  after(() => rmSync(downloads, { recursive: true, force: true }));

  test("the download page lists exactly the fixture's installers, each checking out with the command it shows", async () => {
    const { page } = await suite.person();
    await page.goto(`${suite.server.origin}/download`);
    await page.waitForSelector("#release[data-state='ready']");

    const key = Buffer.from(MANIFEST.public_key, "base64").toString().split("\n")[1];
    const files = Object.values(MANIFEST.platforms).map((entry) => entry.url);
    assert.deepEqual(await listedPackages(page), [
      ["linux-x86_64-deb", "Linux · 64-bit x86", "Debian package97 B"],
      ["linux-x86_64-bundle", "Linux · 64-bit x86", "Self-updating bundle for one user100 B"],
      ["windows-x86_64", "Windows · 64-bit x86", "Installer95 B"],
    ].map(([platform, title, facts], i) => ({
      platform, title, facts, file: files[i], href: `${suite.server.origin}/downloads/${files[i]}`,
      command: `minisign -Vm ${files[i]} -P ${key}`,
    })));
    assert.equal(await page.locator(".release-version").innerText(), "Korvel 0.2.0");
    assert.equal(await page.locator(".release-date").innerText(), "Released March 12, 2026");
    assert.equal(await page.locator("#releaseNotesText").innerText(), MANIFEST.notes);
    assert.equal(await page.locator("#publicKeyLine").innerText(), key);

    // Save each installer and its signature as a visitor would, then run the very line shown.
    const folder = mkdtempSync(path.join(tmpdir(), "korvel-saved-"));
    try {
      for (const item of await page.locator("#packageList .package").all()) {
        for (const link of [item.locator("a.primary-button"), item.locator("a.secondary-button")]) {
          const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
          await download.saveAs(path.join(folder, download.suggestedFilename()));
        }
        const command = await item.locator(".command").innerText();
        const output = execFileSync("bash", ["-c", command], { cwd: folder, encoding: "utf8" });
        assert.match(output, /Signature and comment signature verified/, command);
      }
      // A flipped byte in one installer fails the same check.
      const tampered = path.join(folder, files[0]);
      writeFileSync(tampered, readFileSync(tampered, "utf8").replace("Korvel", "Korvel!"));
      const line = await page.locator(".command").first().innerText();
      assert.throws(() => execFileSync("bash", ["-c", line], { cwd: folder, stdio: "pipe" }));
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("the download page says so when the manifest is missing, damaged or invalid", async () => {
    const { page } = await suite.person();
    const original = readFileSync(manifestFile, "utf8");
    const invalid = { ...MANIFEST, platforms: { ...MANIFEST.platforms, "windows-x86_64": { url: "javascript:alert(1)", signature: "" } } };
    const cases = [
      ["missing", null, "No downloads yet", ""],
      ["damaged", "{\"version\": \"0.2.0\",", "The list of downloads couldn’t be read", "The manifest is invalid: the manifest is not JSON."],
      ["invalid", JSON.stringify(invalid), "The list of downloads couldn’t be read",
        "The manifest is invalid: platforms.windows-x86_64: url is not a web address."],
    ];
    try {
      for (const [name, content, title, detail] of cases) {
        const state = name === "missing" ? "missing" : "unreadable";
        if (content === null) unlinkSync(manifestFile);
        else writeFileSync(manifestFile, content);
        await page.goto(`${suite.server.origin}/download`);
        await page.waitForSelector(`#release[data-state='${state}']`);
        assert.equal(await page.locator("#releaseStatus").innerText(), title);
        assert.equal(await page.locator("#problemDetail").isVisible() ? await page.locator("#problemDetail").innerText() : "", detail);
        assert.equal(await page.locator("#packageList .package").count(), 0);
        assert.equal(await page.locator("#checkSection").isVisible(), false);
        if (name !== "damaged") await fullScreenshot(page, `download-${name}-light-1280`);
      }
    } finally {
      writeFileSync(manifestFile, original);
    }
  });

  test("the walk-through plays its four steps to the end, pauses, and plays again", async () => {
    const { page } = await personOnPausedClock(suite);
    await page.goto(`${suite.server.origin}/about`);
    await page.waitForFunction(() => document.getElementById("walkthrough").dataset.state === "playing");
    assert.deepEqual(await walkState(page),
      { mode: "animated", state: "playing", current: "invite", shown: ["invite"], rows: 0, button: "Pause" });

    const seen = [];
    for (let elapsed = 0; elapsed < 60000; elapsed += 250) {
      const { current, state } = await walkState(page);
      if (seen.at(-1) !== current) seen.push(current);
      if (state === "ended") break;
      await page.clock.runFor(250);
    }
    assert.deepEqual(seen, SCENES);
    assert.deepEqual(await walkState(page),
      { mode: "animated", state: "ended", current: "talk", shown: ["talk"], rows: 3, button: "Play again" });
    assert.equal(await page.locator("[data-scene='talk'] .msg-row.me .ticks").getAttribute("data-state"), "seen");

    // Play again from the start; a pause holds the picture however long it lasts.
    await page.click("#walkToggle");
    assert.deepEqual(await walkState(page),
      { mode: "animated", state: "playing", current: "invite", shown: ["invite"], rows: 0, button: "Pause" });
    await page.clock.runFor(3000);
    await page.click("#walkToggle");
    const paused = await walkState(page);
    const picture = await page.locator("[data-scene='invite'] .walk-card").innerText();
    await page.clock.runFor(60000);
    assert.deepEqual(await walkState(page), { ...paused, state: "paused", button: "Play" });
    assert.equal(await page.locator("[data-scene='invite'] .walk-card").innerText(), picture);
    await page.keyboard.press("Enter"); // the button keeps the focus
    await page.clock.runFor(60000);
    assert.equal((await walkState(page)).state, "ended");
  });

  test("with reduced motion the walk-through is a still sequence, and follows the preference as it changes", async () => {
    const { page } = await personOnPausedClock(suite);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.goto(`${suite.server.origin}/about`);
    const still = { mode: "still", state: "still", current: null, shown: SCENES, rows: 3, button: null };
    assert.deepEqual(await walkState(page), still);
    // Each picture in its telling frame: the link, the invitation, the verified code, the answer.
    assert.match(await page.locator("[data-scene='invite'] .invite-link").innerText(), /\/#[0-9a-f-]{36}\./);
    assert.equal(await page.locator("[data-scene='join'] .status-text").innerText(), "Invitation");
    assert.equal(await page.locator("[data-scene='verify'] .status-text").innerText(), "Verified");
    const before = await page.locator("#walkthrough").innerText();
    await page.clock.runFor(60000);
    assert.equal(await page.locator("#walkthrough").innerText(), before);
    assert.deepEqual(await walkState(page), still);
    assert.equal(await page.evaluate(() => document.getAnimations().length), 0);

    await page.emulateMedia({ reducedMotion: "no-preference" });
    await page.waitForFunction(() => document.getElementById("walkthrough").dataset.state === "playing");
    assert.deepEqual((await walkState(page)).shown, ["invite"]);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.waitForFunction(() => document.getElementById("walkthrough").dataset.mode === "still");
    assert.deepEqual(await walkState(page), still);
  });

  test("both pages: landmarks, headings in order, every control reachable by keyboard, no sideways scrolling at 320 px", async () => {
    const { page } = await suite.person({ viewport: { width: 320, height: 640 } });
    for (const name of ["about", "download"]) {
      await page.goto(`${suite.server.origin}/${name}`);
      if (name === "download") await page.waitForSelector("#release[data-state='ready']");
      const landmarks = await page.evaluate(() => ["header", "nav", "main", "footer"]
        .map((tag) => document.querySelectorAll(`body > ${tag}, body > * > ${tag}`).length));
      assert.deepEqual(landmarks, [1, 1, 1, 1], name);
      const levels = await headingLevels(page);
      assert.equal(levels[0], 1, name);
      assert.ok(levels.every((level, i) => i === 0 || level <= levels[i - 1] + 1), `${name}: ${levels}`);
      assert.equal(await scrollsSideways(page), false, name);

      const controls = await page.evaluate(() => [...document.querySelectorAll("a[href], button, summary")]
        .filter((c) => c.checkVisibility()).length);
      const reached = new Set();
      for (let i = 0; i < controls + 3; i++) {
        await page.keyboard.press("Tab");
        reached.add(await page.evaluate(() => {
          const focused = document.activeElement;
          return focused === document.body ? null : [...document.querySelectorAll("*")].indexOf(focused);
        }));
      }
      reached.delete(null);
      assert.equal(reached.size, controls, name);
    }
    await page.goto(`${suite.server.origin}/about`);
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.waitForFunction(() => document.getElementById("walkthrough").dataset.mode === "still");
    assert.equal(await scrollsSideways(page), false, "the still sequence");
  });

  test("in Firefox ESR too: the download page lists the installers and the walk-through starts", async () => {
    const firefox = await launchFirefox();
    try {
      const { page, assertClean, close } = await newFirefoxPerson(firefox);
      await page.goto(`${suite.server.origin}/download`);
      await page.waitForSelector("#release[data-state='ready']");
      assert.deepEqual(await page.$$eval("#packageList .package", (items) => items.map((item) => item.dataset.platform)),
        Object.keys(MANIFEST.platforms));
      await page.goto(`${suite.server.origin}/about`);
      await page.waitForFunction(() => document.getElementById("walkthrough").dataset.state === "playing");
      await close();
      assertClean();
    } finally {
      await firefox.close();
    }
  });

  test("Chromium finds the chat page installable: its manifest parses whole and its icons load", async () => {
    // Chromium installs nothing from an off-the-record context, so this one has a profile on disk.
    const profile = mkdtempSync(path.join(tmpdir(), "korvel-install-"));
    const context = await launchProfile(profile);
    try {
      const page = await context.newPage();
      const violations = [];
      page.on("console", (message) => {
        if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
      });
      await page.goto(`${suite.server.origin}/`);
      const cdp = await context.newCDPSession(page);
      const manifest = await cdp.send("Page.getAppManifest");
      assert.deepEqual(manifest.errors, []);
      assert.equal(manifest.url, `${suite.server.origin}/manifest.webmanifest`);
      const parsed = JSON.parse(manifest.data);
      assert.equal(parsed.display, "standalone");
      assert.deepEqual(parsed.icons.filter((icon) => icon.purpose === "maskable").map((icon) => icon.sizes), ["192x192", "512x512"]);
      // The check fetches the icons and reports anything that keeps the page from installing.
      assert.deepEqual((await cdp.send("Page.getInstallabilityErrors")).installabilityErrors, []);
      for (const icon of ["icons/icon-512.png", "icons/maskable-192.png", "icons/favicon-32.png", "icons/apple-touch-icon.png"]) {
        const answer = await page.request.get(`${suite.server.origin}/${icon}`);
        assert.equal(answer.headers()["content-type"], "image/png", icon);
        assert.ok(answer.headers()["content-security-policy"], "the policy is on every answer");
      }
      const answer = await page.request.get(`${suite.server.origin}/manifest.webmanifest`);
      assert.equal(answer.headers()["content-type"], "application/manifest+json");
      assert.deepEqual(violations, []);
    } finally {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    }
  });

  test("inside the desktop program the pages' links lead to the server", async () => {
    const { page } = await suite.person({ desktopApp: true });
    const server = suite.server.origin.replace("127.0.0.1", "localhost");
    await page.addInitScript((origin) => {
      window.__KORVEL_SERVER__ = origin;
    }, server);
    await page.goto(`${suite.server.origin}/about`);
    const links = await page.evaluate(() => [...document.querySelectorAll("a[data-site-path]")].map((a) => a.href));
    assert.ok(links.length >= 4);
    for (const href of links) assert.ok(href.startsWith(`${server}/`), href);
  });

  test("the chat's information dialog opens both pages, whose theme follows the chat's", async () => {
    const { page, context } = await suite.person({ colorScheme: "light" });
    await page.goto(`${suite.server.origin}/`);
    await page.click("#themeToggle"); // system → light
    await page.click("#themeToggle"); // light → dark
    await page.click("#infoButton");
    for (const [link, pathname, title] of [["#aboutLink", "/about", "A private chat for two people"], ["#downloadLink", "/download", "Get the Korvel app"]]) {
      const [popup] = await Promise.all([context.waitForEvent("page"), page.click(link)]);
      await popup.waitForLoadState();
      assert.equal(new URL(popup.url()).pathname, pathname);
      assert.equal(await popup.locator("h1").innerText(), title);
      assert.equal(await popup.evaluate(() => document.documentElement.classList.contains("theme-dark")), true);
      assert.equal(await popup.getAttribute("#themeToggle", "data-theme"), "dark");
      await popup.close();
    }
  });

  test("no serious or critical accessibility issue on the pages in both themes, or on the chat in its main states", { timeout: 120000 }, async () => {
    for (const reducedMotion of ["no-preference", "reduce"]) {
      const { page } = await suite.person();
      await page.emulateMedia({ reducedMotion });
      await page.goto(`${suite.server.origin}/about`);
      await assertAccessibleInBothThemes(page, `about, ${reducedMotion}`);
    }
    const { page } = await suite.person();
    await page.goto(`${suite.server.origin}/download`);
    await page.waitForSelector("#release[data-state='ready']");
    await page.click(".signature-details summary");
    await assertAccessibleInBothThemes(page, "download");

    const { creator, link } = await suite.creatorWithLink();
    await assertAccessibleInBothThemes(creator.page, "invite");
    const joiner = await suite.person();
    await joiner.page.goto(link);
    await joiner.page.waitForSelector("#joinScreen", { state: "visible" });
    await assertAccessibleInBothThemes(joiner.page, "join");
    await joiner.page.click("#joinButton");
    await waitForStatus(creator.page, "Not verified", { timeout: 30000 });
    await assertAccessibleInBothThemes(creator.page, "chat open");
    await send(creator.page, "Hello there");
    await waitForRows(joiner.page, 1);
    await send(joiner.page, "Hi! The **codes** match: https://example.com");
    await waitForRows(creator.page, 2);
    await assertAccessibleInBothThemes(creator.page, "conversation");
    await confirmCode(creator.page);
    await assertAccessibleInBothThemes(creator.page, "verification dialog");
    await creator.page.keyboard.press("Escape");
    for (const [button, dialog] of [["#settingsButton", "settings"], ["#infoButton", "information"]]) {
      await creator.page.click(button);
      await assertAccessibleInBothThemes(creator.page, `${dialog} dialog`);
      await creator.page.keyboard.press("Escape");
    }
    await endChat(joiner.page);
    await endedWith(creator.page);
    await assertAccessibleInBothThemes(creator.page, "ended");
  });

  test("screenshots of both pages at desktop and phone size in both themes", { timeout: 90000 }, async () => {
    for (const colorScheme of THEMES) {
      for (const [width, height] of [[1280, 800], [390, 844]]) {
        const { page } = await personOnPausedClock(suite, { colorScheme, viewport: { width, height } });
        await page.goto(`${suite.server.origin}/download`);
        await page.waitForSelector("#release[data-state='ready']");
        await fullScreenshot(page, `download-${colorScheme}-${width}`);

        await page.goto(`${suite.server.origin}/about`);
        await page.locator("#walkthrough").scrollIntoViewIfNeeded();
        await page.waitForFunction(() => document.getElementById("walkthrough").dataset.state === "playing");
        await page.clock.runFor(3000); // the invite link is out
        await animationsSettled(page);
        await fullScreenshot(page, `about-${colorScheme}-${width}`);
        // The other steps mid-way: Join chat pressed, one side confirmed, the answer arrived.
        for (const [scene, after] of [["join", 4500], ["verify", 6500], ["talk", 11000]]) {
          await page.clock.runFor(after);
          assert.equal((await walkState(page)).current, scene);
          await animationsSettled(page);
          await page.locator("#walkthrough").screenshot({ path: path.join(ARTIFACTS, `about-walk-${scene}-${colorScheme}-${width}.png`) });
        }
        await page.emulateMedia({ reducedMotion: "reduce" });
        await page.waitForFunction(() => document.getElementById("walkthrough").dataset.mode === "still");
        await page.locator("#walkthrough").screenshot({ path: path.join(ARTIFACTS, `about-still-${colorScheme}-${width}.png`) });
      }
    }
  });
});
