/*
 * Runs a table of permission requests, each a kind and the asking page's URI, through one
 * yes-or-no decision.
 */
#include "page/permissions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace korvel {
namespace {

TEST(Permissions, OnlyNotificationsAndTheMicrophoneOnlyForTheAppPage) {
  const std::vector<std::tuple<PermissionKind, std::string, bool>> cases = {
      {PermissionKind::notification, "korvel-app://localhost/", true},
      {PermissionKind::microphone, "korvel-app://localhost/", true},
      {PermissionKind::microphone, "korvel-app://localhost", true},
      {PermissionKind::camera, "korvel-app://localhost/", false},
      {PermissionKind::display, "korvel-app://localhost/", false},
      {PermissionKind::other, "korvel-app://localhost/", false},
      {PermissionKind::microphone, "https://example.com/", false},
      {PermissionKind::microphone, "korvel-app://localhost.example.com/", false},
      {PermissionKind::microphone, "korvel-app://localhost@example.com/", false},
      {PermissionKind::notification, "", false},
  };
  for (const auto& [kind, uri, allowed] : cases) {
    EXPECT_EQ(permission_allowed(kind, uri), allowed) << uri << " kind " << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace korvel
