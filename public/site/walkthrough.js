// The about page's walk-through of a chat. Animated, it plays the four pictures one after
// another, each through its frames, with one button that pauses it (anything that moves for
// more than a few seconds must be stoppable), plays it on, and plays it again once it has ended;
// one button, so the keyboard focus stays put whatever it says. For a visitor who asks for
// reduced motion it is a still sequence instead: the four pictures side by side, each in its
// telling frame, and nothing on a timer.
//
// The root element says where it is, for the style sheet and for tests: `data-mode` is `still`
// or `animated`, `data-state` is `still`, `waiting` (animated, not started yet), `playing`,
// `paused` or `ended`; the picture on show carries `data-current`.

const LABELS = Object.freeze({ playing: "Pause", ended: "Play again" });
const LABEL_OTHERWISE = "Play";

/**
 * @typedef {object} Step
 * @property {HTMLElement} item the step's list item, which holds its picture and caption
 * @property {HTMLElement} marker the step's entry in the progress list
 * @property {import("./scenes.js").Scene} scene
 */

class Walkthrough {
  #root;
  /** @type {Step[]} */
  #steps;
  #button;
  #timer = null;
  #step = 0;
  #frame = 0;

  /**
   * @param {object} parts
   * @param {HTMLElement} parts.root
   * @param {Step[]} parts.steps in the order they play
   * @param {HTMLButtonElement} parts.button pauses, plays on, or plays again
   */
  constructor({ root, steps, button }) {
    this.#root = root;
    this.#steps = steps;
    this.#button = button;
    button.addEventListener("click", () => (this.state === "playing" ? this.pause() : this.play()));
  }

  /** @returns {string} the `data-state` of the root */
  get state() {
    return this.#root.dataset.state;
  }

  /** Every picture at once, each in its telling frame; nothing moves. */
  showStill() {
    this.#stopTimer();
    this.#root.dataset.mode = "still";
    this.#setState("still");
    for (const { item, marker, scene } of this.#steps) {
      item.removeAttribute("data-current");
      marker.removeAttribute("aria-current");
      scene.show(scene.still);
    }
  }

  /** The first picture in its first frame, waiting for `play`. */
  showAnimated() {
    this.#stopTimer();
    this.#root.dataset.mode = "animated";
    this.#goTo(0, 0);
    this.#setState("waiting");
  }

  /** Plays on from where it stands (from the start once it has ended). */
  play() {
    if (this.#root.dataset.mode !== "animated") return;
    if (this.state === "ended") {
      this.replay();
      return;
    }
    this.#setState("playing");
    this.#schedule();
  }

  pause() {
    if (this.state !== "playing") return;
    this.#stopTimer();
    this.#setState("paused");
  }

  replay() {
    if (this.#root.dataset.mode !== "animated") return;
    this.#stopTimer();
    this.#goTo(0, 0);
    this.#setState("playing");
    this.#schedule();
  }

  #schedule() {
    const { scene } = this.#steps[this.#step];
    this.#timer = setTimeout(() => this.#advance(), scene.durations[this.#frame]);
  }

  #advance() {
    this.#timer = null;
    const { scene } = this.#steps[this.#step];
    if (this.#frame + 1 < scene.durations.length) {
      this.#goTo(this.#step, this.#frame + 1);
    } else if (this.#step + 1 < this.#steps.length) {
      this.#goTo(this.#step + 1, 0);
    } else {
      this.#setState("ended");
      return;
    }
    this.#schedule();
  }

  #goTo(step, frame) {
    this.#steps[this.#step].item.removeAttribute("data-current");
    this.#steps[this.#step].marker.removeAttribute("aria-current");
    this.#step = step;
    this.#frame = frame;
    const { item, marker, scene } = this.#steps[step];
    item.setAttribute("data-current", "");
    marker.setAttribute("aria-current", "step");
    scene.show(frame);
  }

  #setState(state) {
    this.#root.dataset.state = state;
    this.#button.hidden = this.#root.dataset.mode !== "animated";
    this.#button.textContent = LABELS[state] ?? LABEL_OTHERWISE;
  }

  #stopTimer() {
    clearTimeout(this.#timer);
    this.#timer = null;
  }
}

export { Walkthrough };
