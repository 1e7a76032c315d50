#pragma once
// The signaling protocol as the client speaks it: one JSON object per text message over the
// WebSocket at "/ws" of the server origin. These are the messages this side writes and how it
// reads what the server writes; the socket itself is signaling_client.hpp.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvel::protocol {

using SignalingMessage = nlohmann::json;

// {"type":"create","relay":…}: the one who starts a chat asks for a room.
std::string create_message(bool relay);
// {"type":"join","roomId":…,"relay":…}: the one who opened an invite asks to join its room.
std::string join_message(std::string_view room_id, bool relay);
// {"type":"signal","signal":…}: a description or candidate for the other side, passed on unchanged.
std::string signal_message(const SignalingMessage& signal);

// A message from the server: the object a text message holds, or nothing for text that isn't
// JSON or holds anything but an object.
std::optional<SignalingMessage> read_signaling_message(std::string_view text);

// The end reason of an `error` message: unavailable, expired, rate-limited and busy are their
// own; any other code, or none, is server-lost.
std::string end_reason_of_error(const SignalingMessage& error);

// The ICE server list of `created` or `joined`: a value that isn't a list counts as empty.
SignalingMessage ice_servers_of(const SignalingMessage& message);

}  // namespace korvel::protocol
