// The page of the link and update tests, a classic script that runs before the document has
// loaded, so the callbacks the shell calls exist before it may call them. Everything the page
// sees goes to the test program's "linkCheck" message handler as one JSON line per event; the
// handler is added once the first load has finished, so reports wait in a queue until then.
//
// The invite's secret text (after the dot) tells the page what to do next, so the test can
// steer a running page through the very path under test: "hide…" closes the window to the
// tray, "reload…" reloads the page, "update…" asks get_update and then install_update.
(() => {
  const ipc = window.__KORVEL_IPC__;
  const queue = [];
  let sequence = 0;

  // How many documents this tab has loaded, counting this one.
  const loads = Number(sessionStorage.getItem('loads') ?? '0') + 1;
  sessionStorage.setItem('loads', String(loads));

  const flush = () => {
    const channel = window.webkit?.messageHandlers?.linkCheck;
    if (!channel) {
      setTimeout(flush, 50);
      return;
    }
    while (queue.length > 0) channel.postMessage(queue.shift());
  };

  const report = (event, details = {}) => {
    sequence += 1;
    queue.push(JSON.stringify({ event, load: loads, sequence, readyState: document.readyState, ...details }));
    if (queue.length === 1) flush();
  };

  const settle = async (promise) => {
    try {
      return { result: await promise };
    } catch (error) {
      return { error: typeof error === 'string' ? error : `not a string: ${error}` };
    }
  };

  const act = async (secret) => {
    if (secret.startsWith('hide')) {
      report('hidden', await settle(ipc.invoke('window_action', { action: 'close' })));
    } else if (secret.startsWith('reload')) {
      setTimeout(() => location.reload(), 100);
    } else if (secret.startsWith('update')) {
      report('get-update', await settle(ipc.invoke('get_update')));
      // On success the program restarts and this never settles.
      report('install', await settle(ipc.invoke('install_update')));
    }
  };

  window.korvelOpenInvite = (invite) => {
    report('invite', { invite });
    act(String(invite).slice(1 + 36 + 1));
  };

  window.korvelUpdateAvailable = (info) => report('update-available', { info });

  window.addEventListener('load', async () => {
    report('loaded', { version: window.__KORVEL_VERSION__ });
    report('update-at-load', await settle(ipc.invoke('get_update')));
  });

  // The test's server may hold this load open: a synchronous request keeps the document from
  // finishing until the server answers, which it does when the test says so.
  const server = window.__KORVEL_SERVER__;
  if (typeof server === 'string' && server.startsWith('http://127.0.0.1:')) {
    const hold = new XMLHttpRequest();
    hold.open('GET', `${server}/hold?load=${loads}`, false);
    try {
      hold.send();
    } catch {
      // No answer: the load goes on unheld.
    }
  }
})();
