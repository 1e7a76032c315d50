/*
 * Decides whether a page's origin may use this server, and works out the socket origin that
 * belongs to a request. Origins are compared as strings, so normalized_origin first brings them to
 * one spelling, and its empty result stands for text that is not an origin.
 */
#include "origin.hpp"

#include "common/app_origin.hpp"
#include "common/socket_origin.hpp"

#include <algorithm>
#include <cctype>

namespace korvel::server {

std::string socket_origin_of_request(std::string_view public_origin, std::string_view host, bool tls) {
  if (!public_origin.empty()) return socket_origin_for(public_origin);
  return socket_origin_for(std::string(tls ? "https://" : "http://") + std::string(host));
}

std::string normalized_origin(std::string_view text) {
  auto separator = text.find("://");
  // A separator at 0 means an empty scheme; refusing it here keeps scheme[0] below within the
  // text.
  if (separator == 0 || separator == std::string_view::npos) return {};
  std::string scheme(text.substr(0, separator));
  std::string host(text.substr(separator + 3));
  auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  };
  lower(scheme);
  lower(host);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(),
                   [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; }))
    return {};
  if (!is_plain_host(host)) return {};
  // Browsers leave a scheme's own port out of Origin.
  for (auto [name, port] : {std::pair<std::string_view, std::string_view>{"http", ":80"}, {"https", ":443"}}) {
    if (scheme == name && host.ends_with(port)) host.resize(host.size() - port.size());
  }
  return scheme + "://" + host;
}

bool origin_allowed(const OriginPolicy& policy, std::string_view origin, std::string_view host, bool tls) {
  std::string given = normalized_origin(origin);
  if (given.empty()) return false;
  if (given == app_origin) return true;
  // Without a configured public origin, the server's own origin is built from the request's host
  // and whether it came over TLS.
  std::string own = policy.public_origin.empty() ? std::string(tls ? "https://" : "http://") + std::string(host)
                                                 : policy.public_origin;
  if (given == normalized_origin(own)) return true;
  // An exact match, so the entries must already be in the form normalized_origin returns, as
  // parse_options stores them.
  if (std::find(policy.allowed_origins.begin(), policy.allowed_origins.end(), given) != policy.allowed_origins.end())
    return true;
  if (policy.development_port != 0) {
    const std::string port = ":" + std::to_string(policy.development_port);
    for (const char* name : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
      if (given == name + port) return true;
    }
  }
  return false;
}

}  // namespace korvel::server
