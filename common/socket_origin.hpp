#pragma once
// The origin of the signaling socket, which both the website's policy and the desktop
// program's policy name.
#include <string>
#include <string_view>

namespace korvel {

// "ws://host:port" or "wss://host" for an http(s) origin; empty when it is not one.
std::string socket_origin_for(std::string_view http_origin);

// True for a Host header value that is safe to repeat in a header: a DNS name, IPv4 or
// bracketed IPv6 address, with an optional port.
bool is_plain_host(std::string_view host);

}  // namespace korvel
