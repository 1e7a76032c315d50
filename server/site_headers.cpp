#include "site_headers.hpp"

#include "common/content_security_policy.hpp"

namespace korvel::server {

namespace http = boost::beast::http;

std::string website_policy(std::string_view socket_origin) {
  return content_security_policy({std::string(socket_origin)}, Framing::forbidden);
}

void add_site_headers(http::response_header<>& response, std::string_view socket_origin, bool tls) {
  response.set(http::field::server, "korvel-server");
  response.set("Content-Security-Policy", website_policy(socket_origin));
  response.set("Referrer-Policy", "no-referrer");
  response.set("X-Content-Type-Options", "nosniff");
  response.set(http::field::cache_control, "no-cache");
  // Sent only by a server that serves TLS itself: behind a proxy, the proxy decides.
  if (tls) response.set(http::field::strict_transport_security, hsts_value);
}

}  // namespace korvel::server
