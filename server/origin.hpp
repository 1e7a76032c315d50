#pragma once

// Which origin the signaling socket has, as the website's pages are told it.

#include <string>
#include <string_view>

namespace korvel::server {

// "ws://host:port" or "wss://host" for an http(s) origin; empty when it is not one.
std::string socketOriginFor(std::string_view httpOrigin);

// The socket origin for a page requested with `host` as its Host header over plain HTTP or TLS.
// A configured public origin wins over the header; empty when neither gives a safe one.
std::string socketOriginOfRequest(std::string_view publicOrigin, std::string_view host, bool tls);

// True for a Host header value that is safe to repeat in a header: a DNS name, IPv4 or
// bracketed IPv6 address, with an optional port.
bool isPlainHost(std::string_view host);

}  // namespace korvel::server
