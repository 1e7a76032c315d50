#pragma once

// Which origin the signaling socket has, as the website's pages are told it, and which page
// origins may open it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::server {

// The socket origin for a page requested with `host` as its Host header over plain HTTP or TLS.
// A configured public origin wins over the header; empty when neither gives a safe one.
std::string socket_origin_of_request(std::string_view public_origin, std::string_view host, bool tls);

// The pages that may use /ws from a browser. The check keeps other web pages from running chats
// (and drawing relay credentials) on this server from their visitors' browsers; it is not
// authentication, so a request without Origin, which no browser sends, is let in.
struct OriginPolicy {
  std::string public_origin;                 // empty: the origin of each request's own Host
  std::vector<std::string> allowed_origins;  // more origins, as given on the command line
  // The port the server listens on when it listens on loopback only (development): pages on
  // http://localhost, 127.0.0.1 and [::1] at that port may then connect. 0: none.
  std::uint16_t development_port = 0;
};

bool origin_allowed(const OriginPolicy& policy, std::string_view origin, std::string_view host, bool tls);

// An origin as the command line may give it: scheme "://" host [":" port], nothing after, written
// the way browsers send it (lower case, no default port). Empty when it is not one.
std::string normalized_origin(std::string_view text);

}  // namespace korvel::server
