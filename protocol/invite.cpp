/*
 * Builds and reads chat invites, which are a room id and a secret joined as a "#" fragment, alone
 * or behind an address. On the way out, the link builders put a prefix before what
 * invite_fragment_of makes. On the way in, invite_fragment finds the fragment and checks its
 * shape, and for an address also its origin through http_origin. parse_invite then checks the room
 * id fully and decodes the secret. The functions share only constants, and a refusal is an empty
 * optional.
 */
#include "protocol/invite.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace korvel::protocol {

namespace {

// A character's index is its 6-bit value ("A" is 0, "_" is 63): encoding indexes this table and
// decoding searches it, so the order matters to both.
constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// 16 bytes are 128 bits, and 22 characters of 6 bits hold 132, so four bits are spare. This must
// change together with SECRET_LENGTH.
constexpr std::size_t SECRET_TEXT_LENGTH = 22;

int base64url_value(char character) {
  auto at = ALPHABET.find(character);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The room-id-dot-secret part of an invite: 36 of 0-9, a-f and "-", ".", 22 base64url characters.
bool is_invite_body(std::string_view text) {
  // The size is tested first, so the index after it stays in range: 36 + 1 + 22 = 59 characters.
  if (text.size() != ROOM_ID_LENGTH + 1 + SECRET_TEXT_LENGTH || text[ROOM_ID_LENGTH] != '.') return false;
  // Dashes pass at any position here; is_room_id checks where they stand.
  for (char c : text.substr(0, ROOM_ID_LENGTH)) {
    if (!is_lower_hex(c) && c != '-') return false;
  }
  for (char c : text.substr(ROOM_ID_LENGTH + 1)) {
    if (base64url_value(c) < 0) return false;
  }
  return true;
}

// A bare invite, with or without its "#": the "#"-led fragment, or nothing.
std::optional<std::string> bare_invite(std::string_view text) {
  // Only one "#" is dropped. With a second one the text is 60 characters long and fails the size
  // check.
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (!is_invite_body(text)) return std::nullopt;
  return "#" + std::string(text);
}

// A dotted-decimal IPv4 address in its one canonical form.
bool is_canonical_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    auto dot = host.find('.');
    // Without a dot, find gives npos and substr takes all that remains, which is the last part.
    std::string_view part = host.substr(0, dot);
    // Three digits at most keep the value below 1000, so it can't overflow. "0" passes and "01"
    // doesn't; a trailing dot leaves an empty part and fails.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// An IPv6 address in brackets as the URL standard writes it: eight pieces in lower-case hex
// without leading zeros, the first longest run of two or more zero pieces as "::".
std::optional<std::string> ipv6_host(std::string_view literal) {
  std::array<std::uint8_t, 16> address{};
  // inet_pton wants a NUL-terminated string, hence the copy, and returns 1 only on success.
  if (inet_pton(AF_INET6, std::string(literal).c_str(), address.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  // The address is in network order, so the high byte comes first: 0x20 and 0x01 make 0x2001.
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = unsigned{address[2 * i]} << 8 | address[2 * i + 1];
  // Starting from length 1 means a single zero piece is never shortened, and a start of 8 means no
  // run was found. The strict comparison below keeps the first of two equal runs.
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    if (end - i > best_length) best_start = i, best_length = end - i;
    i = end == i ? i + 1 : end;
  }
  std::string out = "[";
  char piece[8];
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After an earlier piece one ":" is already written, so one more completes the "::". At the
      // front both are needed.
      out += i == 0 ? "::" : ":";
      // The loop's own increment makes the last step over the run.
      i += best_length - 1;
      continue;
    }
    std::snprintf(piece, sizeof piece, "%x", pieces[i]);
    out += piece;
    if (i < 7) out += ":";
  }
  return out + "]";
}

// A host name, IPv4 address or bracketed IPv6 literal, in lower case; nothing for what the URL
// standard would have to rewrite (percent-escapes, international names, short IPv4 forms).
std::optional<std::string> normal_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  std::string result;
  if (host.front() == '[') {
    // The shortest literal is "[::]", four characters.
    if (host.size() < 4 || host.back() != ']') return std::nullopt;
    return ipv6_host(host.substr(1, host.size() - 2));
  }
  for (char c : host) {
    if (!is_ascii_alpha(c) && !is_digit(c) && c != '.' && c != '-' && c != '_') return std::nullopt;
    result.push_back(lower(c));
  }
  // A name whose last label is a number is an IPv4 address to the URL standard.
  std::string_view last = result;
  // One trailing dot doesn't hide a number: "1.2.3.4." has the last label "4", counts as numeric,
  // and is then refused as not canonical.
  if (last.ends_with('.')) last.remove_suffix(1);
  last = last.substr(last.rfind('.') == std::string_view::npos ? 0 : last.rfind('.') + 1);
  // The name is already in lower case, so a label written with "0X" is caught too.
  bool numeric = !last.empty() && (std::all_of(last.begin(), last.end(), is_digit) || last.starts_with("0x"));
  if (numeric && !is_canonical_ipv4(result)) return std::nullopt;
  return result;
}

}  // namespace

std::string encode_base64url(ByteView bytes) {
  std::string text;
  // This is the exact length without padding: 16 bytes give (64 + 2) / 3 = 22.
  text.reserve((bytes.size() * 4 + 2) / 3);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (left > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
    if (left > 2) group |= bytes[i + 2];
    // A group of n bytes gives n + 1 characters. For 16 bytes, five full groups give 20 and the
    // last byte gives 2.
    for (std::size_t k = 0; k <= left; ++k) text.push_back(ALPHABET[(group >> (18 - 6 * k)) & 63]);
  }
  return text;
}

std::optional<Bytes> decode_base64url(std::string_view text) {
  // One character left over holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char character : text) {
    int value = base64url_value(character);
    if (value < 0) return std::nullopt;
    // At most 6 unread bits are waiting before 6 more arrive, so 16 bits are enough, and the mask
    // drops bits already written out.
    buffer = ((buffer << 6) | static_cast<std::uint32_t>(value)) & 0xffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  return bytes;
}

bool is_room_id(std::string_view text) {
  if (text.size() != ROOM_ID_LENGTH) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes split the id into groups of 8, 4, 4, 4 and 12.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  // Character 14 is the UUID version; character 19 carries the variant, whose top two bits must be
  // 10, hence 8, 9, a or b.
  return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

std::optional<Invite> parse_invite(std::string_view fragment) {
  if (fragment.empty() || fragment.front() != '#' || !is_invite_body(fragment.substr(1))) return std::nullopt;
  std::string_view room_id = fragment.substr(1, ROOM_ID_LENGTH);
  if (!is_room_id(room_id)) return std::nullopt;
  // The offset skips the "#", the room id and the ".".
  auto secret = decode_base64url(fragment.substr(2 + ROOM_ID_LENGTH));
  if (!secret || secret->size() != SECRET_LENGTH) return std::nullopt;
  return Invite{std::string(room_id), std::move(*secret)};
}

// Neither argument is checked here. A secret that isn't SECRET_LENGTH bytes makes a fragment that
// parse_invite refuses.
std::string invite_fragment_of(std::string_view room_id, ByteView secret) {
  return "#" + std::string(room_id) + "." + encode_base64url(secret);
}

std::string invite_link(std::string_view origin, std::string_view room_id, ByteView secret) {
  return std::string(origin) + "/" + invite_fragment_of(room_id, secret);
}

std::string app_link(std::string_view room_id, ByteView secret) {
  return std::string(APP_LINK_PREFIX) + invite_fragment_of(room_id, secret);
}

std::optional<std::string> http_origin(std::string_view url) {
  // As the URL standard does: C0 controls and spaces around go, tabs and newlines inside too.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  // The views below (rest, authority, host, port) point into this string, so it must outlive them.
  std::string text;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) scheme.push_back(lower(c));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal is full of colons, so its port is looked for only after the closing bracket:
  // "[::1]:8080" splits into "[::1]" and "8080".
  auto port_colon = authority.front() == '[' ? authority.find("]:") : authority.find(':');
  if (port_colon != std::string_view::npos) {
    std::size_t host_end = authority.front() == '[' ? port_colon + 1 : port_colon;
    host = authority.substr(0, host_end);
    port = authority.substr(host_end + 1);
  }
  auto normal = normal_host(host);
  if (!normal) return std::nullopt;
  std::string origin = scheme + "://" + *normal;
  if (!port.empty()) {
    if (!std::all_of(port.begin(), port.end(), is_digit)) return std::nullopt;
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    // The length test comes first so that stoul sees at most five digits and can't throw for
    // range.
    if (port.size() > 5 || std::stoul(std::string(port)) > 65535) return std::nullopt;
    // Leading zeros are already gone, so "0443" counts as the https default too.
    bool is_default = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    if (!is_default) origin += ":" + std::string(port);
  }
  return origin;
}

std::string socket_url(std::string_view origin) {
  std::string base = origin.starts_with("http") ? "ws" + std::string(origin.substr(4)) : std::string(origin);
  return base + "/ws";
}

std::optional<std::string> invite_fragment(std::string_view link, std::string_view origin) {
  std::string_view text = trim_white_space(link);
  if (auto bare = bare_invite(text)) return bare;
  auto link_origin = http_origin(text);
  // This is an exact text comparison, so `origin` must already be in the form http_origin returns.
  if (!link_origin || *link_origin != origin) return std::nullopt;
  auto hash = text.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view fragment = text.substr(hash);
  if (fragment.size() < 2) return std::nullopt;
  if (!is_invite_body(fragment.substr(1))) return std::nullopt;
  return std::string(fragment);
}

}  // namespace korvel::protocol
