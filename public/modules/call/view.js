// What a call shows: the incoming-call banner and the call screen, over the page's fixed
// elements. The `Call` decides; this only draws, so the call's logic can be tested without a page.

import { noop } from "../callbacks.js";

const TOGGLE_LABELS = Object.freeze({
  // id: [label when pressed, label when not]
  muteButton: ["Unmute", "Mute"],
  cameraButton: ["Turn camera on", "Turn camera off"],
  shareButton: ["Stop sharing your screen", "Share your screen"],
});

const BANNER_TEXT = Object.freeze({ video: "Incoming video call", voice: "Incoming voice call" });

/**
 * @typedef {object} CallActions what the call's buttons do
 * @property {() => void} accept
 * @property {() => void} decline
 * @property {() => void} hangUp
 * @property {() => void} toggleMute
 * @property {() => void} toggleCamera
 * @property {() => void} toggleSharing
 */

/**
 * @typedef {object} ScreenFacts what the call screen shows when it comes up
 * @property {boolean} voice a voice call: the phone symbol instead of the videos
 * @property {MediaStream|null} preview the local stream when it has a camera track, else null
 * @property {boolean} share whether the share button is offered
 * @property {boolean} muted
 * @property {boolean} cameraOff
 * @property {string} status
 */

/**
 * Shows a stream in a video element. A picture this page draws itself on a canvas (the desktop
 * program's, whose web view has no WebRTC) shows as that canvas, in the element's place and with
 * its classes: WebKit's element shows only the first frame of a canvas's captured stream. The
 * element then plays nothing, since playing the hidden stream would only cost a copy of every
 * frame.
 */
class VideoSlot {
  #element;
  /** @type {HTMLCanvasElement|null} */
  #canvas = null;
  /** @type {MediaStreamTrack[]} the tracks the element's stream had when it was given */
  #tracks = [];

  /** @param {HTMLVideoElement} element */
  constructor(element) {
    this.#element = element;
  }

  /**
   * Shows `stream`, or nothing. A stream that has gained tracks since it was given is given
   * again: WebKit's element keeps playing only the tracks the stream had when it was set.
   * @param {MediaStream|null} stream
   * @returns {boolean} whether the element plays it
   */
  show(stream) {
    const drawnOn = stream?.getVideoTracks?.()[0]?.canvas;
    const canvas = drawnOn && typeof drawnOn.getContext === "function" ? drawnOn : null;
    this.#play(canvas ? null : stream);
    if (canvas === this.#canvas) return !canvas && stream !== null;
    this.#canvas?.remove();
    this.#canvas = canvas;
    if (canvas) {
      canvas.className = this.#element.className;
      canvas.hidden = this.#element.hidden;
      this.#element.after(canvas);
    }
    if (this.#element.style) this.#element.style.display = canvas ? "none" : "";
    return !canvas && stream !== null;
  }

  /** @param {boolean} hidden */
  set hidden(hidden) {
    this.#element.hidden = hidden;
    if (this.#canvas) this.#canvas.hidden = hidden;
  }

  /** @param {MediaStream|null} stream */
  #play(stream) {
    const element = this.#element;
    const tracks = stream?.getTracks() ?? [];
    if (element.srcObject === stream && !tracks.some((track) => !this.#tracks.includes(track))) return;
    if (element.srcObject !== null) element.srcObject = null;
    if (stream !== null) element.srcObject = stream;
    this.#tracks = tracks;
  }
}

/**
 * The call's view over the page's elements.
 * @param {{getElementById: (id: string) => HTMLElement|null}} [doc]
 */
function callView(doc = document) {
  const find = (id) => {
    const found = doc.getElementById(id);
    if (!found) throw new Error(`The page has no element #${id}`);
    return found;
  };
  const banner = find("callBanner");
  const bannerText = find("callBannerText");
  const screen = find("callScreen");
  const avatar = screen.querySelector(".call-avatar");
  const remoteVideo = find("remoteVideo");
  const localVideo = find("localVideo");
  const remoteSlot = new VideoSlot(remoteVideo);
  const localSlot = new VideoSlot(localVideo);
  const status = find("callStatus");
  const sharingNote = find("sharingNote");
  const buttons = {
    accept: find("callAccept"),
    decline: find("callDecline"),
    hangUp: find("hangUpButton"),
    mute: find("muteButton"),
    camera: find("cameraButton"),
    share: find("shareButton"),
  };

  function setToggle(button, pressed) {
    const [on, off] = TOGGLE_LABELS[button.id];
    const label = pressed ? on : off;
    button.setAttribute("aria-pressed", String(pressed));
    button.setAttribute("aria-label", label);
    button.title = label;
  }

  // The phone symbol stands in for the videos in a voice call, unless the other side's screen
  // is showing. Its `hidden` attribute wins over any class rule, so it is set here.
  function showAvatar() {
    if (avatar) avatar.hidden = !screen.classList.contains("voice") || screen.classList.contains("remote-sharing");
  }

  return {
    /**
     * Connects the buttons until `signal` aborts.
     * @param {CallActions} actions
     * @param {AbortSignal} signal
     */
    connect(actions, signal) {
      const on = (button, action) => button.addEventListener("click", () => action(), { signal });
      on(buttons.accept, actions.accept);
      on(buttons.decline, actions.decline);
      on(buttons.hangUp, actions.hangUp);
      on(buttons.mute, actions.toggleMute);
      on(buttons.camera, actions.toggleCamera);
      on(buttons.share, actions.toggleSharing);
    },

    /** @param {boolean} video */
    showBanner(video) {
      bannerText.textContent = video ? BANNER_TEXT.video : BANNER_TEXT.voice;
      banner.hidden = false;
    },

    hideBanner() {
      banner.hidden = true;
    },

    /** @param {ScreenFacts} facts */
    showScreen({ voice, preview, share, muted, cameraOff, status: text }) {
      screen.classList.toggle("voice", voice);
      showAvatar();
      buttons.camera.hidden = preview === null;
      localSlot.hidden = preview === null;
      localSlot.show(preview);
      buttons.share.hidden = !share;
      setToggle(buttons.mute, muted);
      setToggle(buttons.camera, cameraOff);
      status.textContent = text;
      screen.hidden = false;
    },

    /** @param {string} text */
    setStatus(text) {
      status.textContent = text;
    },

    /** @param {boolean} visible */
    showShareButton(visible) {
      buttons.share.hidden = !visible;
    },

    /** @param {boolean} pressed */
    setMuted(pressed) {
      setToggle(buttons.mute, pressed);
    },

    /** @param {boolean} pressed */
    setCameraOff(pressed) {
      setToggle(buttons.camera, pressed);
    },

    /** This side's screen is going out: the note instead of a preview of the screen itself. */
    setSharing(on) {
      screen.classList.toggle("sharing", on);
      sharingNote.hidden = !on;
      setToggle(buttons.share, on);
    },

    /** The other side's screen is coming in: its video full size, even in a voice call. */
    setRemoteSharing(on) {
      screen.classList.toggle("remote-sharing", on);
      showAvatar();
    },

    /** Plays the other side's stream; a refusal to play (autoplay rules) is left alone. */
    playRemote(stream) {
      if (remoteSlot.show(stream)) Promise.resolve(remoteVideo.play?.()).catch(noop);
    },

    /** Back to the page's start: banner and screen hidden, no sharing shown, no sources. */
    clear() {
      this.setSharing(false);
      this.setRemoteSharing(false);
      buttons.share.hidden = true;
      banner.hidden = true;
      screen.hidden = true;
      remoteSlot.show(null);
      localSlot.show(null);
    },
  };
}

export { callView, TOGGLE_LABELS, BANNER_TEXT };
