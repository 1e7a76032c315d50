#include "ice_servers.hpp"

#include <gtest/gtest.h>

namespace korvel::server {
namespace {

using namespace std::chrono_literals;

TEST(IceServers, EmptyByDefault) {
  IceServers servers({}, {}, "", 3600s);
  EXPECT_EQ(servers.list(false, std::chrono::system_clock::now()), Json::array());
  EXPECT_EQ(servers.list(true, std::chrono::system_clock::now()), Json::array());
}

TEST(IceServers, RelayOnlyForThoseWhoAskAndOnlyWithASecret) {
  IceServers servers({"stun:s:3478"}, {"turn:t:3478?transport=udp", "turns:t:5349"}, "sekrit", 3600s);
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(servers.list(false, now).dump(), R"([{"urls":["stun:s:3478"]}])");
  Json relay = servers.list(true, now);
  ASSERT_EQ(relay.size(), 2u);
  EXPECT_EQ(relay[1]["urls"], Json({"turn:t:3478?transport=udp", "turns:t:5349"}));
  std::string username = relay[1]["username"];
  EXPECT_EQ(username.substr(0, 11), "1700003600:");
  EXPECT_EQ(username.size(), 11u + 16u);
  EXPECT_EQ(relay[1]["credential"], hmac_sha1_base64("sekrit", username));
  IceServers no_secret({}, {"turn:t"}, "", 3600s);
  EXPECT_EQ(no_secret.list(true, now), Json::array());
}

TEST(IceServers, HmacMatchesKnownAnswer) {
  // RFC 2202 test case 2.
  EXPECT_EQ(hmac_sha1_base64("Jefe", "what do ya want for nothing?"), "7/zfauXrL6LSdBbV8YTfnCWafHk=");
}

}  // namespace
}  // namespace korvel::server
