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

}  // namespace
}  // namespace korvel::server
