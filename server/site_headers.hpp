#pragma once

// The headers every response of the website carries.

#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

namespace korvel::server {

// The chat page's security policy as the website serves it: the page may also connect to the
// signaling socket at `socket_origin` (none when empty), and no other site may frame it.
std::string website_policy(std::string_view socket_origin);

// What a server that speaks TLS itself tells browsers: come back only over TLS, for a year.
inline constexpr const char* hsts_value = "max-age=31536000";

// The website's security policy, which names `socket_origin` (the signaling socket's origin, may
// be empty), no referrer, no type sniffing, and revalidation before reuse; over TLS also HSTS.
void add_site_headers(boost::beast::http::response_header<>& response, std::string_view socket_origin,
                      bool tls = false);

}  // namespace korvel::server
