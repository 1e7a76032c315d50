#include "origin.hpp"

#include "common/socket_origin.hpp"

namespace korvel::server {

std::string socket_origin_of_request(std::string_view public_origin, std::string_view host, bool tls) {
  if (!public_origin.empty()) return socket_origin_for(public_origin);
  return socket_origin_for(std::string(tls ? "https://" : "http://") + std::string(host));
}

}  // namespace korvel::server
