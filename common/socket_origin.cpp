#include "common/socket_origin.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace korvel {

std::string socket_origin_for(std::string_view http_origin) {
  for (auto [http, ws] : {std::pair<std::string_view, std::string_view>{"https://", "wss://"}, {"http://", "ws://"}}) {
    if (http_origin.starts_with(http)) {
      std::string_view host = http_origin.substr(http.size());
      if (!is_plain_host(host)) return {};
      return std::string(ws) + std::string(host);
    }
  }
  return {};
}

bool is_plain_host(std::string_view host) {
  if (host.empty() || host.size() > 261) return false;
  std::size_t port_start = std::string_view::npos;
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      // For `[::1]:8080` the bracket closes at 4, so the port starts at 6.
      port_start = close + 2;
    }
  } else {
    auto colon = host.find(':');
    for (char c : host.substr(0, colon)) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return false;
    }
    // An IPv6 address without brackets fails: `::1` here, `fe80::1` below, where its port would be
    // `:1`.
    if (colon == 0) return false;
    if (colon != std::string_view::npos) port_start = colon + 1;
  }
  // No colon means no port, which is fine; `localhost:` has an empty one and is refused.
  if (port_start == std::string_view::npos) return true;
  std::string_view port = host.substr(port_start);
  return !port.empty() && port.size() <= 5 &&
         std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace korvel
