#pragma once

// The headers every response of the website carries.

#include <boost/beast/http.hpp>

#include <string>
#include <string_view>

namespace korvel::server {

// The chat page's security policy as the website serves it: the page may also connect to the
// signaling socket at `socketOrigin` (none when empty), and no other site may frame it.
std::string websitePolicy(std::string_view socketOrigin);

// The website's security policy, which names `socketOrigin` (the signaling socket's origin, may
// be empty), no referrer, no type sniffing, and revalidation before reuse.
void addSiteHeaders(boost::beast::http::response_header<>& response, std::string_view socketOrigin);

}  // namespace korvel::server
