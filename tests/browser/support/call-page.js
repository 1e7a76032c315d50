// A call as a Chromium or Firefox page shows it, read from node: what the call screen shows, the
// chat's system lines, and the media the page's own peer connections (recorded by an init script
// as the page makes them) send and receive.

const LONG = { timeout: 30000 };

// ---------------------------------------------------------------------------------------------
// Run in the page (either engine)

/** Init script: keeps every peer connection the page makes, so its statistics can be read. */
export function recordPeerConnections() {
  const Native = window.RTCPeerConnection;
  window.__peerConnections = [];
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.__peerConnections.push(this);
    }
  };
}

/** What the page's call shows now. */
export function callFacts() {
  const $ = (id) => document.getElementById(id);
  const screen = $("callScreen");
  return {
    banner: $("callBanner").hidden ? null : $("callBannerText").textContent,
    screen: screen.hidden ? null : [...screen.classList].filter((name) => name !== "call-screen").sort(),
    status: $("callStatus").textContent,
    callButtons: !$("voiceCallButton").hidden && !$("videoCallButton").hidden,
    camera: !$("cameraButton").hidden,
    preview: !$("localVideo").hidden,
    share: !$("shareButton").hidden,
    note: !$("sharingNote").hidden,
  };
}

/** The chat's system lines, oldest first. */
export function systemLines() {
  return [...document.querySelectorAll("#messages .system-message")].map((line) => line.textContent);
}

/** Received media so far, added over every inbound stream of the page's peer connections. */
export async function inboundMedia() {
  const totals = { audioBytes: 0, videoBytes: 0, framesDecoded: 0 };
  for (const pc of window.__peerConnections) {
    (await pc.getStats()).forEach((report) => {
      if (report.type !== "inbound-rtp") return;
      if (report.kind === "audio") totals.audioBytes += report.bytesReceived ?? 0;
      if (report.kind === "video") {
        totals.videoBytes += report.bytesReceived ?? 0;
        totals.framesDecoded += report.framesDecoded ?? 0;
      }
    });
  }
  return totals;
}

/** The labels of the tracks this page sends, by kind; a sender without a track is left out. */
export function sentTracks() {
  const sent = { audio: [], video: [] };
  for (const sender of window.__peerConnections.at(-1).getSenders()) {
    if (sender.track) sent[sender.track.kind].push(sender.track.label);
  }
  return sent;
}

// ---------------------------------------------------------------------------------------------
// Steps

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const facts = (page) => page.evaluate(callFacts);
export const lines = (page) => page.evaluate(systemLines);

/**
 * Reads (from node, so either engine's page will do) until `done` holds, and returns the reading
 * that made it hold.
 */
export async function pollUntil(read, done, what) {
  const deadline = Date.now() + LONG.timeout;
  for (;;) {
    const reading = await read();
    if (done(reading)) return reading;
    if (Date.now() > deadline) throw new Error(`waited in vain for ${what}: ${JSON.stringify(reading)}`);
    await pause(100);
  }
}

/** Waits until the page's call facts include `wanted`. */
export function waitForCall(page, wanted) {
  const shows = (shown) => Object.entries(wanted).every(([key, value]) => JSON.stringify(shown[key]) === JSON.stringify(value));
  return pollUntil(() => facts(page), shows, JSON.stringify(wanted));
}

/** Waits until the newest system line matches `pattern`, and returns it. */
export async function waitForLine(page, pattern) {
  const all = await pollUntil(() => lines(page), (read) => pattern.test(read.at(-1) ?? ""), `a line like ${pattern}`);
  return all.at(-1);
}

/** Waits until every named count of received media has grown past where it stands now. */
export async function mediaGrows(page, names) {
  const start = await page.evaluate(inboundMedia);
  return pollUntil(() => page.evaluate(inboundMedia), (now) => names.every((name) => now[name] > start[name]),
    `growth of ${names.join(", ")} from ${JSON.stringify(start)}`);
}
