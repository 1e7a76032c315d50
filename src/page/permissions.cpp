#include "page/permissions.hpp"

#include "page/page_bootstrap.hpp"

namespace korvel {

namespace {

// The app origin itself, followed by nothing or by a path: "korvel-app://localhost.evil" is not it.
bool from_app_origin(std::string_view uri) {
  if (!uri.starts_with(app_origin)) return false;
  const std::string_view rest = uri.substr(app_origin.size());
  return rest.empty() || rest.front() == '/';
}

}  // namespace

bool permission_allowed(PermissionKind kind, std::string_view requesting_uri) {
  if (!from_app_origin(requesting_uri)) return false;
  return kind == PermissionKind::notification || kind == PermissionKind::microphone;
}

}  // namespace korvel
