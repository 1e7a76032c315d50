// The chat page's fixed markup and style sheet, checked as text: every element the interface
// and the controller look up exists once, and nothing in them needs an exception from the
// content security policy (no inline script or style, no handler attributes).

import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";

const PUBLIC = fileURLToPath(new URL("../../public/", import.meta.url));
const html = readFileSync(`${PUBLIC}index.html`, "utf8");
const styles = readFileSync(`${PUBLIC}styles.css`, "utf8");
const theme = readFileSync(`${PUBLIC}theme.css`, "utf8");

const ids = [...html.matchAll(/\sid="([^"]+)"/g)].map((match) => match[1]);

// The screen's regions and dialogs, in page order within each group.
const REQUIRED_IDS = [
  "app", "statusChip", "statusText", "voiceCallButton", "videoCallButton", "endButton", "settingsButton",
  "infoButton", "themeToggle", "windowControls",
  "updateBar", "updateText", "updateInstall", "updateLater",
  "callBanner", "callBannerText", "callAccept", "callDecline",
  "messages", "typingIndicator", "typingCipher", "jumpButton", "jumpText",
  "replyBar", "replyLabel", "replySnippet", "replyCancel", "editBar", "editCancel",
  "attachments", "attachmentList", "fileDetailsNote", "originalRow", "originalToggle",
  "composer", "fileInput", "attachButton", "messageInput", "emojiButton", "micButton", "sendButton",
  "recordingBar", "recordingTime", "recordCancel", "recordSend",
  "callScreen", "remoteVideo", "localVideo", "callStatus", "sharingNote", "muteButton", "cameraButton",
  "shareButton", "hangUpButton",
  "inviteScreen", "qrCanvas", "inviteLink", "newRoomButton", "pasteInvite", "pasteInput", "pasteButton", "pasteError",
  "joinScreen", "ipNotice", "joinButton", "openInApp", "openInAppLink",
  "endedScreen", "endedTitle", "endedText", "newChatButton",
  "dropOverlay", "privacyShield",
  "messageMenu", "menuReactions", "menuReply", "menuEdit", "menuEditShortcut", "menuCopy", "menuDelete",
  "emojiPicker", "emojiTabs", "emojiGrid",
  "verifyDialog", "verifyCode", "verifyStatus", "matchButton", "mismatchButton",
  "settingsDialog", "disappearGroup", "appSettings", "backgroundLegend", "soundToggle", "toneSelect",
  "notifyToggle", "notifyNote", "readReceiptsToggle", "autoLoadMediaToggle",
  "infoDialog", "aboutLink", "downloadLink",
  "choiceDialog", "choiceTitle", "choiceText", "choiceDetail", "choiceRememberRow", "choiceRemember",
  "choiceConfirm", "choiceCancel",
  "confirmEndDialog", "confirmEndButton",
  "welcomeDialog", "welcomeNotify", "welcomeDone",
  "appConfirmDialog", "appConfirmTitle", "appConfirmText", "appConfirmButton",
  "viewer", "viewerName", "viewerSize", "viewerDownload", "viewerStage", "viewerImage", "viewerInfo",
  "viewerPrev", "viewerNext",
];

/** Every id the page's own modules look up by name. */
function idsUsedByModules() {
  const dir = `${PUBLIC}modules/`;
  const files = [
    ...readdirSync(dir).filter((name) => name.endsWith(".js")).map((name) => dir + name),
    ...readdirSync(`${dir}ui/`).filter((name) => name.endsWith(".js")).map((name) => `${dir}ui/${name}`),
  ];
  const used = new Set();
  for (const file of files) {
    const source = readFileSync(file, "utf8");
    for (const match of source.matchAll(/(?:element|getElementById)\("([A-Za-z]+)"\)/g)) used.add(match[1]);
  }
  return used;
}

describe("element ids", () => {
  test("every region, control and dialog of the screen is in the page", () => {
    const missing = REQUIRED_IDS.filter((id) => !ids.includes(id));
    assert.deepEqual(missing, []);
  });

  test("no id is used twice", () => {
    const twice = ids.filter((id, index) => ids.indexOf(id) !== index);
    assert.deepEqual(twice, []);
  });

  test("every id a module looks up exists", () => {
    const missing = [...idsUsedByModules()].filter((id) => !ids.includes(id));
    assert.deepEqual(missing, []);
  });

  test("the window buttons and app toggles carry their markers", () => {
    const actions = [...html.matchAll(/data-window-action="([^"]+)"/g)].map((match) => match[1]);
    assert.deepEqual(actions, ["minimize", "toggle-maximize", "close"]);
    const toggles = [...html.matchAll(/data-app-setting="([^"]+)"/g)].map((match) => match[1]);
    const four = ["closeToTray", "launchAtStartup", "blockScreenshots", "privacyBlur"];
    assert.deepEqual(toggles, [...four, ...four]); // Settings, then the welcome dialog
  });
});

describe("content security policy", () => {
  test("scripts are files: the theme first as a plain script, then the page as a module", () => {
    const scripts = [...html.matchAll(/<script([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.deepEqual(
      scripts.map(([, attributes]) => attributes.trim()),
      ['src="modules/theme-boot.js"', 'type="module" src="modules/start.js"'],
    );
    assert.ok(scripts.every(([, , body]) => body.trim() === ""), "no inline script");
    assert.ok(html.indexOf("theme-boot.js") < html.indexOf('rel="stylesheet"'), "theme decided before styles load");
  });

  test("no inline style, handler attribute or script address", () => {
    assert.doesNotMatch(html, /\sstyle=/);
    assert.doesNotMatch(html, /<style/);
    assert.doesNotMatch(html, /\son[a-z]+=/i);
    assert.doesNotMatch(html, /javascript:/i);
  });

  test("no request sends a referrer", () => {
    assert.match(html, /<meta name="referrer" content="no-referrer">/);
    for (const [link] of html.matchAll(/<a [^>]*target="_blank"[^>]*>/g)) {
      assert.match(link, /rel="noopener noreferrer"/, link);
    }
  });
});

describe("style sheet", () => {
  test("every colour variable it uses is defined", () => {
    const defined = new Set([...`${theme}\n${styles}`.matchAll(/(--[a-z-]+)\s*:/g)].map((match) => match[1]));
    const used = new Set([...styles.matchAll(/var\((--[a-z-]+)/g)].map((match) => match[1]));
    assert.deepEqual([...used].filter((name) => !defined.has(name)), []);
  });

  test("reduced motion switches off every animation and transition", () => {
    const block = styles.slice(styles.indexOf("@media (prefers-reduced-motion: reduce)"));
    assert.match(block, /animation: none !important/);
    assert.match(block, /transition: none !important/);
  });

  test("hidden always hides, whatever display a rule gives", () => {
    assert.match(styles, /\[hidden\]\s*\{\s*display: none !important;/);
  });
});
