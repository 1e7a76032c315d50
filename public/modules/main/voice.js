// The conversation's side of voice messages: the record button, the microphone only while
// recording, and a recording handed to the attachments when it is sent. Recording is not
// offered yet, so the button does nothing and there is never a recording to cancel.

import { noop } from "../callbacks.js";

/**
 * @param {import("./conversation.js").ConversationContext} _context
 */
function createVoice(_context) {
  return {
    /** The record button: starts a recording, or sends the one under way. */
    record: noop,
    /** Cancels a recording under way without sending it; the chat is ending. */
    stop: noop,
  };
}

export { createVoice };
