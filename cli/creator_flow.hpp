#pragma once
// What the creator of a chat does with each message from the signaling server before the chat
// opens, as pure logic: a `created` with a valid room id gives the invite link (a further one
// replaces it), a `peer-joined` once there is a room starts the connection, `peer-left` and
// `error` end the chat with their reason, anything else is ignored; and once ended, everything is.
#include "protocol/bytes.hpp"
#include "protocol/crypto.hpp"
#include "protocol/signaling.hpp"

#include <optional>
#include <string>
#include <vector>

namespace korvel::cli {

struct CreatorStep {
  std::optional<std::string> invite_link;  // show it (again)
  bool peer_joined = false;                // build the connection as creator
  std::optional<std::string> ended;        // the end reason
};

class CreatorFlow {
 public:
  CreatorFlow(std::string origin, protocol::ByteView secret) : origin_(std::move(origin)), secret_(secret) {}

  CreatorStep handle(const protocol::SignalingMessage& message);
  // The signaling socket closed unasked.
  CreatorStep socket_closed();

  const std::string& room_id() const { return room_id_; }
  const protocol::SignalingMessage& ice_servers() const { return ice_servers_; }
  bool ended() const { return ended_; }

 private:
  CreatorStep end(std::string reason);

  std::string origin_;
  protocol::SecretBytes secret_;
  std::string room_id_;
  protocol::SignalingMessage ice_servers_ = protocol::SignalingMessage::array();
  bool connecting_ = false;
  bool ended_ = false;
};

// The joiner's side: a `joined` while joining starts the connection, `peer-left` and `error` end
// the chat with their reason, anything else is ignored; once ended, everything is.
struct JoinerStep {
  bool joined = false;               // build the connection as joiner
  std::optional<std::string> ended;  // the end reason
};

class JoinerFlow {
 public:
  JoinerStep handle(const protocol::SignalingMessage& message);
  JoinerStep socket_closed();

  const protocol::SignalingMessage& ice_servers() const { return ice_servers_; }
  bool ended() const { return ended_; }

 private:
  JoinerStep end(std::string reason);

  protocol::SignalingMessage ice_servers_ = protocol::SignalingMessage::array();
  bool connecting_ = false;
  bool ended_ = false;
};

// The other person's text as one line that is safe to print: a line break becomes "␤" and every
// other control character (escape sequences included, which a terminal would act on) "�".
std::string printable_line(std::string_view text);

// A line the person typed as the texts it goes out in: valid UTF-8 (a byte that isn't becomes
// "�"), each at most `max_units` UTF-16 code units, since the other side refuses longer texts.
std::vector<std::string> texts_to_send(std::string_view line, std::size_t max_units);

// The title and text of an end reason, as the chat's end screen words them.
struct EndText {
  std::string title;
  std::string text;
};
EndText end_text(std::string_view reason);

}  // namespace korvel::cli
