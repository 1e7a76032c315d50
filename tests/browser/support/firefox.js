// Debian's Firefox ESR for the tests that pair it with Chromium, driven over WebDriver BiDi.
// The preferences let two pages on one machine connect over loopback (host candidates neither
// hidden behind mDNS names nor dropped for being loopback) and give fake media without a prompt;
// they belong to the test launcher, never to the page.

import puppeteer from "puppeteer-core";

export const FIREFOX = process.env.KORVEL_FIREFOX ?? "/usr/bin/firefox-esr";

const PREFERENCES = Object.freeze({
  "media.peerconnection.ice.loopback": true,
  "media.peerconnection.ice.obfuscate_host_addresses": false,
  "media.navigator.streams.fake": true,
  "media.navigator.permission.disabled": true,
  "media.autoplay.default": 0,
  "browser.shell.checkDefaultBrowser": false,
  "datareporting.policy.dataSubmissionEnabled": false,
  "toolkit.telemetry.enabled": false,
  "app.update.enabled": false,
  "network.captive-portal-service.enabled": false,
  "browser.safebrowsing.malware.enabled": false,
  "browser.safebrowsing.phishing.enabled": false,
});

/** @returns {Promise<import("puppeteer-core").Browser>} */
export function launchFirefox() {
  return puppeteer.launch({
    browser: "firefox",
    executablePath: FIREFOX,
    headless: true,
    protocol: "webDriverBiDi",
    extraPrefsFirefox: PREFERENCES,
  });
}

/**
 * One person in Firefox: a fresh page that reports policy violations and page errors like the
 * Chromium people of the harness do.
 */
export async function newFirefoxPerson(browser) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.text().startsWith("CSP violation:")) problems.push(message.text());
  });
  await page.evaluateOnNewDocument(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      console.log(`CSP violation: ${event.violatedDirective} ${event.blockedURI} ${event.sourceFile}:${event.lineNumber}`);
    });
  });
  return {
    context,
    page,
    problems,
    assertClean() {
      if (problems.length > 0) throw new Error(problems.join("\n"));
    },
    close: () => context.close(),
  };
}
