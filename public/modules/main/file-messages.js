// Files, photos and recordings as messages: sending staged files strictly one at a time,
// receiving offers and chunks within the chat's limits, cancelling in either direction, and
// stopping a transfer whose message is deleted or disappears. Nothing of a file is ever written
// anywhere: what arrives stays in memory and is shown through object URLs the interface owns.

import { noop } from "../callbacks.js";
import { INLINE_AUDIO_TYPES, INLINE_IMAGE_TYPES, MAX_FILE_SIZE } from "../config.js";
import { cleanImage as cleanImageDefault } from "../images.js";
import { ChunkEncoder, MessageType, encode, randomId } from "../messages.js";
import { cutWhole, genericName, readChunks, safeFileName, tooLargeText } from "../transfer.js";

/** Longest file name the other side accepts, in UTF-16 code units. */
const MAX_NAME_LENGTH = 255;
/** Longest extension, dot included, that a shortened name keeps. */
const MAX_KEPT_EXTENSION = 16;
/** Longest MIME type the other side accepts; a longer one goes as a plain file. */
const MAX_MIME_LENGTH = 100;

/**
 * A name the other side accepts: at most 255 code units, keeping a short extension. A cut never
 * splits a surrogate pair, which would leave half a character in the name.
 * @param {string} name
 * @returns {string}
 */
function shortName(name) {
  if (name.length <= MAX_NAME_LENGTH) return name;
  const dot = name.lastIndexOf(".");
  const extension = dot > 0 && name.length - dot <= MAX_KEPT_EXTENSION ? name.slice(dot) : "";
  return cutWhole(name, MAX_NAME_LENGTH - extension.length) + extension;
}

/** The type up to its first ";". */
function baseType(type) {
  return String(type ?? "").split(";", 1)[0];
}

function declinedLine(name) {
  return (
    `Declined \u201c${safeFileName(name)}\u201d: this chat has already received a lot of data. ` +
    "Start a new chat to receive more."
  );
}

/** The question put before a photo goes out with what cleaning could not take from it. */
function uncleanedQuestion(name) {
  return {
    title: "Send this photo as it is?",
    text:
      `\u201c${name}\u201d couldn\u2019t be cleaned, so it would go with its own name and everything ` +
      "stored in it, such as where it was taken.",
    confirm: "Send as it is",
    cancel: "Don\u2019t send",
  };
}

/**
 * What goes out for one file: its bytes, name, the kind the receiver is told and the type sent.
 * `uncleaned` is set for a picture that could not be redrawn: it would go with its metadata.
 * @param {Blob & {name?: string}} file
 * @param {boolean} original send images and videos untouched
 * @param {"audio"|undefined} forcedKind set for a voice message
 * @param {(file: Blob) => Promise<{blob: Blob, type: string, name: string}>} cleanImage
 */
async function prepare(file, original, forcedKind, cleanImage) {
  const type = String(file.type ?? "");
  let blob = file;
  let name = shortName(file.name || "file");
  let mime = baseType(type);
  let kind = INLINE_IMAGE_TYPES.includes(mime) ? "image" : INLINE_AUDIO_TYPES.includes(mime) ? "audio" : "file";
  let uncleaned = false;
  if (forcedKind === "audio") {
    kind = "audio";
    mime = type;
  } else if (!original && type.startsWith("image/")) {
    try {
      const cleaned = await cleanImage(file);
      blob = cleaned.blob;
      mime = cleaned.type;
      name = shortName(cleaned.name);
      kind = "image";
    } catch {
      kind = "file";  // a picture that can't be redrawn can still go, as the file it is
      uncleaned = true;
    }
  } else if (!original && type.startsWith("video/")) {
    name = genericName("video", file.name, "mp4");
  }
  // The other side refuses a longer type, which would end the chat; as a plain file it still goes.
  if (mime.length > MAX_MIME_LENGTH) kind = "file";
  if (kind === "file") mime = "";
  return { blob, name, mime, kind, uncleaned };
}

/**
 * @param {import("./conversation.js").ConversationContext} context
 * @param {{cleanImage?: typeof cleanImageDefault}} [platform]
 */
function createAttachments({ ui, messages, link, isOpen, send, settings, incoming }, { cleanImage = cleanImageDefault } = {}) {
  /** The chain of own files waiting to go, one at a time. */
  let fileQueue = Promise.resolve();

  /**
   * Queues one file behind every file queued before it. A failure stops that file only.
   * @param {Blob & {name?: string}} file
   * @param {string} caption
   * @param {boolean} original
   * @param {"audio"} [kind] only for a voice message
   * @returns {Promise<void>} completes when this file is done or stopped
   */
  function queueFile(file, caption, original, kind) {
    const queued = fileQueue.then(() => sendFile(file, caption, original, kind)).catch(noop);
    fileQueue = queued;
    return queued;
  }

  /** The composer's files in order, the first with `caption` (the sender passes one only for a single file). */
  function sendFiles(files, caption, original) {
    files.forEach((file, index) => queueFile(file, index === 0 ? caption : "", original));
  }

  async function sendFile(file, caption, original, forcedKind) {
    if (!isOpen()) return;
    const { blob, name, mime, kind, uncleaned } = await prepare(file, original, forcedKind, cleanImage);
    if (!isOpen()) return;
    if (blob.size > MAX_FILE_SIZE) {
      ui.addSystem(tooLargeText(name, ui.formatBytes));
      return;
    }
    // The person asked for photos without their metadata; only they may let one go with it.
    if (uncleaned && !(await ui.choose(uncleanedQuestion(name))).confirmed) return;
    if (!isOpen()) return;
    const id = randomId();
    const expiresIn = settings().disappearAfter;
    const transfer = { cancelled: false, sent: false, delivered: false };
    messages.remember(id, { from: "me", kind, name, text: caption, transfer });
    const shownAtOnce = kind === "image" || kind === "audio";
    ui.addFile({ id, from: "me", name, size: blob.size, kind, caption, url: shownAtOnce ? ui.objectUrl(blob) : undefined });
    messages.expireLater(id, expiresIn);
    try {
      await send(encode(MessageType.FILE_OFFER, { id, name, size: blob.size, mime, kind, caption, expiresIn: expiresIn || undefined }));
      await sendChunks(id, blob, transfer);
    } catch (error) {
      giveUp(id, transfer);
      throw error;
    }
    if (!messages.has(id) || transfer.cancelled || !isOpen()) return;
    // The file stays known as ours on its way until its receipt or their cancel says how it ended.
    transfer.sent = true;
    if (transfer.delivered) forgetTransfer(id);
    ui.setFileState(id, "sent");
  }

  /** Sends the file's chunks, one read at a time and only once the previous one has left. */
  async function sendChunks(id, blob, transfer) {
    // Every chunk is encoded into the same buffer: each send completes before the next chunk is read.
    const chunks = new ChunkEncoder();
    let index = 0;
    let done = 0;
    for await (const chunk of readChunks(blob)) {
      if (transfer.cancelled || !isOpen()) return;
      await send(chunks.encode(id, index, chunk));
      index += 1;
      done += chunk.length;
      ui.setFileProgress(id, Math.min(1, done / blob.size));
    }
  }

  /**
   * A file that could not be read or sent to the end: the other side is told, or its transfer
   * would hold one of its few places for the rest of the chat, and the card says it stopped.
   */
  function giveUp(id, transfer) {
    if (transfer.cancelled || !messages.has(id) || !isOpen()) return;
    transfer.cancelled = true;
    ui.setFileState(id, "cancelled");
    send(encode(MessageType.FILE_CANCEL, { id }));
  }

  /**
   * Stops a file still on its way, in either direction. An own file counts as on its way until
   * its receipt, so a cancel of theirs that crossed the last chunk still reaches its card.
   * @returns {boolean} whether it stopped one
   */
  function stopTransfer(id) {
    const transfer = messages.get(id)?.transfer;
    if (transfer) {
      if (transfer.cancelled) return false;
      transfer.cancelled = true;  // sending stops before its next chunk
      return true;
    }
    return link.connection?.incoming.cancel(id) ?? false;
  }

  /**
   * Their receipt of an own file: it arrived whole, so nothing can cancel it any more. A receipt
   * can overtake the sender's own last step; a receipt before the last chunk left changes nothing.
   */
  function delivered(id) {
    const transfer = messages.get(id)?.transfer;
    if (!transfer || transfer.cancelled) return;
    transfer.delivered = true;
    if (transfer.sent) forgetTransfer(id);
  }

  function forgetTransfer(id) {
    const record = messages.get(id);
    if (record) delete record.transfer;
  }

  /** The Cancel link of a file card, on either side; a file already handed over has none. */
  function cancelFile(id) {
    if (messages.get(id)?.transfer?.sent || !stopTransfer(id)) return;
    ui.setFileState(id, "cancelled");
    send(encode(MessageType.FILE_CANCEL, { id }));
  }

  /**
   * Stops whatever still moves for a message that is deleted or disappears: an own file still
   * going out stops before its next chunk, and a file of theirs still arriving is dropped. The
   * other side learns of it from the deletion or its own timer, not from a cancel.
   * @param {import("./message-map.js").MessageRecord} record
   */
  function stop(record) {
    if (record.transfer) record.transfer.cancelled = true;
    if (record.from === "them") link.connection?.incoming.cancel(record.id);
  }

  function receiveOffer(offer) {
    if (messages.has(offer.id)) return;
    const connection = link.connection;
    if (!connection) return;
    // A duplicate, a fourth at once or an oversized offer raises here and ends the chat.
    const result = connection.incoming.offer(offer);
    if (result.declined) {
      send(encode(MessageType.FILE_CANCEL, { id: offer.id }));
      ui.addSystem(declinedLine(offer.name));
      return;
    }
    const { transfer } = result;
    messages.remember(transfer.id, { from: "them", kind: transfer.kind, name: transfer.name, text: transfer.caption });
    ui.addFile({ id: transfer.id, from: "them", name: transfer.name, size: transfer.size, kind: transfer.kind, caption: transfer.caption });
    messages.expireLater(transfer.id, transfer.expiresIn);
    incoming();
    if (result.done) complete(result);
  }

  function receiveChunk({ id, index, data }) {
    const result = link.connection?.incoming.chunk(id, index, data);
    if (!result) return;  // cancelled, declined, finished or never offered
    if (result.done) complete(result);
    else ui.setFileProgress(id, result.transfer.received / result.transfer.size);
  }

  function complete({ transfer, blob }) {
    const url = ui.objectUrl(blob);
    ui.completeFile(transfer.id, { url, kind: transfer.kind, name: transfer.name, size: transfer.size });
    send(encode(MessageType.RECEIPT, { id: transfer.id }));
  }

  function receiveCancel({ id }) {
    if (stopTransfer(id)) ui.setFileState(id, "cancelled-by-peer");
  }

  return {
    send: sendFiles,
    queueFile,
    cancelFile,
    stop,
    delivered,
    /** Nothing to forget at the end: queued files find the chat closed, and the connection drops what arrives. */
    clear: noop,
    handlers: {
      [MessageType.FILE_OFFER]: receiveOffer,
      [MessageType.FILE_CHUNK]: receiveChunk,
      [MessageType.FILE_CANCEL]: receiveCancel,
    },
  };
}

export { createAttachments, shortName };
