#pragma once
// A chat's identity: the room id the server hands out, the 16-byte secret that only the two
// people hold, and the links that carry both (the secret only ever in the fragment, which no
// browser sends to a server). Also the base64url text of the secret and the server's addresses.
#include "protocol/bytes.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace korvel::protocol {

inline constexpr std::size_t SECRET_LENGTH = 16;
inline constexpr std::size_t ROOM_ID_LENGTH = 36;
inline constexpr std::string_view APP_LINK_PREFIX = "korvel://join";

// Base64url (RFC 4648, section 5) without padding.
std::string encode_base64url(ByteView bytes);
// Nothing for a text with any character outside the alphabet (padding and white space too) or a
// length of 4n + 1; bits left over in the final group are ignored.
std::optional<Bytes> decode_base64url(std::string_view text);

// A version-4 UUID in lower-case text: what only the server makes.
bool is_room_id(std::string_view text);

struct Invite {
  std::string room_id;
  Bytes secret;
};

// The invite a chat starts with: "#", room id, ".", the secret's 22 characters, and nothing else;
// nothing when any part is wrong (the chat then ends as invalid-link).
std::optional<Invite> parse_invite(std::string_view fragment);

// "#", room id, ".", secret text.
std::string invite_fragment_of(std::string_view room_id, ByteView secret);
// The server origin, "/", and the fragment.
std::string invite_link(std::string_view origin, std::string_view room_id, ByteView secret);
// "korvel://join" and the fragment.
std::string app_link(std::string_view room_id, ByteView secret);

// The origin of an absolute http or https address as the URL standard writes it (scheme and
// host in lower case, the port only when it isn't the scheme's default, no path, no "/"), or
// nothing for anything else. Hosts that need more than ASCII letters, digits, dots, hyphens or an
// IPv6 literal are refused rather than guessed at.
std::optional<std::string> http_origin(std::string_view url);

// The signaling endpoint of an origin: "http" becomes "ws" (so https becomes wss), then "/ws".
std::string socket_url(std::string_view origin);

// The invite fragment of a pasted or handed-over text: a bare room-id-dot-secret (with or without
// "#"), or an address on `origin` whose fragment is one; nothing otherwise. Its room id and
// secret are not yet checked (parse_invite does that).
std::optional<std::string> invite_fragment(std::string_view link, std::string_view origin);

}  // namespace korvel::protocol
