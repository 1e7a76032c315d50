#pragma once

// Which origin the signaling socket has, as the website's pages are told it.

#include <string>
#include <string_view>

namespace korvel::server {

// The socket origin for a page requested with `host` as its Host header over plain HTTP or TLS.
// A configured public origin wins over the header; empty when neither gives a safe one.
std::string socket_origin_of_request(std::string_view public_origin, std::string_view host, bool tls);

}  // namespace korvel::server
