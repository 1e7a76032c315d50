#include "origin.hpp"

#include "common/socket_origin.hpp"

namespace korvel::server {

std::string socketOriginOfRequest(std::string_view publicOrigin, std::string_view host, bool tls) {
  if (!publicOrigin.empty()) return socket_origin_for(publicOrigin);
  return socket_origin_for(std::string(tls ? "https://" : "http://") + std::string(host));
}

}  // namespace korvel::server
