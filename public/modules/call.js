// One voice or video call at a time on top of the open chat. Its set-up travels as CALL messages
// on the encrypted channel (ring, accept, decline, busy, end, and which video is a screen); the
// media flows on the chat's own peer connection and renegotiates over the encrypted channel too,
// so the verification code covers the call. Microphone and camera are on only while a call rings
// or runs.
//
// Every step that waits for the person or the devices may find the call moved on when it
// resumes. Each reset starts a new generation, and a wait that resumes in another generation
// stops whatever it got and does nothing more.

import { stopRinging, startRinging } from "./alerts.js";
import { noop, silent } from "./callbacks.js";
import { callView } from "./call/view.js";
import { systemClock } from "./clock.js";
import { CALL_RING_TIMEOUT_MS } from "./config.js";
import { displayCaptureAvailable, getCallMedia, getScreenMedia } from "./media.js";
import { MessageType, encode } from "./messages.js";
import { formatDuration } from "./voice-player.js";

/** How often the running call's duration is shown again. */
const DURATION_TICK_MS = 1000;

/** The system lines a call adds to the chat. */
const CALL_TEXTS = Object.freeze({
  noMedia: "Couldn\u2019t use your microphone or camera. ",
  noAnswer: "No answer.",
  missed: "Missed call.",
  busy: "They\u2019re busy right now.",
  declined: "Call declined.",
  youDeclined: "You declined the call.",
  cancelled: "Call cancelled.",
  ended: "Call ended \u00b7 ",
  noCamera: "Your camera can\u2019t be used, so they\u2019ll hear you but not see you.",
});

const CALLING = "Calling\u2026";
const SILENT = silent(["onSystem", "onBusyChange"]);

/**
 * @typedef {object} CallConnection the parts of the open `Connection` a call uses
 * @property {(bytes: Uint8Array) => Promise<void>} send
 * @property {() => void} enableRenegotiation
 * @property {{setLocalMedia: (stream: MediaStream|null) => void,
 *   setVideoTrack: (track: MediaStreamTrack|null, stream: MediaStream|null) => Promise<void>}} peer
 */

/**
 * @typedef {object} CallClock
 * @property {() => number} now
 * @property {(callback: () => void, ms: number) => unknown} setTimeout
 * @property {(id: unknown) => void} clearTimeout
 */

class Call {
  #connection;
  #callbacks;
  #view;
  #media;
  #clock;
  #ringing;
  #permissionHint;
  #displayCapture;
  #listeners = new AbortController();

  /** @type {"idle"|"outgoing"|"incoming"|"active"} */
  #state = "idle";
  #video = false;
  /** @type {MediaStream|null} */
  #local = null;
  /** @type {MediaStream} */
  #remote;
  /** @type {MediaStream|null} the preview: the local camera track alone */
  #preview = null;
  #createStream;
  #timer = null;
  #tick = null;
  #startedAt = 0;
  /** @type {MediaStream|null} */
  #screen = null;
  #peerScreen = false;
  #muted = false;
  #cameraOff = false;
  /** Whether the local tracks are on the connection and must be taken off at the reset. */
  #mediaOnLink = false;
  /** Whether this side's invite went out, so the other side is ringing. */
  #invited = false;
  /** Whether the media of an accepted call is still being asked for. */
  #answering = false;
  /** Whether the screen picker is open. */
  #choosingScreen = false;
  #generation = 0;
  #disposed = false;

  /**
   * @param {object} options
   * @param {CallConnection} options.connection the open connection
   * @param {(text: string) => void} options.onSystem adds a system line to the chat
   * @param {(busy: boolean) => void} options.onBusyChange true when the call leaves idle, false when back
   * @param {string} [options.permissionHint] said after a failure to get the devices
   * @param {ReturnType<typeof callView>} [options.view] the banner and call screen
   * @param {{getCallMedia: typeof getCallMedia, getScreenMedia: typeof getScreenMedia}} [options.media]
   * @param {boolean} [options.displayCapture] whether this platform can capture the display
   * @param {CallClock} [options.clock]
   * @param {{start: () => void, stop: () => void}} [options.ringing]
   * @param {() => MediaStream} [options.createStream] makes the streams that collect remote tracks
   *   and the preview's camera
   */
  constructor({
    connection,
    onSystem,
    onBusyChange,
    permissionHint = "",
    view = callView(),
    media = { getCallMedia, getScreenMedia },
    displayCapture = displayCaptureAvailable(),
    clock = systemClock(),
    ringing = { start: startRinging, stop: stopRinging },
    createStream = () => new MediaStream(),
  }) {
    this.#connection = connection;
    this.#callbacks = { onSystem, onBusyChange };
    this.#permissionHint = permissionHint;
    this.#view = view;
    this.#media = media;
    this.#displayCapture = displayCapture;
    this.#clock = clock;
    this.#ringing = ringing;
    this.#createStream = createStream;
    this.#remote = createStream();
    view.connect(
      {
        accept: () => this.accept(),
        decline: () => this.decline(),
        hangUp: () => this.hangUp(),
        toggleMute: () => this.toggleMute(),
        toggleCamera: () => this.toggleCamera(),
        toggleSharing: () => (this.#screen ? this.stopSharing() : this.startSharing()),
      },
      this.#listeners.signal,
    );
  }

  /** @returns {"idle"|"outgoing"|"incoming"|"active"} */
  get state() {
    return this.#state;
  }

  /** Whether the call is (or would be) a video call. */
  get video() {
    return this.#video;
  }

  /** The stream that collects the other side's tracks; it outlives each call. */
  get remote() {
    return this.#remote;
  }

  /** Whether this side's screen is going out. */
  get sharing() {
    return this.#screen !== null;
  }

  /**
   * Starts an outgoing call (the header's buttons); only while idle.
   * @param {boolean} video
   */
  async start(video) {
    if (this.#disposed || this.#state !== "idle") return;
    this.#video = Boolean(video);
    this.#setState("outgoing");
    const generation = this.#generation;
    const stream = await this.#getMedia();
    if (!stream) return;
    if (this.#movedOn(generation, "outgoing")) {
      stopTracks(stream);  // the chat closed or the call was given up meanwhile
      return;
    }
    this.#useLocal(stream);
    this.#showScreen(CALLING);
    this.#send("invite");
    this.#invited = true;
    this.#startTimer(() => {
      this.#send("end");
      this.#finish(CALL_TEXTS.noAnswer);
    });
  }

  /**
   * A decoded CALL message from the other side.
   * @param {{action: string, video: boolean}} message
   */
  handleMessage({ action, video }) {
    if (this.#disposed) return;
    switch (action) {
      case "invite":
        this.#invitedBy(Boolean(video));
        return;
      case "accept":
        if (this.#state === "outgoing" && this.#invited) this.#activate();
        return;
      case "decline":
      case "busy":
        if (this.#state === "outgoing") this.#finish(action === "busy" ? CALL_TEXTS.busy : CALL_TEXTS.declined);
        return;
      case "screen-on":
      case "screen-off":
        if (this.#state === "active") this.#remoteSharing(action === "screen-on");
        return;
      case "end":
        this.#endedThere();
        return;
      default:
    }
  }

  /**
   * A remote track arrived on the connection: collected once, and played while a call runs.
   * @param {{track: MediaStreamTrack}} event
   */
  handleTrack({ track }) {
    if (this.#disposed || !track) return;
    if (!this.#remote.getTracks().includes(track)) this.#remote.addTrack(track);
    if (this.#state === "active") this.#view.playRemote(this.#remote);
  }

  /**
   * Whether the other side announced "screen"; sharing also needs display capture here.
   * @param {boolean} allowed
   */
  setScreenSharing(allowed) {
    this.#peerScreen = Boolean(allowed);
    if (this.#state === "active" && !this.#disposed) this.#view.showShareButton(this.#screenAllowed);
  }

  /** The banner's Accept. */
  async accept() {
    if (this.#disposed || this.#state !== "incoming" || this.#answering) return;
    this.#answering = true;
    this.#stopTimer();
    this.#ringing.stop();
    this.#view.hideBanner();
    const generation = this.#generation;
    const stream = await this.#getMedia({ decline: true });
    if (!stream) return;
    if (this.#movedOn(generation, "incoming")) {
      stopTracks(stream);  // the caller gave up while the devices were being asked for
      return;
    }
    this.#answering = false;
    this.#useLocal(stream);
    this.#send("accept");
    this.#activate();
  }

  /** The banner's Decline. */
  decline() {
    if (this.#disposed || this.#state !== "incoming") return;
    this.#send("decline");
    this.#finish(CALL_TEXTS.youDeclined);
  }

  /** The call screen's Hang up. */
  hangUp() {
    if (this.#disposed || this.#state === "idle") return;
    const text = this.#state === "active" ? this.#endedText() : CALL_TEXTS.cancelled;
    this.#send("end");
    this.#finish(text);
  }

  /** Mute: every microphone track off, or on again. */
  toggleMute() {
    if (this.#disposed || !this.#local) return;
    this.#muted = !this.#muted;
    setEnabled(this.#local.getAudioTracks(), !this.#muted);
    this.#view.setMuted(this.#muted);
  }

  /** Camera off: every camera track off, or on again. */
  toggleCamera() {
    if (this.#disposed || !this.#local) return;
    this.#cameraOff = !this.#cameraOff;
    setEnabled(this.#local.getVideoTracks(), !this.#cameraOff);
    this.#view.setCameraOff(this.#cameraOff);
  }

  /** Sends a screen instead of the camera, once the person picked one. */
  async startSharing() {
    if (this.#disposed || this.#state !== "active" || !this.#screenAllowed || this.#screen || this.#choosingScreen) return;
    this.#choosingScreen = true;
    const generation = this.#generation;
    let screen;
    try {
      screen = await this.#media.getScreenMedia();
    } catch {
      return;  // the picker was closed: nothing to do
    } finally {
      if (generation === this.#generation) this.#choosingScreen = false;
    }
    if (this.#movedOn(generation, "active")) {
      stopTracks(screen);
      return;
    }
    this.#screen = screen;
    const [track = null] = screen.getVideoTracks();
    // The platform's own stop control ends the sharing exactly as the button does.
    track?.addEventListener("ended", () => {
      if (this.#screen === screen) this.stopSharing();
    }, { once: true });
    await this.#connection.peer.setVideoTrack(track, screen).catch(noop);
    if (this.#screen !== screen) return;  // stopped, or the call ended, while the track was swapped
    this.#send("screen-on");
    this.#view.setSharing(true);
  }

  /** Sends the camera again (none in a voice call) instead of the screen. */
  async stopSharing() {
    const screen = this.#screen;
    if (this.#disposed || !screen) return;
    this.#screen = null;
    stopTracks(screen);
    this.#view.setSharing(false);
    if (this.#state !== "active") return;
    const generation = this.#generation;
    const [camera = null] = this.#video ? this.#local?.getVideoTracks() ?? [] : [];
    await this.#connection.peer.setVideoTrack(camera, this.#local).catch(noop);
    if (!this.#movedOn(generation, "active")) this.#send("screen-off");
  }

  /** The chat is closing: everything stops, and nobody is told. */
  dispose() {
    if (this.#disposed) return;
    this.#callbacks = SILENT;
    this.#reset();
    this.#disposed = true;
    this.#listeners.abort();
  }

  // -------------------------------------------------------------------------------------------

  get #screenAllowed() {
    return this.#peerScreen && this.#displayCapture;
  }

  #invitedBy(video) {
    if (this.#state !== "idle") {
      this.#send("busy", video);  // one call at a time; the call under way goes on
      return;
    }
    this.#video = video;
    this.#setState("incoming");
    this.#view.showBanner(video);
    this.#ringing.start();
    this.#startTimer(() => this.#finish(CALL_TEXTS.missed));
  }

  #endedThere() {
    switch (this.#state) {
      case "incoming":
        this.#finish(CALL_TEXTS.missed);
        return;
      case "active":
        this.#finish(this.#endedText());
        return;
      case "outgoing":
        // Only a call of theirs, placed at the same moment as ours and turned away as busy, can
        // end here. Ours gives way too; if it already rings there, that ring is called off.
        if (this.#invited) this.#send("end");
        this.#finish(CALL_TEXTS.busy);
        return;
      default:
    }
  }

  /** Asks for the call's devices; on failure resets (declining first if asked) and says why. */
  async #getMedia({ decline = false } = {}) {
    const generation = this.#generation;
    try {
      return await this.#media.getCallMedia(this.#video);
    } catch {
      if (generation !== this.#generation) return null;  // the call is over anyway
      if (decline) this.#send("decline");
      this.#finish(`${CALL_TEXTS.noMedia}${this.#permissionHint}`);
      return null;
    }
  }

  #useLocal(stream) {
    this.#local = stream;
    this.#preview = null;
    this.#muted = false;
    this.#cameraOff = false;
    if (this.#video && stream.getVideoTracks().length === 0) this.#system(CALL_TEXTS.noCamera);
  }

  #activate() {
    this.#stopTimer();
    this.#setState("active");
    this.#startedAt = this.#clock.now();
    this.#connection.enableRenegotiation();
    this.#connection.peer.setLocalMedia(this.#local);
    this.#mediaOnLink = true;
    this.#showScreen(formatDuration(0));
    this.#view.playRemote(this.#remote);
    this.#scheduleTick();
  }

  #showScreen(status) {
    this.#view.showScreen({
      voice: !this.#video,
      preview: this.#previewStream(),
      share: this.#state === "active" && this.#screenAllowed,
      // A mute or camera-off chosen while it rang carries over: the buttons show the tracks' state.
      muted: this.#muted,
      cameraOff: this.#cameraOff,
      status,
    });
  }

  /**
   * The camera alone: a video element never hears its own side, and a web view without a sound
   * output (the desktop program's under a bare X server) never starts one that holds an audio track.
   */
  #previewStream() {
    const [camera] = this.#local?.getVideoTracks() ?? [];
    if (!camera) return null;
    if (!this.#preview) {
      this.#preview = this.#createStream();
      this.#preview.addTrack(camera);
    }
    return this.#preview;
  }

  #remoteSharing(on) {
    this.#view.setRemoteSharing(on);
    if (on) this.#view.playRemote(this.#remote);
  }

  #elapsedSeconds() {
    return (this.#clock.now() - this.#startedAt) / 1000;
  }

  #endedText() {
    return `${CALL_TEXTS.ended}${formatDuration(this.#elapsedSeconds())}`;
  }

  // Each tick lands on the next whole second of the call, so the shown time never lags behind.
  #scheduleTick() {
    const elapsedMs = this.#clock.now() - this.#startedAt;
    const wait = DURATION_TICK_MS - (elapsedMs % DURATION_TICK_MS);
    this.#tick = this.#clock.setTimeout(() => {
      this.#tick = null;
      this.#view.setStatus(formatDuration(this.#elapsedSeconds()));
      this.#scheduleTick();
    }, wait);
  }

  #startTimer(onTimeout) {
    this.#stopTimer();
    this.#timer = this.#clock.setTimeout(() => {
      this.#timer = null;
      onTimeout();
    }, CALL_RING_TIMEOUT_MS);
  }

  #stopTimer() {
    if (this.#timer !== null) this.#clock.clearTimeout(this.#timer);
    this.#timer = null;
  }

  #send(action, video = this.#video) {
    this.#connection.send(encode(MessageType.CALL, { action, video }));
  }

  #system(text) {
    this.#callbacks.onSystem(text);
  }

  #setState(state) {
    const wasIdle = this.#state === "idle";
    this.#state = state;
    if (wasIdle !== (state === "idle")) this.#callbacks.onBusyChange(state !== "idle");
  }

  /** Whether the call left `state`, or ended and maybe began again, since `generation`. */
  #movedOn(generation, state) {
    return this.#disposed || generation !== this.#generation || this.#state !== state;
  }

  #finish(text) {
    this.#reset();
    this.#system(text);
  }

  #reset() {
    this.#generation += 1;
    this.#stopTimer();
    if (this.#tick !== null) this.#clock.clearTimeout(this.#tick);
    this.#tick = null;
    this.#ringing.stop();
    if (this.#screen) stopTracks(this.#screen);
    this.#screen = null;
    if (this.#local) stopTracks(this.#local);
    this.#local = null;
    this.#preview = null;
    if (this.#mediaOnLink) takeMediaOff(this.#connection);
    this.#mediaOnLink = false;
    this.#view.clear();
    this.#invited = false;
    this.#answering = false;
    this.#choosingScreen = false;
    this.#muted = false;
    this.#cameraOff = false;
    this.#setState("idle");
  }
}

function stopTracks(stream) {
  for (const track of stream.getTracks()) track.stop();
}

function setEnabled(tracks, enabled) {
  for (const track of tracks) track.enabled = enabled;
}

/** The senders stay, without tracks, so the next call swaps its tracks in without renegotiating. */
function takeMediaOff(connection) {
  try {
    connection.peer.setLocalMedia(null);
  } catch {
    // A connection already closed has nothing left to take off.
  }
}

export { Call, CALL_TEXTS, DURATION_TICK_MS };
