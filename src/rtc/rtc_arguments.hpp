#pragma once
// What the page's peer-connection commands carry, checked and put in the form the native WebRTC
// takes. Everything here comes from the page, and the ICE servers from the signaling server
// through it, so each value is checked before it reaches GStreamer.
#include "common/result.hpp"
#include "json/strict_json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

struct IceConfig {
  std::optional<std::string> stun;  // stun://host:port; the native WebRTC takes one
  std::vector<std::string> turn;    // turn(s)://user:password@host:port[?transport=...]
  bool relay_only = false;
};

struct Description {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

struct RemoteCandidate {
  std::string line;  // "candidate:..."
  std::optional<std::string> mid;
  std::optional<std::uint32_t> mline_index;
};

// Each parser returns the value, or why it was refused.
Result<IceConfig> parse_ice_config(const Json& config);
Result<Description> parse_description(const Json& description);
Result<RemoteCandidate> parse_candidate(const Json& candidate);

// Whether a remote description is one data-channel section (SCTP over DTLS) and nothing else, in
// at most max_session_description bytes: what the first offer and answer of a chat are. They come
// through the signaling server, which anyone may run or reach into, before the chat's encrypted
// channel can vouch for anything; media are negotiated only later, over that channel. Fails with
// the reason when it is not.
inline constexpr std::size_t max_session_description = 8 * 1024;
Result<void> is_data_channel_session(std::string_view sdp);

// The connection id of the x-rtc-peer header: decimal digits only, no sign, within 32 bits.
std::optional<std::uint32_t> parse_peer_header(std::string_view text);

// One ICE server address in the form the native WebRTC takes, or nothing when it is not a stun:,
// turn: or turns: address (RFC 7064/7065) it can use.
std::optional<std::string> native_ice_url(std::string_view url, std::string_view username, std::string_view credential);

}  // namespace korvel
