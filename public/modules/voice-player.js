// Voice messages: a play button, a seek bar and a time, in the bubble's own colours, and only one
// message playing at a time. The length is read from the recording itself where it can be,
// because players often report none (or an infinite one) until they have played to the end.

import { audioLength } from "./audio-length.js";
import { el, icon } from "./dom.js";

/** Shown instead of a time while no length is known. */
const NO_LENGTH = "\u2013:\u2013\u2013";
/** The longest the search for a length may take. */
const PROBE_MS = 8000;
/** Recordings up to this size are read for their length; five minutes of voice is about 2 MB. */
const MAX_READ = 8 * 1024 * 1024;
/** Fresh loads of a voice message whose media failed, before it is left as it is. */
const MAX_RELOADS = 3;
/** Far beyond any real end: seeking there makes some players work out the length. */
const FAR_END = Number.MAX_SAFE_INTEGER;

const ICON_BOX = "0 0 24 24";
const PLAY_PATH = "M8 5.14v13.72a1 1 0 0 0 1.52.85l10.78-6.86a1 1 0 0 0 0-1.7L9.52 4.29A1 1 0 0 0 8 5.14z";
const PAUSE_PATH = "M7 5h3.5v14H7zm6.5 0H17v14h-3.5z";

/** @type {HTMLAudioElement|null} the one voice message playing now */
let playing = null;

/**
 * Minutes and two-digit seconds of a length or position, e.g. 83 s gives "1:23". There is no
 * hour field, so an hour and a bit reads "62:05". Anything that isn't a length — not a number,
 * infinite or negative — reads "0:00" rather than garbage.
 * @param {number} seconds
 * @returns {string}
 */
function formatDuration(seconds) {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const minutes = Math.floor(whole / 60);
  const rest = whole % 60;
  return `${minutes}:${String(rest).padStart(2, "0")}`;
}

const knownDuration = (value) => Number.isFinite(value) && value > 0;

/**
 * What a player shows, from its facts: the played fraction, whether seeking works, the time text.
 * @param {{fileLength: number, duration: number, position: number, paused: boolean, seekable: boolean}} facts
 * @returns {{fraction: number, canSeek: boolean, time: string}}
 */
function playerView({ fileLength, duration, position, paused, seekable }) {
  const length = fileLength > 0 ? fileLength : knownDuration(duration) ? duration : 0;
  const fraction = length > 0 ? Math.min(1, position / length) : 0;
  const canSeek = knownDuration(duration) && seekable;
  const idle = paused && position === 0;
  let time;
  if (idle) time = length > 0 ? formatDuration(length) : NO_LENGTH;
  else time = formatDuration(position);
  return { fraction, canSeek, time };
}

/**
 * A player for one voice message.
 * @param {string} url the recording's object URL
 * @param {Blob} [file] the recording's data, read for its length when small enough
 * @param {{setTimeout?: Function, clearTimeout?: Function, requestAnimationFrame?: Function}} [timers]
 * @returns {HTMLElement}
 */
function voicePlayer(url, file, timers = globalThis) {
  const audio = el("audio", { preload: "auto", src: url, hidden: true });
  const button = el("button", { type: "button", className: "voice-play", ariaLabel: "Play" }, [icon(ICON_BOX, PLAY_PATH)]);
  const seek = el("input", { type: "range", className: "voice-seek", min: "0", max: "1", step: "any", value: "0", disabled: true, ariaLabel: "Position" });
  const time = el("span", { className: "voice-time" }, [NO_LENGTH]);
  const player = el("div", { className: "voice-player" }, [audio, button, seek, time]);
  let fileLength = 0;
  let probing = false;
  let probeTimer = null;
  /** A probe broke the media once (some demuxers fail a seek far past the end): never again. */
  let probeFailed = false;
  /** Fresh loads after a failure since the media last played. */
  let reloads = 0;
  /** Completes once the recording's own bytes have been read for their length, or could not be. */
  let lengthRead = Promise.resolve();

  function redraw() {
    const view = playerView({
      fileLength,
      duration: audio.duration,
      position: audio.currentTime,
      paused: audio.paused,
      seekable: audio.seekable.length > 0,
    });
    seek.value = String(view.fraction);
    seek.style.setProperty("--progress", String(view.fraction));
    seek.disabled = !view.canSeek;
    time.textContent = view.time;
  }

  function endProbe() {
    if (!probing) return;
    probing = false;
    timers.clearTimeout(probeTimer);
    probeTimer = null;
    if (audio.currentTime !== 0) audio.currentTime = 0;
    redraw();
  }

  function setIcon(path, label) {
    button.replaceChildren(icon(ICON_BOX, path));
    button.ariaLabel = label;
  }

  function showPaused() {
    if (playing === audio) playing = null;
    player.classList.remove("playing");
    setIcon(PLAY_PATH, "Play");
    redraw();
  }

  function followWhilePlaying() {
    if (audio.paused) return;
    redraw();
    timers.requestAnimationFrame(followWhilePlaying);
  }

  button.addEventListener("click", () => {
    endProbe();
    if (audio.paused) audio.play()?.catch(() => {});
    else audio.pause();
  });
  seek.addEventListener("input", () => {
    const length = fileLength > 0 ? fileLength : knownDuration(audio.duration) ? audio.duration : 0;
    if (length <= 0) return;
    audio.currentTime = Number(seek.value) * length;
    redraw();
  });
  audio.addEventListener("play", () => {
    if (playing && playing !== audio) playing.pause();
    playing = audio;
    player.classList.add("playing");
    setIcon(PAUSE_PATH, "Pause");
    followWhilePlaying();
  });
  audio.addEventListener("pause", showPaused);
  audio.addEventListener("ended", () => {
    audio.currentTime = 0;
    redraw();
  });
  audio.addEventListener("loadedmetadata", async () => {
    if (Number.isFinite(audio.duration)) {
      redraw();
      return;
    }
    // The probe only looks for a length; the recording's own bytes may have given it already.
    await lengthRead;
    if (fileLength > 0 || probeFailed || Number.isFinite(audio.duration) || !audio.paused) {
      redraw();
      return;
    }
    probing = true;
    audio.currentTime = FAR_END;
    if (!audio.seeking) {
      endProbe();
      return;
    }
    probeTimer = timers.setTimeout(endProbe, PROBE_MS);
  });
  audio.addEventListener("durationchange", () => {
    if (!probing) redraw();
    else if (Number.isFinite(audio.duration)) endProbe();
  });
  audio.addEventListener("seeked", () => {
    if (probing && !Number.isFinite(audio.duration)) endProbe();
  });
  audio.addEventListener("playing", () => {
    reloads = 0;
  });
  audio.addEventListener("error", () => {
    // Some demuxers fail any seek in a recording without an index — the probe's far seek, or the
    // return to the start after the end — and leave the media broken. Loading it afresh puts it
    // back at the start; a file that keeps failing is left alone after a few tries. An error
    // while the media goes on playing (a missing audio output, in some engines) breaks nothing.
    if (!audio.error || !audio.paused) return;
    if (probing) probeFailed = true;
    probing = false;
    timers.clearTimeout(probeTimer);
    probeTimer = null;
    if (reloads < MAX_RELOADS) {
      reloads += 1;
      audio.load();  // stops playing without a pause event
    }
    showPaused();
  });

  if (file && file.size <= MAX_READ) {
    lengthRead = file.arrayBuffer().then((bytes) => {
      fileLength = audioLength(bytes) ?? 0;
      redraw();
    }, () => {});
  }
  return player;
}

export { voicePlayer, formatDuration, playerView, NO_LENGTH, PROBE_MS, MAX_READ };
