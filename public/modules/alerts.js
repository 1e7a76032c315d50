// Telling the person that something arrived while they look elsewhere: a short synthesised tone,
// a notification that never says what was said, and the ring of an incoming call. Also the
// background test those decisions rest on.
//
// Platform facilities (storage, notifications, audio, the document) are looked up when used, never
// at import, so the module also loads where one of them is missing.

import { noop } from "./callbacks.js";
import { inApp } from "./platform.js";

/**
 * @typedef {{start: number, frequency: number, length: number, wave: OscillatorType}} Note
 *   start and length in seconds, frequency in Hz
 */

/** @type {Readonly<Record<string, readonly Note[]>>} */
const TONES = Object.freeze({
  chime: [note(0, 880, 0.25, "sine"), note(0.12, 1320, 0.25, "sine")],
  soft: [note(0, 523, 0.35, "sine"), note(0.18, 659, 0.4, "sine")],
  pop: [note(0, 1200, 0.08, "triangle"), note(0.07, 1600, 0.08, "triangle")],
  bell: [note(0, 988, 0.6, "sine"), note(0, 1976, 0.35, "sine")],
});

const RING_EVERY_MS = 3000;
/** Seconds between the starts of two repetitions of a tone. */
const REPEAT_GAP = 0.6;
// A note's loudness envelope: a near-silent start (an exponential ramp cannot start at 0), a
// fast rise, then a fall over the rest of the note; the oscillator stops just after.
const QUIET_GAIN = 0.0001;
const PEAK_GAIN = 0.15;
const RISE = 0.02;
const STOP_AFTER = 0.05;

const NOTIFICATION_TITLE = "Korvel";
const NOTIFICATION_TAG = "korvel";

const DEFAULTS = Object.freeze({ alertSound: "1", alertNotify: "0", alertTone: "chime" });

/** Values set during this page's life; they win over storage, which may refuse to keep them. */
const chosen = new Map();
let audio = null;
let ringTimer = null;

// ---------------------------------------------------------------------------------------------
// Preferences

/**
 * @returns {{sound: boolean, notify: boolean}} notify only counts while the permission is granted
 */
function preferences() {
  return {
    sound: current("alertSound") === "1",
    notify: current("alertNotify") === "1" && notificationPermission() === "granted",
  };
}

/** @param {boolean} enabled */
function setSound(enabled) {
  choose("alertSound", enabled ? "1" : "0");
}

/** @returns {string} the chosen tone's name; anything unknown reads as "chime" */
function tone() {
  const name = current("alertTone");
  return Object.hasOwn(TONES, name) ? name : DEFAULTS.alertTone;
}

/** @param {string} name ignored unless it names one of the tones */
function setTone(name) {
  if (typeof name === "string" && Object.hasOwn(TONES, name)) choose("alertTone", name);
}

/**
 * Turns notifications on or off. Turning them on asks for permission when the person hasn't
 * decided yet, and stays off unless it is granted.
 * @param {boolean} enabled
 * @returns {Promise<boolean>} whether notifications are now on
 */
async function setNotify(enabled) {
  const api = notificationApi();
  if (!enabled || !api) {
    choose("alertNotify", "0");
    return false;
  }
  let permission = api.permission;
  if (permission === "default") permission = await askPermission(api);
  const granted = permission === "granted";
  choose("alertNotify", granted ? "1" : "0");
  return granted;
}

/** @returns {boolean} the platform has notifications and the person refused them */
function notificationsBlocked() {
  return notificationPermission() === "denied";
}

function current(key) {
  if (chosen.has(key)) return chosen.get(key);
  let stored = null;
  try {
    stored = globalThis.localStorage.getItem(key);
  } catch {
    // Storage that can't be read gives the default.
  }
  return stored ?? DEFAULTS[key];
}

function choose(key, value) {
  chosen.set(key, value);
  try {
    globalThis.localStorage.setItem(key, value);
  } catch {
    // The choice still holds until the page closes.
  }
}

// ---------------------------------------------------------------------------------------------
// Alerts

/** Plays the chosen tone once, whatever the sound preference (the settings dialog's preview). */
function preview() {
  play(1);
}

/** For every arriving message or file: a tone and a notification, only in the background. */
function alertMessage() {
  if (!inBackground()) return;
  const { sound, notify } = preferences();
  if (sound) play(1);
  if (notify) showNotification("New message");
}

/**
 * Rings for an incoming call until `stopRinging`. A call rings in the foreground too; the
 * notification is only for a page in the background.
 */
function startRinging() {
  stopRinging();
  const { sound, notify } = preferences();
  if (notify && inBackground()) showNotification("Incoming call");
  if (!sound) return;
  play(2);
  // Sound turned off in the settings while it rings silences the next rings.
  ringTimer = setInterval(() => {
    if (preferences().sound) play(2);
  }, RING_EVERY_MS);
}

function stopRinging() {
  if (ringTimer === null) return;
  clearInterval(ringTimer);
  ringTimer = null;
}

/** Plays the chosen tone `times` times, REPEAT_GAP apart; without audio output, nothing. */
function play(times) {
  try {
    audio ??= new (globalThis.AudioContext ?? globalThis.webkitAudioContext)();
    // A context made outside a user gesture may start suspended.
    if (audio.state === "suspended") Promise.resolve(audio.resume()).catch(noop);
    const notes = TONES[tone()];
    const start = audio.currentTime;
    for (let i = 0; i < times; i += 1) {
      for (const played of notes) playNote(audio, start + i * REPEAT_GAP + played.start, played);
    }
  } catch {
    // No audio output: alerts stay silent.
  }
}

function playNote(context, at, { frequency, length, wave }) {
  const oscillator = context.createOscillator();
  oscillator.type = wave;
  oscillator.frequency.value = frequency;
  const gain = context.createGain();
  gain.gain.setValueAtTime(QUIET_GAIN, at);
  gain.gain.exponentialRampToValueAtTime(PEAK_GAIN, at + RISE);
  gain.gain.exponentialRampToValueAtTime(QUIET_GAIN, at + length);
  oscillator.connect(gain);
  gain.connect(context.destination);
  oscillator.start(at);
  oscillator.stop(at + length + STOP_AFTER);
}

/** Says that something arrived, never what; a newer one replaces the one still showing. */
function showNotification(body) {
  const NotificationApi = notificationApi();
  if (!NotificationApi) return;
  try {
    const notification = new NotificationApi(NOTIFICATION_TITLE, { body, tag: NOTIFICATION_TAG });
    notification.onclick = () => {
      globalThis.focus?.();
      notification.close();
    };
  } catch {
    // Some platforms refuse to make one (a phone browser without a service worker).
  }
}

function notificationApi() {
  return typeof globalThis.Notification === "function" ? globalThis.Notification : null;
}

/** @returns {string|null} the permission state, or null without notifications */
function notificationPermission() {
  return notificationApi()?.permission ?? null;
}

async function askPermission(api) {
  try {
    return await api.requestPermission();
  } catch {
    return api.permission;
  }
}

function note(start, frequency, length, wave) {
  return Object.freeze({ start, frequency, length, wave });
}

// ---------------------------------------------------------------------------------------------
// Background test
//
// A hidden page is in the background; inside the app, so is a window that is open but not
// focused. The app's web view doesn't notice that by itself, so the shell reports it through
// `window.korvelWindowFocused`. A page that never gets a report (the website) is in the
// foreground whenever it is visible.

let windowFocused = true;
const foregroundListeners = [];
const backgroundListeners = [];

/** @returns {boolean} */
function inBackground() {
  return Boolean(globalThis.document?.hidden) || (inApp() && !windowFocused);
}

/**
 * Calls `listener` whenever the page comes to the foreground: the app's window got the focus, or
 * the page became visible and is not in the background.
 * @param {() => void} listener
 */
function onForeground(listener) {
  foregroundListeners.push(listener);
  globalThis.document?.addEventListener("visibilitychange", () => {
    if (!inBackground()) listener();
  });
}

/**
 * Calls `listener` each time the shell reports that the window lost the focus, was minimised or
 * went to the tray.
 * @param {() => void} listener
 */
function onAppBackground(listener) {
  backgroundListeners.push(listener);
}

/** @param {boolean} focused */
function windowFocusChanged(focused) {
  windowFocused = focused === true;
  // A copy, in case a listener adds another.
  for (const listener of [...(windowFocused ? foregroundListeners : backgroundListeners)]) listener();
}

export {
  TONES,
  RING_EVERY_MS,
  preferences,
  setSound,
  tone,
  setTone,
  preview,
  setNotify,
  notificationsBlocked,
  alertMessage,
  startRinging,
  stopRinging,
  inBackground,
  onForeground,
  onAppBackground,
  windowFocusChanged,
};
