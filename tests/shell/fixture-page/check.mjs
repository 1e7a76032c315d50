// Runs the shell's page-side facilities and reports what it saw by navigating to a web address,
// which the shell hands to the default browser: the test's recorder.
const ipc = window.__KORVEL_IPC__;

const settle = async (promise) => {
  try {
    return { result: await promise };
  } catch (error) {
    return { error: typeof error === 'string' ? error : `not a string: ${error}` };
  }
};

/**
 * What asking for a device gives: granted, the error's name (a refusal is NotAllowedError), or
 * "deferred" when no answer came in a few seconds: WebKit holds capture requests until the page can
 * start media, which a window that was never shown (a start at login) cannot.
 */
const capture = async ({ audio = false, video = false, display = false }) => {
  const asked = display
    ? navigator.mediaDevices.getDisplayMedia({ video: true })
    : navigator.mediaDevices.getUserMedia({ audio, video });
  const answer = asked.then(
    (stream) => {
      stream.getTracks().forEach((track) => track.stop());
      return 'granted';
    },
    (error) => error?.name ?? String(error),
  );
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve('deferred'), 3000);
  });
  try {
    return await Promise.race([answer, late]);
  } finally {
    clearTimeout(timer);
  }
};

const hex = (buffer) => [...new Uint8Array(buffer)].map((b) => b.toString(16).padStart(2, '0')).join('');

if (document.readyState !== 'complete') {
  await new Promise((resolve) => window.addEventListener('load', resolve, { once: true }));
}
await new Promise((resolve) => setTimeout(resolve, 100));

const reloaded = sessionStorage.getItem('reloaded') === 'yes';
const report = {
  phase: reloaded ? 'after-reload' : 'first-load',
  globals: window.shellCheck.globals,
  secureContext: window.isSecureContext,
  digest: hex(await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'))),
  violations: window.shellCheck.violations,
  notificationPermission: window.Notification?.permission,
  recorder: typeof window.MediaRecorder,
  microphone: await capture({ audio: true }),
  camera: await capture({ video: true }),
  screen: await capture({ display: true }),
};

if (!reloaded) {
  report.before = await settle(ipc.invoke('get_settings'));
  report.changed = await settle(ipc.invoke('set_settings', {
    settings: { closeToTray: false, privacyBlur: true, launchAtStartup: true, welcomed: true, trayNoticeShown: true },
  }));
  report.after = await settle(ipc.invoke('get_settings'));
  report.unknownCommand = await settle(ipc.invoke('open_everything'));
  report.missingArgument = await settle(ipc.invoke('set_settings'));
  report.wrongType = await settle(ipc.invoke('set_settings', { settings: 'all on' }));
  report.badValue = await settle(ipc.invoke('set_settings', { settings: { closeToTray: 1 } }));
  report.extraKey = await settle(ipc.invoke('set_settings', { settings: { closeToTray: true, colour: true } }));
  report.final = await settle(ipc.invoke('get_settings'));
  try {
    window.__KORVEL_IPC__ = null;
  } catch {
    // Refused in strict code, which is what should happen.
  }
  report.bridgeAfterOverwrite = typeof window.__KORVEL_IPC__?.invoke;
  new Notification('Check title', { body: 'Check body', tag: 'check' });
}

location.assign(`https://report.invalid/?${encodeURIComponent(JSON.stringify(report))}`);
if (!reloaded) {
  sessionStorage.setItem('reloaded', 'yes');
  setTimeout(() => location.reload(), 300);
}

// Each tray "Settings" moves the unread count on: 3, then 1, then 0; the test reads the tray
// after each step's report.
const unreadSteps = [3, 1, 0];
let unreadStep = 0;
window.korvelOpenSettings = async () => {
  const count = unreadSteps[unreadStep++ % unreadSteps.length];
  const answer = await settle(ipc.invoke('set_unread', { count }));
  location.assign(`https://report.invalid/?unread-${count}-${JSON.stringify(answer)}`);
};

if (reloaded) {
  // A link opened by script after an awaited question, when the click's gesture has run out.
  await new Promise((resolve) => setTimeout(resolve, 1500));
  window.open('https://report.invalid/?script-window', '_blank', 'noopener,noreferrer');
}
