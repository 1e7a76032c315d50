// A call's media on a peer connection the native program runs: the senders the page puts its
// tracks on, and the other side's video drawn into canvases whose captured streams stand in for
// the tracks the page receives, so the call screen plays them as any other. The other side's
// sound plays natively and never enters the page.

import { drawFrame, unpackFrames } from "./frames.js";

/** The header of a raw command that names its connection or track by the native number. */
const PEER_HEADER = "x-rtc-peer";

/** The native numbers of tracks made from the program's own devices. */
const nativeTracks = new WeakMap();

/**
 * Marks a page track as the stand-in for native track `number`, so it can be sent.
 * @param {MediaStreamTrack} track
 * @param {number} number
 */
function registerNativeTrack(track, number) {
  nativeTracks.set(track, number);
}

/**
 * @param {MediaStreamTrack} track
 * @returns {number|undefined} the native number of a track from the program's devices
 */
function nativeTrackOf(track) {
  return nativeTracks.get(track);
}

const NOT_NATIVE = "Only tracks of the program's own devices can be sent";

/** A sender on the native connection; its number arrives once the native side has added it. */
class BridgeRtpSender {
  /** @type {MediaStreamTrack|null} */
  track;
  #number;
  #replace;

  /**
   * @param {MediaStreamTrack} track
   * @param {Promise<number>} number the native sender's number
   * @param {(sender: number, track: number) => Promise<unknown>} replace
   */
  constructor(track, number, replace) {
    this.track = track;
    this.#number = number;
    this.#replace = replace;
  }

  /** @param {MediaStreamTrack|null} track none stops sending and keeps the sender */
  async replaceTrack(track) {
    const native = track ? nativeTrackOf(track) : 0;
    if (native === undefined) throw new TypeError(NOT_NATIVE);
    await this.#replace(await this.#number, native);
    this.track = track ?? null;
  }
}

/**
 * The other side's video: one canvas per transceiver, drawn from the frames `rtc_frames` hands
 * over, and the track its stream captures.
 */
class RemoteVideo {
  #fetchFrames;
  #makeCanvas;
  #makePicture;
  /** @type {Map<number, {canvas: HTMLCanvasElement, track: MediaStreamTrack}>} */
  #screens = new Map();
  #pumping = false;
  #stopped = false;

  /**
   * @param {object} options
   * @param {() => Promise<Uint8Array>} options.fetchFrames answers once frames wait; empty at the end
   * @param {() => HTMLCanvasElement} [options.makeCanvas]
   * @param {(frame: import("./frames.js").NativeFrame) => {close(): void}} [options.makePicture] what the
   *   canvas draws of a frame; a VideoFrame unless told
   */
  constructor({
    fetchFrames,
    makeCanvas = () => document.createElement("canvas"),
    makePicture,
  }) {
    this.#fetchFrames = fetchFrames;
    this.#makeCanvas = makeCanvas;
    this.#makePicture = makePicture;
  }

  /**
   * The track showing a transceiver's video; asking for it starts the drawing.
   * @param {number} transceiver
   * @returns {MediaStreamTrack}
   */
  trackFor(transceiver) {
    const screen = this.#screen(transceiver);
    this.#pump();
    return screen.track;
  }

  /** Stops drawing and ends every track; frames still on their way are dropped. */
  stop() {
    this.#stopped = true;
    for (const { track } of this.#screens.values()) track.stop();
  }

  #screen(transceiver) {
    let screen = this.#screens.get(transceiver);
    if (!screen) {
      const canvas = this.#makeCanvas();
      // The stream takes a frame whenever the canvas is drawn: as often as frames arrive.
      screen = { canvas, track: canvas.captureStream().getVideoTracks()[0] };
      this.#screens.set(transceiver, screen);
    }
    return screen;
  }

  async #pump() {
    if (this.#pumping) return;
    this.#pumping = true;
    while (!this.#stopped) {
      let packet;
      try {
        packet = await this.#fetchFrames();
      } catch {
        break;  // the connection is gone
      }
      if (this.#stopped || packet.byteLength === 0) break;
      for (const frame of unpackFrames(packet)) this.#draw(frame);
    }
    this.#pumping = false;
  }

  #draw(frame) {
    drawFrame(this.#screen(frame.transceiver).canvas, frame, this.#makePicture);
  }
}

export { BridgeRtpSender, RemoteVideo, PEER_HEADER, registerNativeTrack, nativeTrackOf };
