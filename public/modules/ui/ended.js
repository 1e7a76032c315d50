// What the end screen says for each reason a chat ended or could not start.

const row = (title, text) => Object.freeze({ title, text });

/** End reason → title and text of the end screen. */
const ENDED = new Map(
  Object.entries({
    "you-ended": row("Chat ended", "You ended the chat. Its messages are gone from this page."),
    "peer-ended": row("Chat ended", "The other person ended the chat. Its messages are gone from this page."),
    "peer-left": row("They left", "The other person closed the chat or lost their connection. Its messages are gone from this page."),
    "mismatch": row("Chat closed: the codes didn’t match", "Someone may have been listening in. Start a new chat and send the link a different way."),
    "peer-mismatch": row("Chat closed: the codes didn’t match", "The other person saw a different code, so someone may have been listening in. Start a new chat and send the link a different way."),
    "expired": row("Invite expired", "Nobody joined in time. Start a new chat to get a fresh link."),
    "unavailable": row("This link can’t be used", "It was already used, it expired, or the person who made it closed their tab. Ask them for a new link."),
    "invalid-link": row("This link is incomplete", "Part of the invite link is missing. Ask for the full link and open it again."),
    "connect-failed": row("Couldn’t connect", "A direct connection couldn’t be made. A firewall or a strict network may be blocking it. Try another network, like the same Wi-Fi for both of you."),
    "handshake-failed": row("Couldn’t secure the chat", "The secure connection couldn’t be set up. The link may be wrong, or something is interfering. Start a new chat."),
    "tampered": row("Chat closed for safety", "Something unexpected arrived over the secure connection, so the chat was closed. Start a new chat."),
    "network-lost": row("Connection lost", "The connection dropped and couldn’t recover."),
    "server-lost": row("Couldn’t reach the server", "The connection to the server was lost before the chat started."),
    "rate-limited": row("Too many new chats", "Too many chats were started from your network. Wait a minute and try again."),
    "busy": row("The server is busy", "Too many chats are open right now. Try again in a little while."),
    "unsupported": row("This browser isn’t supported", "Korvel needs a current browser with WebRTC and Web Crypto, opened over HTTPS."),
  }),
);

/** Reasons that suggest someone interfered: the end screen takes the warning tone. */
const WARNINGS = new Set(["mismatch", "peer-mismatch", "handshake-failed", "tampered"]);

// Anything the table doesn't know reads as a lost connection, which is the honest fallback.
const FALLBACK = "network-lost";

/**
 * @param {unknown} reason
 * @returns {{title: string, text: string, tone: "warning"|"neutral"}}
 */
function endedFor(reason) {
  const known = ENDED.get(reason);
  const { title, text } = known ?? ENDED.get(FALLBACK);
  const tone = known && WARNINGS.has(reason) ? "warning" : "neutral";
  return { title, text, tone };
}

export { ENDED, WARNINGS, endedFor };
