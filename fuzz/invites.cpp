// Invite links from outside the page (the command line, a later start's new-URL event): whatever
// the URLs hold, a chosen invite is "#" with a 36-character room id of digits, a to f and
// hyphens, a dot and a 22-character base64url secret, and it is the fragment of one of the given
// korvel URLs. The URLs of an event come back through the event's own payload.
#include "check.hpp"
#include "invites/deep_links.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using korvel::fuzz::require;

bool room_character(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; }

bool secret_character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

bool is_invite(const std::string& invite) {
  if (invite.size() != 1 + 36 + 1 + 22 || invite[0] != '#' || invite[37] != '.') return false;
  for (std::size_t i = 1; i < 37; ++i) {
    if (!room_character(invite[i])) return false;
  }
  for (std::size_t i = 38; i < invite.size(); ++i) {
    if (!secret_character(invite[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> urls;
  const int count = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < count; ++i) {
    std::string url = in.ConsumeBool() ? "korvel://join#" : "";
    url += in.ConsumeRandomLengthString(80);
    urls.push_back(url);
  }
  if (const auto invite = korvel::choose_invite(urls)) {
    require(is_invite(*invite), "an invite is a room id and a secret");
    bool from_a_url = false;
    for (const auto& url : urls) {
      const auto parsed = korvel::parse_url(url);
      from_a_url = from_a_url ||
                   (parsed && parsed->scheme == "korvel" && parsed->fragment && "#" + *parsed->fragment == *invite);
    }
    require(from_a_url, "an invite is the fragment of one of the korvel URLs");
  }
  for (const auto& url : urls) {
    const auto parsed = korvel::parse_url(url);
    if (!parsed) continue;
    require(!parsed->scheme.empty(), "a parsed URL has a scheme");
    require(korvel::invite_from_event(korvel::new_url_event(url)) == korvel::choose_invite(std::vector{url}),
            "an event carries its URL's invite");
  }
  (void)korvel::command_line_url(urls);
  (void)korvel::invite_from_event(in.ConsumeRemainingBytesAsString());
  return 0;
}
