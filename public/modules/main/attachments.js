// The conversation's side of files, images and voice messages once recorded: sending staged
// files one at a time, receiving offers and chunks, cancelling, and stopping a transfer whose
// message is deleted or disappears. Only the stopping is wired yet; files themselves are not
// carried, so staged files go nowhere and the other side's offers find no handler.

import { noop } from "../callbacks.js";

/**
 * @param {import("./conversation.js").ConversationContext} context
 */
function createAttachments({ link }) {
  /**
   * Stops whatever still moves for a message that is deleted or disappears: an own file still
   * going out stops before its next chunk, and a file of theirs still arriving is dropped.
   * @param {import("./message-map.js").MessageRecord} record
   */
  function stop(record) {
    record.transfer?.cancel?.();
    if (record.from === "them") link.connection?.incoming.cancel(record.id);
  }

  return {
    /** Whether files really leave; until they do, a caption goes out as a text of its own. */
    carriesFiles: false,
    /** Queues files in order, the first with `caption`, each replying to `replyTo` when given. */
    send: noop,
    /** Cancels a file going out or coming in, from its card. */
    cancelFile: noop,
    stop,
    /** Forgets every transfer at the end of the chat. */
    clear: noop,
    handlers: {},
  };
}

export { createAttachments };
