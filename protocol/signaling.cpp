/*
 * Builds the client's signaling messages as compact JSON with keys in the order written, and reads
 * the server's so that bad input gives an empty or default value instead of an exception.
 */
#include "protocol/signaling.hpp"

#include <array>

namespace korvel::protocol {

namespace {

constexpr std::array<std::string_view, 4> OWN_CODES = {"unavailable", "expired", "rate-limited", "busy"};

}  // namespace

std::string create_message(bool relay) { return nlohmann::ordered_json{{"type", "create"}, {"relay", relay}}.dump(); }

std::string join_message(std::string_view room_id, bool relay) {
  // Invalid UTF-8 in the room id becomes U+FFFD; with the default handler dump() would throw.
  return nlohmann::ordered_json{{"type", "join"}, {"roomId", room_id}, {"relay", relay}}.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string signal_message(const SignalingMessage& signal) {
  nlohmann::ordered_json message{{"type", "signal"}};
  message["signal"] = signal;
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<SignalingMessage> read_signaling_message(std::string_view text) {
  // No JSON text holds a raw NUL, and the parser would take one for the end of its input.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The false turns parse exceptions off: bad text comes back as a discarded value, tested next.
  auto message = SignalingMessage::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  return message;
}

std::string end_reason_of_error(const SignalingMessage& error) {
  auto code = error.find("code");
  // A code that isn't a string, such as 429, falls through to "server-lost".
  if (code != error.end() && code->is_string()) {
    for (std::string_view own : OWN_CODES) {
      if (*code == own) return std::string(own);
    }
  }
  return "server-lost";
}

SignalingMessage ice_servers_of(const SignalingMessage& message) {
  auto list = message.find("iceServers");
  return list != message.end() && list->is_array() ? *list : SignalingMessage::array();
}

}  // namespace korvel::protocol
