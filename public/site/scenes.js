// The four pictures of the about page's walk-through: a small chat card for each step (invite,
// join, compare the code, talk), built from the chat page's own elements and style classes, so
// the picture is what a visitor will really see. Each picture has a few frames; showing a frame
// puts the whole picture in that state, so frames can be shown in any order, and the still
// sequence simply shows each picture's telling frame.

import { el, icon } from "../modules/dom.js";
import { drawQr } from "../modules/ui/qr.js";
import { namedIcon } from "../modules/ui/icons.js";

// A made-up room and secret: the picture's link must look like a real one but open nothing.
const EXAMPLE_FRAGMENT = "#4f9c2e71-0b3d-4a86-9e15-c7d2a0f86b43.Ux3kPq9ZfL2mWc7RtB0yHg";
const EXAMPLE_CODE = "482 193";
const EXAMPLE_TIME = "18:02";

// The chat's two delivery ticks (the message list draws them the same way).
const TICKS_VIEW_BOX = "0 0 16 11";
const TICK_PATHS = ["M1 5.6L4.1 8.7L10.3 2.2", "M6.9 7.1L8.5 8.7L14.7 2.2"];

const CHIP = Object.freeze({
  starting: ["Starting…", "neutral"],
  waiting: ["Waiting for them to join", "neutral"],
  invitation: ["Invitation", "neutral"],
  joining: ["Joining…", "neutral"],
  connecting: ["Connecting…", "neutral"],
  notVerified: ["Not verified", "warning"],
  youConfirmed: ["Waiting for them to confirm", "warning"],
  verified: ["Verified", "success"],
});

/**
 * @typedef {object} Scene
 * @property {HTMLElement} element the picture
 * @property {number[]} durations how long each frame stays, in milliseconds, in order
 * @property {number} still the frame that tells the step best on its own
 * @property {(frame: number) => void} show puts the picture in the given frame
 */

/**
 * Builds the four pictures.
 * @param {string} origin the origin the example invite link shows
 * @returns {Record<"invite"|"join"|"verify"|"talk", Scene>}
 */
function buildScenes(origin) {
  return { invite: inviteScene(origin), join: joinScene(), verify: verifyScene(), talk: talkScene() };
}

// ---------------------------------------------------------------------------------------------
// The card every picture is drawn in

function chatCard(body, footer = null) {
  const text = el("span", { className: "status-text" });
  const chip = el("span", { className: "status-chip" }, [el("span", { className: "status-dot" }), text]);
  const header = el("div", { className: "header" }, [
    el("div", { className: "title-group" }, [
      el("span", { className: "brand-mark" }, [namedIcon("lock")]),
      el("span", { className: "title" }, ["Korvel"]),
    ]),
    chip,
  ]);
  const card = el("div", { className: "walk-card" }, [header, el("div", { className: "walk-body" }, [body]), footer]);
  return {
    card,
    setStatus(name) {
      const [label, tone] = CHIP[name];
      text.textContent = label;
      chip.dataset.tone = tone;
    },
  };
}

function panel(title, text, ...rest) {
  return el("div", { className: "overlay-panel" }, [
    el("p", { className: "overlay-title" }, [title]),
    el("p", { className: "overlay-text" }, [text]),
    ...rest,
  ]);
}

/** Marks a button of the picture as being pressed, for one frame. */
function press(button, pressed) {
  button.classList.toggle("walk-pressed", pressed);
}

// ---------------------------------------------------------------------------------------------
// 1. Invite: the link appears, with its QR code, and is copied

function inviteScene(origin) {
  const link = `${origin}/${EXAMPLE_FRAGMENT}`;
  const qr = el("canvas", { className: "qr-code", width: 240, height: 240 });
  drawQr(qr, link);
  const box = el("div", { className: "invite-link" });
  const { card, setStatus } = chatCard(panel("Invite someone",
    "Scan the code, or click the link to copy it and send it to the person you want to talk to.", qr, box));
  const reset = () => {
    setStatus("starting");
    qr.hidden = true;
    box.classList.remove("copied");
    box.textContent = "Creating a link…";
  };
  const frames = [
    () => {},
    () => {
      setStatus("waiting");
      qr.hidden = false;
      box.textContent = link;
    },
    () => {
      box.classList.add("copied");
      box.textContent = "Copied to clipboard!";
    },
    () => {
      box.classList.remove("copied");
      box.textContent = link;
    },
  ];
  return scene(card, reset, frames, [900, 1800, 1500, 1300], 1);
}

// ---------------------------------------------------------------------------------------------
// 2. Join: the invitation with its IP notice, Join chat, and the connection being made

function joinScene() {
  const join = el("span", { className: "primary-button large-button" }, ["Join chat"]);
  const { card, setStatus } = chatCard(panel("You’re invited to a private chat",
    "Messages and files go straight to the other person, encrypted end to end. Nothing is stored, and the chat ends when either of you leaves.",
    el("p", { className: "notice" }, ["The other person will be able to see your IP address."]),
    join));
  const reset = () => {
    setStatus("invitation");
    press(join, false);
  };
  const frames = [
    () => {},
    () => press(join, true),
    () => {
      press(join, false);
      setStatus("joining");
    },
    () => setStatus("connecting"),
  ];
  return scene(card, reset, frames, [1800, 700, 1100, 1400], 0);
}

// ---------------------------------------------------------------------------------------------
// 3. Compare the code: both confirm, and the chat is verified

function verifyScene() {
  const status = el("p", { className: "verify-status" });
  const match = el("span", { className: "primary-button" });
  const dialog = el("div", { className: "walk-dialog" }, [
    el("p", { className: "dialog-title" }, ["Check the code"]),
    el("p", { className: "dialog-text" }, [
      "Compare this code with the other person over a call or in person. If you both see the same code, nobody is listening in.",
    ]),
    el("p", { className: "verify-code" }, [EXAMPLE_CODE]),
    status,
    el("div", { className: "dialog-buttons" }, [match, el("span", { className: "danger-button" }, ["They don’t match"])]),
  ]);
  const { card, setStatus } = chatCard(dialog);
  const reset = () => {
    setStatus("notVerified");
    press(match, false);
    match.textContent = "Codes match";
    match.classList.remove("walk-disabled");
    status.textContent = "";
  };
  const frames = [
    () => {},
    () => press(match, true),
    () => {
      press(match, false);
      setStatus("youConfirmed");
      match.textContent = "You confirmed";
      match.classList.add("walk-disabled");
      status.textContent = "Waiting for the other person to confirm.";
    },
    () => {
      setStatus("verified");
      status.textContent = "You both confirmed the codes match. Verified.";
    },
  ];
  return scene(card, reset, frames, [1800, 700, 1800, 2200], 3);
}

// ---------------------------------------------------------------------------------------------
// 4. Talk: a message goes out, is seen, and the answer comes back

function talkScene() {
  const mine = messageRow("me", "Hi! Did the link work?");
  const theirs = messageRow("peer", "It did, and the codes matched. Just us 🙂");
  const more = messageRow("peer", "Sending you the photos now");
  const typing = el("div", { className: "typing-indicator" }, [
    el("span", { className: "cipher-pair" }, ["3f"]), el("span", { className: "cipher-dot" }, ["·"]),
    el("span", { className: "cipher-pair" }, ["a9"]), el("span", { className: "cipher-dot" }, ["·"]),
    el("span", { className: "cipher-pair" }, ["7c"]),
  ]);
  const list = el("div", { className: "messages" }, [
    el("div", { className: "system-message" }, [
      "Connected and encrypted end to end. ",
      el("span", { className: "link-button" }, ["Compare the code"]),
      " with the other person to make sure nobody is in the middle.",
    ]),
    mine.row, theirs.row, more.row, typing,
  ]);
  const input = el("span", { className: "message-input" });
  const composer = el("div", { className: "footer" }, [
    el("div", { className: "composer" }, [input, el("span", { className: "primary-button" }, ["Send"])]),
  ]);
  const { card, setStatus } = chatCard(list, composer);
  const reset = () => {
    setStatus("verified");
    input.textContent = "Type a message…";
    input.classList.add("walk-placeholder");
    for (const { row } of [mine, theirs, more]) row.hidden = true;
    theirs.row.classList.remove("followed");
    more.row.classList.remove("continues");
    typing.hidden = true;
  };
  const frames = [
    () => {},
    () => {
      input.textContent = "Hi! Did the link work?";
      input.classList.remove("walk-placeholder");
    },
    () => {
      input.textContent = "Type a message…";
      input.classList.add("walk-placeholder");
      mine.row.hidden = false;
      mine.setTick("sent");
    },
    () => {
      mine.setTick("seen");
      typing.hidden = false;
    },
    () => {
      typing.hidden = true;
      theirs.row.hidden = false;
    },
    () => {
      more.row.hidden = false;
      theirs.row.classList.add("followed");
      more.row.classList.add("continues");
    },
  ];
  return scene(card, reset, frames, [900, 1300, 1200, 1600, 1400, 2400], 5);
}

function messageRow(from, text) {
  const tick = from === "me" ? el("span", { className: "ticks" }, [icon(TICKS_VIEW_BOX, ...TICK_PATHS)]) : null;
  const meta = el("div", { className: "msg-meta" }, [el("span", {}, [EXAMPLE_TIME]), tick]);
  const row = el("div", { className: `msg-row ${from}` }, [
    el("div", { className: "msg-line" }, [el("div", { className: "bubble" }, [el("div", { className: "msg-text" }, [text])])]),
    meta,
  ]);
  return {
    row,
    setTick(state) {
      tick.dataset.state = state;
    },
  };
}

// ---------------------------------------------------------------------------------------------

/**
 * @param {HTMLElement} element
 * @param {() => void} reset puts the picture in its first state
 * @param {Array<() => void>} frames each changes the picture from the frame before it
 * @param {number[]} durations
 * @param {number} still
 * @returns {Scene}
 */
function scene(element, reset, frames, durations, still) {
  reset();
  return {
    element,
    durations,
    still,
    show(frame) {
      reset();
      for (const change of frames.slice(0, frame + 1)) change();
    },
  };
}

export { buildScenes };
