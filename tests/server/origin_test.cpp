#include "origin.hpp"

#include "common/socket_origin.hpp"

#include <gtest/gtest.h>

namespace korvel::server {
namespace {

TEST(Origin, SocketOriginFollowsTheScheme) {
  EXPECT_EQ(socket_origin_for("https://chat.example"), "wss://chat.example");
  EXPECT_EQ(socket_origin_for("http://localhost:3000"), "ws://localhost:3000");
  EXPECT_EQ(socket_origin_for("http://[::1]:3000"), "ws://[::1]:3000");
  // A forged Host header never reaches the policy.
  for (const char* origin : {"http://evil; script-src *", "http://a b", "http://", "ftp://x", "http://x:99999999",
                             "http://x:", "http://:80", "http://[::1"})
    EXPECT_EQ(socket_origin_for(origin), "") << origin;
}

TEST(Origin, APublicOriginWinsOverTheHostHeader) {
  EXPECT_EQ(socket_origin_of_request("https://chat.example", "127.0.0.1:3000", false), "wss://chat.example");
  EXPECT_EQ(socket_origin_of_request("", "127.0.0.1:3000", false), "ws://127.0.0.1:3000");
  EXPECT_EQ(socket_origin_of_request("", "chat.example", true), "wss://chat.example");
  EXPECT_EQ(socket_origin_of_request("", "evil; script-src *", true), "");
  EXPECT_EQ(socket_origin_of_request("", "", false), "");
}

TEST(Origin, SocketsComeOnlyFromThePagesThatMayRunTheChat) {
  const OriginPolicy plain{};
  const OriginPolicy published{"https://chat.example", {"capacitor://localhost"}, 0};
  const OriginPolicy development{"", {}, 3000};
  struct {
    const char* name;
    const OriginPolicy& policy;
    const char* origin;
    const char* host;
    bool tls;
    bool allowed;
  } cases[] = {
      {"the page from this server", plain, "http://127.0.0.1:3000", "127.0.0.1:3000", false, true},
      {"over TLS", plain, "https://chat.example", "chat.example", true, true},
      {"the default port written out in Host", plain, "https://chat.example", "chat.example:443", true, true},
      {"written in capitals", plain, "HTTPS://Chat.Example", "chat.example", true, true},
      {"the desktop program", plain, "korvel-app://localhost", "chat.example", true, true},
      {"another site", plain, "https://evil.example", "chat.example", true, false},
      {"the right host on the wrong scheme", plain, "http://chat.example", "chat.example", true, false},
      {"another port", plain, "http://127.0.0.1:3001", "127.0.0.1:3000", false, false},
      {"an opaque origin", plain, "null", "chat.example", true, false},
      {"empty", plain, "", "chat.example", true, false},
      {"a path", plain, "https://chat.example/", "chat.example", true, false},
      {"a look-alike of the app", plain, "korvel-app://localhost.evil", "chat.example", true, false},
      {"the public origin", published, "https://chat.example", "127.0.0.1:3000", false, true},
      {"Host no longer counts", published, "http://127.0.0.1:3000", "127.0.0.1:3000", false, false},
      {"an origin added by flag", published, "capacitor://localhost", "127.0.0.1:3000", false, true},
      {"the desktop program still", published, "korvel-app://localhost", "127.0.0.1:3000", false, true},
      {"localhost in development", development, "http://localhost:3000", "127.0.0.1:3000", false, true},
      {"[::1] in development", development, "http://[::1]:3000", "127.0.0.1:3000", false, true},
      {"another port in development", development, "http://localhost:8080", "127.0.0.1:3000", false, false},
      {"localhost when not in development", plain, "http://localhost:3000", "chat.example", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.policy, c.origin, c.host, c.tls), c.allowed) << c.name;
}

TEST(Origin, AddedOriginsAreWrittenAsBrowsersSendThem) {
  EXPECT_EQ(normalized_origin("HTTPS://Chat.Example:443"), "https://chat.example");
  EXPECT_EQ(normalized_origin("http://chat.example:8080"), "http://chat.example:8080");
  EXPECT_EQ(normalized_origin("capacitor://localhost"), "capacitor://localhost");
  for (const char* bad : {"chat.example", "://chat.example", "https://", "https://chat.example/path", "https://a b",
                          "1http://x", "ht tp://x", "null"})
    EXPECT_EQ(normalized_origin(bad), "") << bad;
}

}  // namespace
}  // namespace korvel::server
