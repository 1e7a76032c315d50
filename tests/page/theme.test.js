import { test, describe, afterEach } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import vm from "node:vm";

import { THEMES, LABELS, initTheme, nextTheme } from "../../public/modules/theme.js";

const BOOT_SCRIPT = await readFile(new URL("../../public/modules/theme-boot.js", import.meta.url), "utf8");
const THEME_CSS = await readFile(new URL("../../public/theme.css", import.meta.url), "utf8");

afterEach(() => {
  delete globalThis.document;
  delete globalThis.localStorage;
});

describe("theme button", () => {
  const saved = [
    ["nothing saved", {}, "system"],
    ["light saved", { theme: "light" }, "light"],
    ["dark saved", { theme: "dark" }, "dark"],
    ["system saved", { theme: "system" }, "system"],
    ["another spelling", { theme: "Dark" }, "system"],
    ["an unknown theme", { theme: "sepia" }, "system"],
  ];
  for (const [name, stored, expected] of saved) {
    test(`${name}: starts with ${expected}`, () => {
      const { button } = fakePage({ stored });
      initTheme(button);
      assert.deepEqual(shown(button), looks(expected));
    });
  }

  test("unreadable storage starts with the system theme", () => {
    const { button } = fakePage({ stored: { theme: "dark" }, readFails: true });
    initTheme(button);
    assert.deepEqual(shown(button), looks("system"));
  });

  test("each press moves system → light → dark → system, applies and stores it", () => {
    const { button, storage } = fakePage({});
    initTheme(button);
    const seen = [];
    for (let press = 0; press < 3; press += 1) {
      button.press();
      seen.push([shown(button), storage.get("theme")]);
    }
    assert.deepEqual(seen, [
      [looks("light"), "light"],
      [looks("dark"), "dark"],
      [looks("system"), "system"],
    ]);
  });

  test("each choice shows its own icon", () => {
    const { button } = fakePage({});
    initTheme(button);
    const icons = new Set();
    for (let press = 0; press < 3; press += 1) {
      const [svg] = button.children;
      assert.equal(button.children.length, 1);
      assert.equal(svg.attributes.get("aria-hidden"), "true");
      icons.add(svg.children.map((path) => path.attributes.get("d")).join(" "));
      button.press();
    }
    assert.equal(icons.size, 3);
  });

  test("a choice that cannot be stored still applies, and the cycle goes on", () => {
    const { button, storage } = fakePage({ writeFails: true });
    initTheme(button);
    button.press();
    assert.deepEqual(shown(button), looks("light"));
    button.press();
    assert.deepEqual(shown(button), looks("dark"));
    assert.equal(storage.size, 0);
  });

  test("nextTheme", () => {
    assert.deepEqual(THEMES.map(nextTheme), ["light", "dark", "system"]);
    assert.equal(nextTheme("sepia"), "system");
  });
});

describe("theme before the first paint", () => {
  const cases = [
    // [name, in the app, stored, storage fails, root classes]
    ["website, nothing saved", false, {}, false, []],
    ["website, light saved", false, { theme: "light" }, false, ["theme-light"]],
    ["website, dark saved", false, { theme: "dark" }, false, ["theme-dark"]],
    ["website, system saved", false, { theme: "system" }, false, []],
    ["website, an unknown theme", false, { theme: "theme-dark" }, false, []],
    ["app, nothing saved", true, {}, false, ["app"]],
    ["app, dark saved", true, { theme: "dark" }, false, ["app", "theme-dark"]],
    ["app, storage fails", true, { theme: "dark" }, true, ["app"]],
  ];
  for (const [name, app, stored, readFails, expected] of cases) {
    test(name, () => {
      const root = fakeElement("html");
      const storage = fakeStorage(stored, { readFails });
      const window = { localStorage: storage.api };
      if (app) window.__KORVEL_IPC__ = { invoke: async () => null };
      vm.runInNewContext(BOOT_SCRIPT, { window, document: { documentElement: root } });
      assert.deepEqual([...root.classList], expected);
    });
  }
});

describe("colours", () => {
  const COLOURS = {
    "--bg": ["#f8fafc", "#09090b"],
    "--panel": ["#ffffff", "#18181b"],
    "--border": ["#e2e8f0", "#27272a"],
    "--primary": ["#18181b", "#fafafa"],
    "--primary-hover": ["#27272a", "#e4e4e7"],
    "--on-primary": ["#ffffff", "#09090b"],
    "--text": ["#09090b", "#f4f4f5"],
    "--muted": ["#71717a", "#a1a1aa"],
    "--bubble-me": ["#27272a", "#3f3f46"],
    "--bubble-me-text": ["#ffffff", "#fafafa"],
    "--bubble-peer": ["#f4f4f5", "#27272a"],
    "--overlay": ["rgba(9, 9, 11, 0.45)", "rgba(0, 0, 0, 0.6)"],
    "--success": ["#047857", "#34d399"],
    "--success-bg": ["#ecfdf5", "rgba(16, 185, 129, 0.14)"],
    "--warning": ["#b45309", "#fbbf24"],
    "--warning-bg": ["#fffbeb", "rgba(245, 158, 11, 0.14)"],
    "--danger": ["#dc2626", "#f87171"],
    "--danger-bg": ["#fef2f2", "rgba(239, 68, 68, 0.14)"],
    "--focus": ["#2563eb", "#60a5fa"],
  };
  const column = (index, scheme) => ({
    "color-scheme": scheme,
    ...Object.fromEntries(Object.entries(COLOURS).map(([name, values]) => [name, values[index]])),
  });
  const cases = [
    ["light, the default", ":root", column(0, "light")],
    ["dark, chosen", ":root.theme-dark", column(1, "dark")],
    ["dark, from the system unless light is chosen", ":root:not(.theme-light)", column(1, "dark")],
  ];
  for (const [name, selector, expected] of cases) {
    test(name, () => assert.deepEqual(declarations(THEME_CSS, selector), expected));
  }

  test("the system's dark preference is what switches the last block", () => {
    assert.match(THEME_CSS, /@media \(prefers-color-scheme: dark\) \{\s*:root:not\(\.theme-light\) \{/);
  });
});

/** The declarations of the one rule with exactly this selector. */
function declarations(css, selector) {
  const uncommented = css.replace(/\/\*[\s\S]*?\*\//g, "");
  const rules = [...uncommented.matchAll(/([^{};]+?)\s*\{([^{}]*)\}/g)].filter(([, found]) => found.trim() === selector);
  assert.equal(rules.length, 1, selector);
  return Object.fromEntries([...rules[0][2].matchAll(/([\w-]+)\s*:\s*([^;]+);/g)].map(([, name, value]) => [name, value.trim()]));
}

// ---------------------------------------------------------------------------------------------
// The page around the module

function looks(choice) {
  return {
    dataTheme: choice,
    label: LABELS[choice],
    title: LABELS[choice],
    rootClasses: { light: ["theme-light"], dark: ["theme-dark"], system: [] }[choice],
  };
}

function shown(button) {
  return {
    dataTheme: button.attributes.get("data-theme"),
    label: button.attributes.get("aria-label"),
    title: button.attributes.get("title"),
    rootClasses: [...globalThis.document.documentElement.classList].filter((name) => name.startsWith("theme-")),
  };
}

function fakePage({ stored = {}, readFails = false, writeFails = false }) {
  const storage = fakeStorage(stored, { readFails, writeFails });
  globalThis.localStorage = storage.api;
  const root = fakeElement("html");
  root.classList.add("app");
  globalThis.document = {
    documentElement: root,
    createElementNS: (namespace, tag) => fakeElement(tag),
  };
  return { button: fakeElement("button"), storage: storage.entries };
}

function fakeStorage(stored, { readFails = false, writeFails = false }) {
  const entries = new Map(Object.entries(stored));
  const api = {
    getItem(key) {
      if (readFails) throw new Error("storage is off");
      return entries.has(key) ? entries.get(key) : null;
    },
    setItem(key, value) {
      if (writeFails) throw new Error("storage is full");
      entries.set(key, String(value));
    },
  };
  return { entries, api };
}

function fakeElement(tag) {
  const classes = new Set();
  const listeners = [];
  const element = {
    tag,
    attributes: new Map(),
    children: [],
    classList: {
      add: (name) => classes.add(name),
      toggle: (name, on) => (on ? classes.add(name) : classes.delete(name)),
      [Symbol.iterator]: () => classes[Symbol.iterator](),
    },
    setAttribute: (name, value) => element.attributes.set(name, String(value)),
    append: (...nodes) => element.children.push(...nodes),
    replaceChildren: (...nodes) => element.children.splice(0, element.children.length, ...nodes),
    addEventListener: (type, listener) => listeners.push([type, listener]),
    press: () => listeners.filter(([type]) => type === "click").forEach(([, listener]) => listener()),
  };
  return element;
}
