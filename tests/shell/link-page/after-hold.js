// Loaded after the held request, from the app's own origin: the page waits for it as for any
// script, so whatever the shell already sent the page runs now, before the load has finished,
// where a delivery that came too early shows as such (readyState "loading").
window.linkCheckParsed = true;
