// The conversation's side of calls: CALL messages go to the controller's `Call` when this side
// has one, and a side without calls says so — once when the chat opens, and whenever the other
// person tries to call or turns out to be unable to take calls.

import { MessageType, NO_CALLS, encode } from "../messages.js";

/** Said here when this side can't take calls (inside the Linux app, whose web view has no media). */
const NO_CALLS_HERE = "Calls aren\u2019t in the Linux app yet. For calls, open Korvel in a browser.";
/** Said here when the other person tried to call a side without calls. */
const CALL_DECLINED_HERE = "They tried to call. Calls aren\u2019t in the Linux app yet; use Korvel in a browser for calls.";
/** Said here when the other side announced that it can't take calls. */
const NO_CALLS_THERE = "They\u2019re using the Linux app, which can\u2019t take calls yet.";

/**
 * @param {import("./conversation.js").ConversationContext} context
 */
function createCalls({ ui, flags, link, send, refreshControls }) {
  /** This side's features have gone out: a side without calls says so in the list. */
  function announced() {
    if (!flags.callsAvailable) ui.addSystem(NO_CALLS_HERE);
  }

  /** @param {{has: (name: string) => boolean}} features the other side's */
  function peerFeatures(features) {
    if (flags.callsAvailable && features.has(NO_CALLS)) {
      ui.addSystem(NO_CALLS_THERE);
      refreshControls();
    }
    link.call?.setScreenSharing(features.has("screen"));
  }

  function receive(message) {
    const call = link.call;
    if (call) {
      call.handleMessage(message);
      return;
    }
    if (message.action !== "invite") return;
    send(encode(MessageType.CALL, { action: "decline", video: message.video }));
    ui.addSystem(CALL_DECLINED_HERE);
  }

  return {
    announced,
    peerFeatures,
    handlers: {
      [MessageType.CALL]: receive,
    },
  };
}

export { createCalls, NO_CALLS_HERE, CALL_DECLINED_HERE, NO_CALLS_THERE };
