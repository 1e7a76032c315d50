// The desktop program's settings as the page keeps them, and the update offer's text: what a
// browser test cannot arrange on cue — saves whose answers arrive in an order the test picks,
// and offers from the shell that name no usable version.

import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { AppSettings } from "../../public/modules/desktop/app-settings.js";
import { updateOfferText } from "../../public/modules/desktop/wording.js";

const SAVED = Object.freeze({ closeToTray: true, blockScreenshots: true, privacyBlur: false, launchAtStartup: false, welcomed: false, trayNoticeShown: true });

/**
 * A shell whose answers the test gives by hand: every command waits in `pending` until the test
 * resolves or rejects it.
 */
function manualShell(settings = SAVED) {
  const pending = [];
  const invoke = (command, args) => {
    if (command === "get_settings") return Promise.resolve(settings);
    return new Promise((resolve, reject) => pending.push({ command, args, resolve, reject }));
  };
  return { invoke, pending };
}

/** Lets every promise callback that can run now run. */
const settle = () => new Promise((resolve) => setImmediate(resolve));

describe("app settings", () => {
  test("start empty: every setting reads off until the shell has answered", async () => {
    const settings = new AppSettings(manualShell().invoke);
    assert.equal(settings.isOn("closeToTray"), false);
    await settings.load();
    assert.equal(settings.isOn("closeToTray"), true);
    assert.equal(settings.isOn("privacyBlur"), false);
  });

  test("a load fails when the shell fails or answers with anything but an object", async () => {
    for (const answer of [Promise.reject(new Error("gone")), Promise.resolve(null), Promise.resolve([true]), Promise.resolve("{}")]) {
      const settings = new AppSettings(() => answer);
      await assert.rejects(settings.load());
      assert.equal(settings.isOn("closeToTray"), false);
    }
  });

  test("a second change waits for the first save, and carries what the shell confirmed", async () => {
    const { invoke, pending } = manualShell();
    const settings = new AppSettings(invoke);
    await settings.load();
    const first = settings.save({ privacyBlur: true });
    const second = settings.save({ closeToTray: false });
    await settle();
    assert.equal(pending.length, 1, "only one save is out at a time");
    assert.deepEqual(pending[0].args, { settings: { ...SAVED, privacyBlur: true } });
    // The shell keeps its own tray notice, whatever the page sent.
    pending[0].resolve({ ...SAVED, privacyBlur: true, trayNoticeShown: false });
    await first;
    await settle();
    assert.equal(pending.length, 2);
    assert.deepEqual(pending[1].args, { settings: { ...SAVED, privacyBlur: true, trayNoticeShown: false, closeToTray: false } });
    pending[1].resolve(pending[1].args.settings);
    await second;
    assert.deepEqual(["privacyBlur", "closeToTray", "trayNoticeShown"].map((name) => settings.isOn(name)), [true, false, false]);
  });

  test("a refused save, or an answer that is not an object, changes nothing and lets the next save go", async () => {
    for (const answer of [(item) => item.reject(new Error("disk full")), (item) => item.resolve(null), (item) => item.resolve(undefined)]) {
      const { invoke, pending } = manualShell();
      const settings = new AppSettings(invoke);
      await settings.load();
      const refused = settings.save({ closeToTray: false });
      const next = settings.save({ welcomed: true });
      await settle();
      answer(pending[0]);
      await refused;
      assert.equal(settings.isOn("closeToTray"), true);
      await settle();
      assert.deepEqual(pending[1].args, { settings: { ...SAVED, welcomed: true } });
      pending[1].resolve(pending[1].args.settings);
      await next;
      assert.deepEqual([settings.isOn("closeToTray"), settings.isOn("welcomed")], [true, true]);
    }
  });

  test("only a setting that is exactly true counts as on", async () => {
    const settings = new AppSettings(manualShell({ closeToTray: "true", privacyBlur: 1, welcomed: true }).invoke);
    await settings.load();
    assert.deepEqual(["closeToTray", "privacyBlur", "welcomed"].map((name) => settings.isOn(name)), [false, false, true]);
  });
});

describe("texts", () => {
  test("the update offer names the version, and an offer without one is not shown", () => {
    const cases = [
      [{ version: "1.4.0", notes: null }, "Version 1.4.0 of Korvel is ready."],
      [{ version: "2.0.0-beta.1", notes: "Fixes" }, "Version 2.0.0-beta.1 of Korvel is ready."],
      [{ version: "", notes: null }, null],
      [{ version: "   " }, null],
      [{ version: 5 }, null],
      [{ notes: "Fixes" }, null],
      [null, null],
      ["1.4.0", null],
    ];
    for (const [update, expected] of cases) assert.equal(updateOfferText(update), expected, JSON.stringify(update));
  });
});
