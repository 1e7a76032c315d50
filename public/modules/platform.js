// Where the page runs and how it reaches the world outside: the server's origin and signaling
// address, and the invite links that name a room on that server.
//
// The page runs in a browser, inside the desktop program and in node's test runner, so nothing
// here reads page globals at import time; each function looks them up when it is called.

import { decodeBase64Url } from "./base64url.js";
import { BridgePeerConnection } from "./rtc-bridge.js";

// ---------------------------------------------------------------------------------------------
// Server origin and signaling address

/**
 * The server's origin: the one the desktop shell gives the page, or else the page's own (the
 * website is served by the signaling server itself).
 * @returns {string}
 */
function serverOrigin() {
  return resolveServerOrigin(globalThis.__KORVEL_SERVER__, globalThis.location?.origin);
}

/**
 * @param {unknown} appServer the shell's server origin, if any
 * @param {string} pageOrigin
 * @returns {string} the origin of an http or https `appServer`, else `pageOrigin`
 */
function resolveServerOrigin(appServer, pageOrigin) {
  if (typeof appServer !== "string") return pageOrigin;
  const url = parseAbsoluteUrl(appServer);
  if (url && (url.protocol === "https:" || url.protocol === "http:")) return url.origin;
  return pageOrigin;
}

/**
 * The signaling WebSocket address of a server origin: https becomes wss, http becomes ws.
 * @param {string} origin
 * @returns {string}
 */
function socketUrl(origin) {
  const base = origin.startsWith("http") ? `ws${origin.slice("http".length)}` : origin;
  return `${base}/ws`;
}

// ---------------------------------------------------------------------------------------------
// Invites

/** A room id: a lower-case version-4 UUID, made only by the signaling server. */
const ROOM_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
/** The invite fragment a page starts with: "#", the room id, ".", the secret text. */
const INVITE = /^#([0-9a-f-]{36})\.([A-Za-z0-9_-]{22})$/;
/** A bare invite, with or without its "#". */
const INVITE_FRAGMENT = /^#?([0-9a-f-]{36}\.[A-Za-z0-9_-]{22})$/;

const SECRET_LENGTH = 16;

/**
 * Recognises an invite that was pasted or handed over: a bare invite, or a link on this server's
 * origin whose fragment is one. The result is not yet checked for a valid room id or secret;
 * `parseInvite` does that when the page starts with it.
 * @param {unknown} link
 * @param {string} origin the server origin
 * @returns {string|null} "#", room id, ".", secret text; or null when it isn't an invite for this server
 */
function inviteFragment(link, origin) {
  const text = String(link).trim();
  const bare = INVITE_FRAGMENT.exec(text);
  if (bare) return `#${bare[1]}`;
  const url = parseAbsoluteUrl(text);
  if (!url || url.origin !== origin) return null;
  const fragment = INVITE_FRAGMENT.exec(url.hash);
  return fragment ? `#${fragment[1]}` : null;
}

/**
 * Checks the invite a page starts with.
 * @param {string} text the fragment, "#" included
 * @returns {{roomId: string, secret: Uint8Array}|null} null when the link is invalid
 */
function parseInvite(text) {
  const match = typeof text === "string" ? INVITE.exec(text) : null;
  if (!match || !ROOM_ID.test(match[1])) return null;
  const secret = decodeBase64Url(match[2]);
  if (!secret || secret.length !== SECRET_LENGTH) return null;
  return { roomId: match[1], secret };
}

// ---------------------------------------------------------------------------------------------
// Peer connections

// The web view's own WebRTC; inside an app whose web view has none, the native program's through
// the command bridge (no media, so no calls there). Tests put a factory of their own in place.
let peerConnectionFactory = (configuration) => {
  const bridge = commandBridge();
  if (bridge && typeof globalThis.RTCPeerConnection !== "function") return new BridgePeerConnection(configuration, bridge);
  return new globalThis.RTCPeerConnection(configuration);
};

/**
 * @param {RTCConfiguration} configuration
 * @returns {RTCPeerConnection|BridgePeerConnection}
 */
function createPeerConnection(configuration) {
  return peerConnectionFactory(configuration);
}

/** @param {(configuration: RTCConfiguration) => RTCPeerConnection} factory */
function usePeerConnectionFactory(factory) {
  peerConnectionFactory = factory;
}

// ---------------------------------------------------------------------------------------------
// The app's command bridge

/** The desktop and phone apps put their command bridge here before any page script runs. */
function commandBridge() {
  const bridge = globalThis.__KORVEL_IPC__;
  return bridge && typeof bridge.invoke === "function" ? bridge : null;
}

/** @returns {boolean} true inside one of the apps, which bring the shell's command bridge */
function inApp() {
  return commandBridge() !== null;
}

/** The operating systems of the phone app; every other app is the desktop program. */
const PHONE_SYSTEMS = Object.freeze(["android", "ios"]);

/**
 * The operating system the app names in its page global (such as "linux"); none on the website.
 * @returns {string|null}
 */
function appOs() {
  const os = globalThis.__KORVEL_OS__;
  return inApp() && typeof os === "string" ? os : null;
}

/** @returns {boolean} true inside the phone app */
function inPhoneApp() {
  return PHONE_SYSTEMS.includes(appOs());
}

/**
 * Runs a shell command inside an app; on the website does nothing and completes at once.
 * @param {string} command
 * @param {object} [args]
 * @returns {Promise<unknown>} the command's result; fails with its error text
 */
async function appInvoke(command, args) {
  const bridge = commandBridge();
  if (!bridge) return undefined;
  return bridge.invoke(command, args ?? {});
}

// ---------------------------------------------------------------------------------------------
// Helpers

/** Parses with the platform's WHATWG URL parser; null when the text isn't an absolute URL. */
function parseAbsoluteUrl(text) {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

export {
  appInvoke,
  commandBridge,
  inApp,
  appOs,
  inPhoneApp,
  createPeerConnection,
  usePeerConnectionFactory,
  serverOrigin,
  resolveServerOrigin,
  socketUrl,
  ROOM_ID,
  INVITE,
  INVITE_FRAGMENT,
  inviteFragment,
  parseInvite,
};
