// The site pages' fixed markup and style sheets, checked as text: nothing needs an exception from
// the content security policy, the theme is decided before any style sheet loads, every id a
// page's modules look up is in that page once, and every colour the site's sheets use exists.

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";

const PUBLIC = fileURLToPath(new URL("../../public/", import.meta.url));
const read = (name) => readFileSync(`${PUBLIC}${name}`, "utf8");

// Page → its entry module; the page's own modules are the entry and site.js.
const PAGES = { "about.html": "site/about.js", "download.html": "site/download.js" };

const siteSheets = readdirSync(`${PUBLIC}site/`).filter((name) => name.endsWith(".css")).map((name) => read(`site/${name}`));

for (const [page, entry] of Object.entries(PAGES)) {
  describe(page, () => {
    const html = read(page);
    const ids = [...html.matchAll(/\sid="([^"]+)"/g)].map((match) => match[1]);

    test("scripts are files: the theme first as a plain script, then the page's entry as a module", () => {
      const scripts = [...html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)];
      assert.deepEqual(scripts.map(([, attributes]) => attributes.trim()),
        ['src="modules/theme-boot.js"', `type="module" src="${entry}"`]);
      assert.ok(scripts.every(([, , body]) => body.trim() === ""), "no inline script");
      assert.ok(html.indexOf("theme-boot.js") < html.indexOf('rel="stylesheet"'), "theme decided before styles load");
    });

    test("no inline style, handler attribute, script address or outside resource", () => {
      assert.doesNotMatch(html, /\sstyle=|<style|\son[a-z]+=|javascript:/i);
      assert.doesNotMatch(html, /\s(?:src|href)="(?:https?:)?\/\//);
      assert.match(html, /<meta name="referrer" content="no-referrer">/);
    });

    test("one page in one language, with one main heading", () => {
      assert.match(html, /^<!DOCTYPE html>\n<html lang="en"/);
      assert.equal([...html.matchAll(/<h1[\s>]/g)].length, 1);
      assert.equal([...html.matchAll(/<main[\s>]/g)].length, 1);
    });

    test("no id is used twice, and every id its modules look up is here", () => {
      assert.deepEqual(ids.filter((id, index) => ids.indexOf(id) !== index), []);
      const used = new Set();
      for (const module of [entry, "site/site.js"]) {
        for (const match of read(module).matchAll(/(?:byId|getElementById)\("([A-Za-z]+)"\)/g)) used.add(match[1]);
      }
      assert.ok(used.size > 0);
      assert.deepEqual([...used].filter((id) => !ids.includes(id)), []);
    });
  });
}

describe("site style sheets", () => {
  test("every variable they use is defined by the theme, the chat's sheet or their own", () => {
    const all = [read("theme.css"), read("styles.css"), ...siteSheets].join("\n");
    const defined = new Set([...all.matchAll(/(--[a-z-]+)\s*:/g)].map((match) => match[1]));
    const used = new Set(siteSheets.flatMap((sheet) => [...sheet.matchAll(/var\((--[a-z-]+)/g)].map((match) => match[1])));
    assert.deepEqual([...used].filter((name) => !defined.has(name)), []);
  });

  test("no colour is written out: both themes come from the variables", () => {
    for (const sheet of siteSheets) assert.doesNotMatch(sheet, /#[0-9a-f]{3,8}\b|rgba?\(/i);
  });
});
