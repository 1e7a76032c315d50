#include "site_headers.hpp"

#include "common/content_security_policy.hpp"

namespace korvel::server {

namespace http = boost::beast::http;

std::string websitePolicy(std::string_view socketOrigin) {
  return content_security_policy({std::string(socketOrigin)}, Framing::forbidden);
}

void addSiteHeaders(http::response_header<>& response, std::string_view socketOrigin) {
  response.set(http::field::server, "korvel-server");
  response.set("Content-Security-Policy", websitePolicy(socketOrigin));
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-cache");
}

}  // namespace korvel::server
