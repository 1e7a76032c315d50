#pragma once
// Invite links that reach the program from outside the page: "korvel://join#ROOM.SECRET" given
// on the command line, at start or by a later start of the program. Only the fragment matters;
// the host and path are whatever the link says.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::string_view deep_link_scheme = "korvel";

// What the invite choice needs of a URL: its scheme, lower-cased, and its fragment (what follows
// the first number sign), if it has one. Nothing is percent-decoded.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> fragment;
};

// Parses `text` as an absolute URL. Refused, as URL parsers refuse them: no scheme, spaces or
// control characters, a host with characters no host may hold, a port that is not a number up to
// 65535.
std::optional<ParsedUrl> parse_url(std::string_view text);

// The invite ("#" and the fragment) of the first URL that carries one: scheme `korvel`, fragment
// of a 36-character room id (digits, a to f, hyphens), a dot and a 22-character secret (base64url
// letters). None when no URL does.
std::optional<std::string> choose_invite(std::span<const std::string> urls);

// The URL a command line stands for: only a line of exactly one argument (after the program's
// name) that parses as a `korvel` URL counts.
std::optional<std::string> command_line_url(std::span<const std::string> arguments);

// The URLs of a new-URL event: a JSON array of strings that all parse as URLs; none otherwise.
std::optional<std::string> invite_from_event(std::string_view payload);

// The payload the new-URL event carries for one URL.
std::string new_url_event(const std::string& url);

}  // namespace korvel
