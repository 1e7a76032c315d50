// The about page's entry: the shared header, then the walk-through, animated or still as the
// visitor's motion preference asks, and started the first time it comes into view.

import { serverOrigin } from "../modules/platform.js";
import { buildScenes } from "./scenes.js";
import { initSite } from "./site.js";
import { Walkthrough } from "./walkthrough.js";

const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";
// How much of the walk-through must be on screen before it starts by itself.
const START_WHEN_SHOWN = 0.35;

initSite();

const root = document.getElementById("walkthrough");
const scenes = buildScenes(serverOrigin());
const steps = [...root.querySelectorAll(".walk-scene")].map((item) => {
  const name = item.dataset.scene;
  const picture = item.querySelector(".walk-picture");
  picture.append(scenes[name].element);
  // The caption says what the picture shows; read out, the picture would only repeat it.
  picture.setAttribute("aria-hidden", "true");
  return { item, marker: root.querySelector(`.walk-progress [data-step="${name}"]`), scene: scenes[name] };
});
const walkthrough = new Walkthrough({ root, steps, button: document.getElementById("walkToggle") });

let seen = false;
const motion = globalThis.matchMedia(REDUCED_MOTION);
applyMotionPreference();
motion.addEventListener("change", applyMotionPreference);
new IntersectionObserver(([entry], observer) => {
  if (!entry.isIntersecting) return;
  seen = true;
  observer.disconnect();
  walkthrough.play();
}, { threshold: START_WHEN_SHOWN }).observe(root);

function applyMotionPreference() {
  if (motion.matches) {
    walkthrough.showStill();
  } else {
    walkthrough.showAnimated();
    if (seen) walkthrough.play();
  }
}
