// The page's first script: records what the shell had defined before it ran.
window.shellCheck = {
  globals: {
    server: window.__KORVEL_SERVER__,
    os: window.__KORVEL_OS__,
    version: window.__KORVEL_VERSION__,
    bridge: typeof window.__KORVEL_IPC__?.invoke,
  },
  violations: [],
};
document.addEventListener('securitypolicyviolation', (event) => {
  window.shellCheck.violations.push({ blocked: event.blockedURI, directive: event.effectiveDirective });
});
