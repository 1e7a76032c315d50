/*
 * Turns signaling messages into steps for either end of a chat being set up, and prepares text for
 * the terminal, for sending and for the end screen. Each flow's handle() updates its own state and
 * returns a step saying what the caller has to do; an empty step asks for nothing. Two flags only
 * ever go from false to true: connecting_ stops a second start, and ended_, set by end(), makes
 * later calls return an empty step, so a flow gives one end reason. The creator's flow needs a
 * valid `created` before a `peer-joined` counts.
 */
#include "creator_flow.hpp"

#include "protocol/invite.hpp"
#include "protocol/messages.hpp"

#include <array>
#include <utility>

namespace korvel::cli {

namespace {

struct EndRow {
  std::string_view reason;
  std::string_view title;
  std::string_view text;
};

// The size is written out: one row more than it says doesn't compile, and a larger size would
// leave blank rows at the end.
constexpr std::array<EndRow, 15> END_ROWS = {{
    {"you-ended", "Chat ended", "You ended the chat. Its messages are gone from this page."},
    {"peer-ended", "Chat ended", "The other person ended the chat. Its messages are gone from this page."},
    {"mismatch", "Chat closed: the codes didn\u2019t match",
     "Someone may have been listening in. Start a new chat and send the link a different way."},
    {"peer-mismatch", "Chat closed: the codes didn\u2019t match",
     "The other person saw a different code, so someone may have been listening in. Start a new chat and send the "
     "link a different way."},
    {"handshake-failed", "Couldn\u2019t secure the chat",
     "The secure connection couldn\u2019t be set up. The link may be wrong, or something is interfering. Start a new "
     "chat."},
    {"tampered", "Chat closed for safety",
     "Something unexpected arrived over the secure connection, so the chat was closed. Start a new chat."},
    {"network-lost", "Connection lost", "The connection dropped and couldn\u2019t recover."},
    {"invalid-link", "This link is incomplete",
     "Part of the invite link is missing. Ask for the full link and open it again."},
    {"peer-left", "They left",
     "The other person closed the chat or lost their connection. Its messages are gone from this page."},
    {"expired", "Invite expired", "Nobody joined in time. Start a new chat to get a fresh link."},
    {"unavailable", "This link can\u2019t be used",
     "It was already used, it expired, or the person who made it closed their tab. Ask them for a new link."},
    {"connect-failed", "Couldn\u2019t connect",
     "A direct connection couldn\u2019t be made. A firewall or a strict network may be blocking it. Try another "
     "network, like the same Wi-Fi for both of you."},
    {"server-lost", "Couldn\u2019t reach the server", "The connection to the server was lost before the chat started."},
    {"rate-limited", "Too many new chats",
     "Too many chats were started from your network. Wait a minute and try again."},
    {"busy", "The server is busy", "Too many chats are open right now. Try again in a little while."},
}};

}  // namespace

std::string printable_line(std::string_view text) {
  constexpr std::string_view LINE_BREAK = "\u2424";
  constexpr std::string_view REPLACEMENT = "\uFFFD";
  std::string line;
  line.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      // "\r\n" is one break.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      line += LINE_BREAK;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      line += REPLACEMENT;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // The C1 controls U+0080 to U+009F, which some terminals take as escape sequences too.
      line += REPLACEMENT;
      // The control is two bytes long; without this skip its second byte would be copied as a
      // stray continuation byte.
      ++i;
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  return line;
}

// Cuts only between characters, counting in UTF-16 units while it walks UTF-8 bytes. `max_units`
// has to be at least 2, the width of the widest piece.
std::vector<std::string> texts_to_send(std::string_view line, std::size_t max_units) {
  std::vector<std::string> texts;
  std::string text;
  std::size_t units = 0;
  for (std::size_t i = 0; i < line.size();) {
    auto c = static_cast<unsigned char>(line[i]);
    // The lead byte gives the length of the character; a continuation byte in that place gets 0
    // and so counts as invalid.
    std::size_t length = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    std::string_view point = length > 0 && i + length <= line.size() ? line.substr(i, length) : std::string_view();
    bool valid = !point.empty() && protocol::is_valid_utf8(protocol::view_of(point));
    std::string_view piece = valid ? point : std::string_view("\uFFFD");
    // A four-byte character lies above U+FFFF and takes a surrogate pair; all others, and the
    // replacement, take one unit.
    std::size_t piece_units = valid && length == 4 ? 2 : 1;
    // With a limit of 255 and 254 units gathered, an emoji of 2 units would make 256, so the text
    // goes out at 254 and the emoji opens the next one.
    if (units + piece_units > max_units) {
      texts.push_back(std::move(text));
      text.clear();
      units = 0;
    }
    text += piece;
    units += piece_units;
    i += valid ? length : 1;
  }
  // An empty line therefore gives no texts at all, not one empty text.
  if (!text.empty()) texts.push_back(std::move(text));
  return texts;
}

EndText end_text(std::string_view reason) {
  for (const EndRow& row : END_ROWS) {
    if (row.reason == reason) return {std::string(row.title), std::string(row.text)};
  }
  // A reason without a row gets the words of "network-lost".
  return {"Connection lost", "The connection dropped and couldn\u2019t recover."};
}

CreatorStep CreatorFlow::end(std::string reason) {
  ended_ = true;
  CreatorStep step;
  step.ended = std::move(reason);
  return step;
}

CreatorStep CreatorFlow::handle(const protocol::SignalingMessage& message) {
  if (ended_) return {};
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return {};
  const std::string& kind = type->get_ref<const std::string&>();
  CreatorStep step;
  if (kind == "created" && !connecting_) {
    auto room = message.find("roomId");
    // The type is tested first because get() throws on anything but a string. A bad id returns
    // before any state changes, so an earlier room and its link stay in force.
    if (room == message.end() || !room->is_string() || !protocol::is_room_id(room->get<std::string>())) return {};
    room_id_ = room->get<std::string>();
    ice_servers_ = protocol::ice_servers_of(message);
    step.invite_link = protocol::invite_link(origin_, room_id_, secret_.view());
  } else if (kind == "peer-joined" && !connecting_ && !room_id_.empty()) {
    auto list = message.find("iceServers");
    // A list sent along with the join replaces the one from `created`; without an array the
    // earlier one stays.
    if (list != message.end() && list->is_array()) ice_servers_ = *list;
    connecting_ = true;
    step.peer_joined = true;
  } else if (kind == "peer-left") {
    return end("peer-left");
  } else if (kind == "error") {
    return end(protocol::end_reason_of_error(message));
  }
  return step;
}

CreatorStep CreatorFlow::socket_closed() {
  // A close that follows a `peer-left` or an `error` doesn't replace the reason already given.
  if (ended_) return {};
  return end("server-lost");
}

JoinerStep JoinerFlow::end(std::string reason) {
  ended_ = true;
  JoinerStep step;
  step.ended = std::move(reason);
  return step;
}

JoinerStep JoinerFlow::handle(const protocol::SignalingMessage& message) {
  if (ended_) return {};
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return {};
  const std::string& kind = type->get_ref<const std::string&>();
  // A second `joined` falls through to the empty step, so the connection is started once and its
  // server list stays as it was.
  if (kind == "joined" && !connecting_) {
    ice_servers_ = protocol::ice_servers_of(message);
    connecting_ = true;
    JoinerStep step;
    step.joined = true;
    return step;
  }
  if (kind == "peer-left") return end("peer-left");
  if (kind == "error") return end(protocol::end_reason_of_error(message));
  return {};
}

JoinerStep JoinerFlow::socket_closed() {
  if (ended_) return {};
  return end("server-lost");
}

}  // namespace korvel::cli
