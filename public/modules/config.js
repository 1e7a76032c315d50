// Values both ends of a chat must agree on, and the page's own limits and timers.
// Kept in one place so that the sender's and the receiver's rules cannot drift apart.

/** Data bytes per file chunk: with the chunk header, the record byte and the tag a frame stays under 64 KiB. */
const CHUNK_SIZE = 60 * 1024;

/** Largest file offered or accepted, in bytes. */
const MAX_FILE_SIZE = 100 * 1024 * 1024;

/** Longest chat text, in UTF-16 code units. */
const MAX_TEXT_LENGTH = 10000;

/** Files received at the same time. */
const MAX_INCOMING_TRANSFERS = 3;

/** Bytes one chat accepts in all; received files stay in memory until the chat ends. */
const MAX_INCOMING_TOTAL = 500 * 1024 * 1024;

/** Image types ever shown inline; anything else is a download. */
const INLINE_IMAGE_TYPES = Object.freeze(["image/jpeg", "image/png", "image/gif", "image/webp"]);

/** Audio types ever played inline; anything else is a download. */
const INLINE_AUDIO_TYPES = Object.freeze(["audio/webm", "audio/ogg", "audio/mp4"]);

/** Longest side, in pixels, of an image after it has been cleaned for sending. */
const IMAGE_MAX_DIMENSION = 2560;

/** A voice recording is sent by itself when it reaches this length. */
const MAX_RECORDING_MS = 300000;

/** From building the connection until the data channel must be open. */
const CONNECT_TIMEOUT_MS = 20 * 1000;

/** From the data channel's opening until the handshake must be complete. */
const HANDSHAKE_TIMEOUT_MS = 10 * 1000;

/** The typing announcement is repeated after more than this while the person types. */
const TYPING_SEND_INTERVAL_MS = 3000;

/** How long the other person's typing signal is shown without a new one. */
const TYPING_DISPLAY_MS = 6000;

/** Own text messages can be edited while younger than this. */
const EDIT_WINDOW_MS = 15 * 60 * 1000;

/** The other side's edit is taken while its message is at most this old here: a minute's slack for clocks and the trip. */
const EDIT_ACCEPT_MS = 16 * 60 * 1000;

/** How long an outgoing call waits for an answer and an incoming call rings. */
const CALL_RING_TIMEOUT_MS = 45000;

export {
  CHUNK_SIZE,
  MAX_FILE_SIZE,
  MAX_TEXT_LENGTH,
  MAX_INCOMING_TRANSFERS,
  MAX_INCOMING_TOTAL,
  INLINE_IMAGE_TYPES,
  INLINE_AUDIO_TYPES,
  IMAGE_MAX_DIMENSION,
  MAX_RECORDING_MS,
  CONNECT_TIMEOUT_MS,
  HANDSHAKE_TIMEOUT_MS,
  TYPING_SEND_INTERVAL_MS,
  TYPING_DISPLAY_MS,
  CALL_RING_TIMEOUT_MS,
  EDIT_WINDOW_MS,
  EDIT_ACCEPT_MS,
};
