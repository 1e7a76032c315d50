// Where the page runs: the website, the desktop app or the phone app, and what that allows.
// Computed once, when first asked for: the app's page globals are in place before any page script.

import { appOs, inApp, inPhoneApp } from "../platform.js";

/**
 * @returns {{isApp: boolean, appOs: string|null, isMobileApp: boolean, isDesktopApp: boolean,
 *   usesRtcBridge: boolean, callsAvailable: boolean, mediaPermissionHint: string}}
 */
function computeDeviceFlags(scope = globalThis) {
  const isApp = inApp();
  const isMobileApp = inPhoneApp();
  const usesRtcBridge = isApp && typeof scope.RTCPeerConnection !== "function";
  return Object.freeze({
    isApp,
    appOs: appOs(),
    isMobileApp,
    isDesktopApp: isApp && !isMobileApp,
    usesRtcBridge,
    // Where the web view has no WebRTC the native program carries the call's media too.
    callsAvailable: usesRtcBridge || typeof scope.RTCPeerConnection === "function",
    mediaPermissionHint: isApp
      ? "Check that Korvel may use them in your device\u2019s settings."
      : "Check this site\u2019s permissions in your browser.",
  });
}

/** @type {ReturnType<typeof computeDeviceFlags>|null} */
let flagsOfThisPage = null;

/** The flags of this page, computed on the first call. */
function deviceFlags() {
  flagsOfThisPage ??= computeDeviceFlags();
  return flagsOfThisPage;
}

/** The peer connection the chat needs: the web view's own, or the native one through the bridge. */
function rtcAvailable(flags = deviceFlags(), scope = globalThis) {
  return flags.usesRtcBridge || typeof scope.RTCPeerConnection === "function";
}

/** A phone or tablet browser, which usually can't connect directly on mobile data. */
function isMobileBrowser(flags = deviceFlags(), nav = globalThis.navigator) {
  if (flags.isApp || !nav) return false;
  if (nav.userAgentData?.mobile === true) return true;
  const agent = String(nav.userAgent ?? "");
  if (/android|iphone|ipad|ipod|mobile/i.test(agent)) return true;
  // A tablet that presents itself as a Mac still has a touch screen.
  return agent.includes("Macintosh") && Number(nav.maxTouchPoints) > 1;
}

/** Only phones and tablets are offered the relay. */
function offersRelay(flags = deviceFlags(), nav = globalThis.navigator) {
  return flags.isMobileApp || isMobileBrowser(flags, nav);
}

export { computeDeviceFlags, deviceFlags, rtcAvailable, isMobileBrowser, offersRelay };
