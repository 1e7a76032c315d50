/*
 * Turns the page's JSON arguments into typed values, or refuses them with a reason the caller can
 * hand back. A parser checks a member's type and size before it copies the value out, and the
 * first failure ends it. ICE addresses pass through native_ice_url, which takes scheme, host, port
 * and query apart and puts them together again in the native form. is_data_channel_session reads
 * plain SDP text and parse_peer_header a header value, so both work without JSON. Nothing here
 * keeps state between calls.
 */
#include "rtc/rtc_arguments.hpp"

#include <cctype>

namespace korvel {

namespace {

// The failure messages below spell these limits out as 16, 262144 and 1024, so a changed limit
// needs its message changed too.
constexpr std::size_t max_ice_servers = 16;
constexpr std::size_t max_urls = 16;
constexpr std::size_t max_sdp = 256 * 1024;
constexpr std::size_t max_candidate = 1024;

// Refuses an empty text, a sign and a space. Callers rely on this before std::stoul and
// std::stoull, which throw on text without digits and accept a leading minus.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Percent-escapes all but RFC 3986's unreserved characters: time-limited TURN user names hold a
// colon, and base64 passwords hold "/", "+" and "=", which would otherwise end the user part.
std::string escape_userinfo(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // std::isalnum is undefined for a negative char, and shifting one would index outside `hex`,
    // so the byte is made unsigned first.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // A colon is 0x3A: hex[3] is "3" and hex[10] is "A", which gives "%3A".
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0x0f]);
    }
  }
  return out;
}

// Looks at characters and length only and resolves nothing. A host in brackets may hold hex
// digits, colons and dots, the dots being for an IPv6 address that ends in IPv4 form.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[') {
    // "[]" has two characters, so the minimum of three refuses an empty address.
    if (host.back() != ']' || host.size() < 3) return false;
    for (const char c : host.substr(1, host.size() - 2)) {
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return false;
    }
    return true;
  }
  for (const char c : host) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '.') return false;
  }
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port" with the port defaulted; nothing when malformed.
std::optional<std::string> host_and_port(std::string_view text, std::string_view default_port) {
  std::string_view host = text;
  std::string_view port = default_port;
  // A colon starts the port only when it stands after the bracket. In "[::1]" the last colon is at
  // 2 and the bracket at 4, so the default port stays; in "[::1]:3479" the colon at 5 splits. A
  // bare "::1" is split into ":" and "1", and valid_host refuses the ":".
  const auto close = text.rfind(']');
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The order matters: is_digits and the five-character limit come before std::stoul, so it can't
  // throw and reads 99999 at most. "host:" leaves an empty port, which is_digits refuses.
  if (!valid_host(host) || !is_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535) {
    return std::nullopt;
  }
  return std::string(host) + ":" + std::string(port);
}

// A member that may be missing or null, and is text otherwise.
Result<std::optional<std::string>> optional_text(const Json& record, const char* name) {
  // The result has two layers: a Failure for the wrong type, an empty optional for a missing or
  // null member. Callers test the first before they look at the second.
  const auto found = record.find(name);
  if (found == record.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) return Failure{std::string("\"") + name + "\" must be text"};
  return std::optional<std::string>{found->get<std::string>()};
}

}  // namespace

std::optional<std::string> native_ice_url(std::string_view url, std::string_view username,
                                          std::string_view credential) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) return std::nullopt;  // not the form RFC 7064/7065 define
  std::string_view query;
  // The query is cut off before the host is read, since valid_host would refuse its "?" and "=". A
  // bare "?" at the end leaves an empty query and counts as none.
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (scheme == "stun") {
    if (!query.empty()) return std::nullopt;
    const auto address = host_and_port(rest, "3478");
    if (!address) return std::nullopt;
    return "stun://" + *address;
  }
  if (scheme == "turn" || scheme == "turns") {
    if (!query.empty() && query != "transport=udp" && query != "transport=tcp") return std::nullopt;
    // parse_ice_config passes an empty text for a missing credential, so missing and empty are
    // refused alike.
    if (username.empty() || credential.empty()) return std::nullopt;
    const auto address = host_and_port(rest, scheme == "turns" ? "5349" : "3478");
    if (!address) return std::nullopt;
    return scheme + "://" + escape_userinfo(username) + ":" + escape_userinfo(credential) + "@" + *address +
           (query.empty() ? "" : "?" + std::string(query));
  }
  return std::nullopt;
}

// One bad server refuses the whole configuration; none is skipped. A missing or null "iceServers"
// is a valid configuration without servers, while a null "relayOnly" is refused.
Result<IceConfig> parse_ice_config(const Json& config) {
  if (!config.is_object()) return Failure{"the configuration must be an object"};
  IceConfig result;
  if (const auto relay = config.find("relayOnly"); relay != config.end()) {
    if (!relay->is_boolean()) return Failure{"\"relayOnly\" must be true or false"};
    result.relay_only = relay->get<bool>();
  }
  const auto servers = config.find("iceServers");
  if (servers == config.end() || servers->is_null()) return result;
  if (!servers->is_array() || servers->size() > max_ice_servers) {
    return Failure{"\"iceServers\" must be a list of at most 16 servers"};
  }
  for (const Json& server : *servers) {
    if (!server.is_object()) return Failure{"an ICE server must be an object"};
    const auto username = optional_text(server, "username");
    if (!username) return Failure{username.error()};
    const auto credential = optional_text(server, "credential");
    if (!credential) return Failure{credential.error()};
    const auto urls = server.find("urls");
    std::vector<std::string> list;
    // A single text is treated as a list of one. A missing member, another type and a list that is
    // too long share the last branch; an empty list passes and adds nothing.
    if (urls != server.end() && urls->is_string()) {
      list.push_back(urls->get<std::string>());
    } else if (urls != server.end() && urls->is_array() && urls->size() <= max_urls) {
      for (const Json& url : *urls) {
        if (!url.is_string()) return Failure{"an ICE server address must be text"};
        list.push_back(url.get<std::string>());
      }
    } else {
      return Failure{"an ICE server needs \"urls\": text or a list of at most 16"};
    }
    for (const auto& url : list) {
      // The texts made by value_or live until this statement ends, which is long enough because
      // native_ice_url returns a string of its own.
      const auto native = native_ice_url(url, username->value_or(""), credential->value_or(""));
      if (!native) return Failure{"unusable ICE server address \"" + url + "\""};
      // The first STUN address wins. Later ones must still be well formed but are dropped, while
      // TURN addresses are all kept in order.
      if (native->starts_with("stun://")) {
        if (!result.stun) result.stun = *native;
      } else {
        result.turn.push_back(*native);
      }
    }
  }
  return result;
}

Result<Description> parse_description(const Json& description) {
  if (!description.is_object()) return Failure{"the description must be an object"};
  const auto type = description.find("type");
  const auto sdp = description.find("sdp");
  // The tests stop at the first that holds, so get is reached only for text. Other SDP types, such
  // as "rollback", are refused.
  if (type == description.end() || !type->is_string() ||
      (type->get<std::string>() != "offer" && type->get<std::string>() != "answer")) {
    return Failure{"the description's type must be \"offer\" or \"answer\""};
  }
  // This is the wide limit; is_data_channel_session holds a description to 8192 bytes.
  if (sdp == description.end() || !sdp->is_string() || sdp->get<std::string>().empty() ||
      sdp->get<std::string>().size() > max_sdp) {
    return Failure{"the description's sdp must be text of at most 262144 bytes"};
  }
  return Description{type->get<std::string>(), sdp->get<std::string>()};
}

Result<RemoteCandidate> parse_candidate(const Json& candidate) {
  if (!candidate.is_object()) return Failure{"the candidate must be an object"};
  const auto line = candidate.find("candidate");
  if (line == candidate.end() || !line->is_string() || line->get<std::string>().empty() ||
      line->get<std::string>().size() > max_candidate) {
    return Failure{"the candidate line must be text of 1 to 1024 bytes"};
  }
  RemoteCandidate result;
  result.line = line->get<std::string>();
  // Takes a line copied from an SDP attribute as well: "a=candidate:1 ..." loses its first two
  // characters.
  if (result.line.starts_with("a=")) result.line.erase(0, 2);
  if (!result.line.starts_with("candidate:") || result.line.find_first_of("\r\n") != std::string::npos) {
    return Failure{"the candidate line must start with \"candidate:\" and hold one line"};
  }
  auto mid = optional_text(candidate, "sdpMid");
  if (!mid) return Failure{mid.error()};
  result.mid = std::move(*mid);
  if (const auto index = candidate.find("sdpMLineIndex"); index != candidate.end() && !index->is_null()) {
    // The range is checked on the 64-bit value, so the cast to 32 bits below can't change it.
    if (!index->is_number_integer() || index->get<std::int64_t>() < 0 || index->get<std::int64_t>() > 1024) {
      return Failure{"\"sdpMLineIndex\" must be a whole number from 0 to 1024"};
    }
    result.mline_index = static_cast<std::uint32_t>(index->get<std::int64_t>());
  }
  // One of the two is enough, and both are kept when both are given.
  if (!result.mid && !result.mline_index)
    return Failure{"the candidate names neither \"sdpMid\" nor \"sdpMLineIndex\""};
  return result;
}

Result<void> is_data_channel_session(std::string_view sdp) {
  if (sdp.size() > max_session_description) return Failure{"the description is larger than 8192 bytes"};
  std::size_t sections = 0;
  bool data_channel = false;
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // A last line without a line break leaves `end` at npos, which has to be caught: npos + 1
    // wraps to 0, and the loop would read the same text for ever.
    sdp = end == std::string_view::npos ? std::string_view{} : sdp.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("m=")) continue;
    ++sections;
    // "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", or the older "DTLS/SCTP 5000".
    std::string_view rest = line.substr(2);
    // Takes the next word off the front of `rest`. When words run out it gives empty ones, which
    // fail the comparisons below, so a short line needs no check of its own.
    const auto word = [&rest] {
      const auto space = rest.find(' ');
      std::string_view taken = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space + 1);
      return taken;
    };
    const auto media = word();
    word();  // the port
    const auto protocol = word();
    // Tells about the latest section only, which is enough because exactly one is allowed. What
    // remains after the protocol must be a single word, such as "webrtc-datachannel" or "5000".
    data_channel = media == "application" && (protocol == "UDP/DTLS/SCTP" || protocol == "DTLS/SCTP") &&
                   !rest.empty() && rest.find(' ') == std::string_view::npos;
  }
  if (sections != 1 || !data_channel) {
    return Failure{"the description must hold one data channel section and nothing else"};
  }
  return {};
}

// Ten digits are as many as 4294967295 has, so std::stoull reads 9999999999 at most and can't
// overflow. "4294967296" then fails the range check.
std::optional<std::uint32_t> parse_peer_header(std::string_view text) {
  if (!is_digits(text) || text.size() > 10) return std::nullopt;
  const auto value = std::stoull(std::string(text));
  if (value > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace korvel
