// Loaded as a plain script at the top of the page's head, so it runs before the first paint:
// the saved theme and the app's own layout are in place from the first frame, and a reload never
// flashes the wrong colours. The page's modules take over from here (theme.js).
(() => {
  "use strict";
  const root = document.documentElement;
  // The shell's command bridge exists only inside the app.
  if (window.__KORVEL_IPC__) root.classList.add("app");
  let saved = null;
  try {
    saved = window.localStorage.getItem("theme");
  } catch {
    // Unreadable storage: the system's scheme.
  }
  if (saved === "light" || saved === "dark") root.classList.add(`theme-${saved}`);
})();
