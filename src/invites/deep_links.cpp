/*
 * Takes URLs apart just far enough to find an invite in one. parse_url checks the scheme, the
 * characters and any authority but keeps only the lower-case scheme and the fragment;
 * choose_invite returns the first fragment of the right shape. command_line_url picks a link from
 * the program's arguments, new_url_event writes a URL as a JSON array, and invite_from_event reads
 * such an array and hands its URLs to choose_invite. Nothing is shared between calls.
 */
#include "invites/deep_links.hpp"

#include "json/strict_json.hpp"

#include <algorithm>
#include <vector>

namespace korvel {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Characters a host can never hold (the URL standard's forbidden host code points, less the ones
// that end the host and so never reach it).
bool forbidden_in_host(char c) { return std::string_view("<>[\\]^|").find(c) != std::string_view::npos; }

bool valid_port(std::string_view port) {
  // The limit of five digits also keeps stoul in range. An empty port, as in "host:", is accepted.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit)) return false;
  return port.empty() || std::stoul(std::string(port)) <= 65535;
}

// The authority after "//": user information, then a host (a bracketed address allowed), then an
// optional port.
bool valid_authority(std::string_view authority) {
  // The last '@' ends the user information, so "a@b@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const auto address = authority.substr(1, close - 1);
    const bool hexadecimal = std::all_of(address.begin(), address.end(), [](char c) {
      return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.';
    });
    // "[::1]:80" leaves ":80" here; "[::1]80" leaves "80" and is refused.
    const auto rest = authority.substr(close + 1);
    return hexadecimal && !address.empty() && (rest.empty() || (rest.front() == ':' && valid_port(rest.substr(1))));
  }
  // Cut at the first colon, so "host:80:90" has the port "80:90", which is refused.
  const auto colon = authority.find(':');
  const auto host = authority.substr(0, colon);
  if (std::any_of(host.begin(), host.end(), forbidden_in_host)) return false;
  return colon == std::string_view::npos || valid_port(authority.substr(colon + 1));
}

bool room_id_character(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || c == '-'; }
bool secret_character(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '_'; }

bool is_invite_fragment(std::string_view fragment) {
  const auto dot = fragment.find('.');
  if (dot == std::string_view::npos) return false;
  const auto room = fragment.substr(0, dot);
  const auto secret = fragment.substr(dot + 1);
  // A fitting fragment has 36 + 1 + 22 = 59 characters. A second dot lands in secret and is
  // refused.
  return room.size() == 36 && std::all_of(room.begin(), room.end(), room_id_character) && secret.size() == 22 &&
         std::all_of(secret.begin(), secret.end(), secret_character);
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view text) {
  const auto colon = text.find(':');
  // An empty text has no colon, so front is not reached for it.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text.front())) return std::nullopt;
  ParsedUrl url;
  for (const char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme += lower(c);
  }
  const auto rest = text.substr(colon + 1);
  // Spaces and control characters: a parser strips or refuses them; a link carries none.
  if (std::any_of(rest.begin(), rest.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::nullopt;
  }
  const auto hash = rest.find('#');
  const auto before_fragment = rest.substr(0, hash);
  if (before_fragment.starts_with("//")) {
    // For "//host/path" the search finds 6, and 6 - 2 = 4 characters give "host". With no '/' or
    // '?' the length becomes huge and substr stops at the end.
    const auto authority = before_fragment.substr(2, before_fragment.find_first_of("/?", 2) - 2);
    if (!valid_authority(authority)) return std::nullopt;
  }
  // A bare '#' at the end gives an empty fragment, which differs from none.
  if (hash != std::string_view::npos) url.fragment = std::string(rest.substr(hash + 1));
  return url;
}

std::optional<std::string> choose_invite(std::span<const std::string> urls) {
  for (const auto& text : urls) {
    const auto url = parse_url(text);
    if (!url || !url->fragment || url->scheme != deep_link_scheme) continue;
    if (is_invite_fragment(*url->fragment)) return "#" + *url->fragment;
  }
  return std::nullopt;
}

std::optional<std::string> command_line_url(std::span<const std::string> arguments) {
  if (arguments.size() != 1) return std::nullopt;
  const auto url = parse_url(arguments.front());
  if (!url || url->scheme != deep_link_scheme) return std::nullopt;
  return arguments.front();
}

std::optional<std::string> invite_from_event(std::string_view payload) {
  const auto read = read_strict_json(payload);
  if (!read || !read->is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : *read) {
    // One item that is not a URL refuses the whole array, while a URL with another scheme passes
    // here and is skipped by choose_invite.
    if (!item.is_string() || !parse_url(item.get_ref<const std::string&>())) return std::nullopt;
    urls.push_back(item.get<std::string>());
  }
  return choose_invite(urls);
}

std::string new_url_event(const std::string& url) {
  // A command line may hold bytes that are not UTF-8; such a URL cannot be an invite anyway.
  return Json::array({url}).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvel
