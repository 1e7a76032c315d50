// The Host header a page was requested with becomes the socket origin the page's security policy
// names, a header the server writes. Whatever the header holds, the origin is empty or
// "ws://"/"wss://" and a host made only of name, address and port characters, so nothing can
// close the policy's directive or add one, or start another header.
#include "check.hpp"
#include "origin.hpp"
#include "site_headers.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using korvel::fuzz::require;

bool host_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':' || c == '[' || c == ']';
}

// name or IPv4 address, or an IPv6 address in brackets; then a port of up to five digits.
bool plain_host(std::string_view host) {
  if (host.empty() || host.size() > 261) return false;
  std::string_view rest;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    rest = host.substr(close + 1);
  } else {
    const auto colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    if (name.empty()) return false;
    for (char c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    }
    rest = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
  }
  if (rest.empty()) return true;
  if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
  for (char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool tls = data[0] & 1;
  const bool configured = data[0] & 2;
  const std::string_view host(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string scheme = tls ? "https://" : "http://";
  const std::string origin = configured ? korvel::server::socket_origin_of_request(scheme + std::string(host), "x", tls)
                                        : korvel::server::socket_origin_of_request("", host, tls);
  const std::string socket_scheme = tls ? "wss://" : "ws://";
  require(origin.empty() == !plain_host(host), "an origin exactly for a plain host");
  if (origin.empty()) return 0;
  require(origin == socket_scheme + std::string(host), "the origin is the socket scheme and the host");
  for (char c : origin.substr(socket_scheme.size())) require(host_character(c), "only host characters");

  const std::string policy = korvel::server::website_policy(origin);
  require(policy.find(origin) != std::string::npos, "the policy names the socket origin");
  for (char c : policy) require(c >= 0x20 && c < 0x7f, "the policy is one header line");
  return 0;
}
