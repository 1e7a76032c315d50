// Reading pasted invite links and server addresses (korvel-cli's command line, a link from the
// other person): an origin read once reads back as itself, an invite fragment is "#" and a
// room-id-dot-secret, and one that parses names a room id and a 16-byte secret that write back
// to the same fragment.
#include "check.hpp"
#include "protocol/invite.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using korvel::fuzz::require;
using namespace korvel::protocol;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto origin = http_origin(text)) {
    require(http_origin(*origin) == origin, "an origin reads back as itself");
    require(socket_url(*origin).ends_with("/ws"), "its socket address ends in /ws");
    auto fragment = invite_fragment(text, *origin);
    if (fragment) require(fragment->size() == 60 && fragment->front() == '#', "a fragment has its form");
  }
  if (auto fragment = invite_fragment(text, "https://chat.example")) {
    require(fragment->size() == 60 && (*fragment)[37] == '.', "a fragment has its form");
    if (auto invite = parse_invite(*fragment)) {
      require(is_room_id(invite->room_id) && invite->secret.size() == SECRET_LENGTH, "an invite has its parts");
      require(invite_fragment_of(invite->room_id, invite->secret).substr(0, 38) == fragment->substr(0, 38),
              "it writes back to the same room");
    }
  }
  if (auto bytes = decode_base64url(text)) {
    require(decode_base64url(encode_base64url(*bytes)) == bytes, "decoded bytes encode and decode back");
  }
  return 0;
}
