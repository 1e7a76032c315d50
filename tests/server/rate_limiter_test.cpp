/*
 * Checks both limiters and the room id functions by arithmetic alone: the limiters take the
 * current time as an argument, so a test adds to one starting point t0 and never sleeps. Steps
 * that are refused or held back matter to the scenarios, because later expectations depend on what
 * they changed or left alone.
 */
#include "rate_limiter.hpp"
#include "log_limiter.hpp"
#include "random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace korvel::server {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, BurstThenSteadyPace) {
  RateLimiter limiter(3, 6);  // one token back every 10 s
  auto t0 = RateLimiter::Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("a", t0)) << i;
  EXPECT_FALSE(limiter.allow("a", t0));
  // Nine seconds bring back 0.9 of a token. Being refused costs nothing, or the request at 10 s
  // would fail too.
  EXPECT_FALSE(limiter.allow("a", t0 + 9s));
  EXPECT_TRUE(limiter.allow("a", t0 + 10s));
  EXPECT_FALSE(limiter.allow("a", t0 + 10s));
  // A long pause refills only up to the burst.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.allow("a", t0 + 1h)) << i;
  // An hour would earn 360 tokens at this pace, but the balance stops at 3.
  EXPECT_FALSE(limiter.allow("a", t0 + 1h));
}

TEST(RateLimiter, PruneForgetsOnlyRecoveredAddresses) {
  RateLimiter limiter(2, 60);
  auto t0 = RateLimiter::Clock::now();
  limiter.allow("idle", t0);
  limiter.allow("busy", t0 + 1s);
  limiter.allow("busy", t0 + 1s);
  // "idle" holds 1.5 of its 2 tokens here; forgetting it now would hand it the missing half.
  limiter.prune(t0 + 500ms);
  EXPECT_EQ(limiter.tracked_keys(), 2u);
  limiter.prune(t0 + 1500ms);  // "idle" has its token back; "busy" still lacks one and a half
  EXPECT_EQ(limiter.tracked_keys(), 1u);
  EXPECT_FALSE(limiter.allow("busy", t0 + 1500ms));
}

TEST(RoomIds, FreshIdsAreLowerCaseVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = random_uuid_v4();
    EXPECT_TRUE(is_room_id(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RoomIds, PatternRefusesNearMisses) {
  for (const char* text : {"6f1c1c1e-8f1a-4b2c-9d3e-0a1b2c3d4e5f", "6f1c1c1e-8f1a-4b2c-ad3e-0a1b2c3d4e5f"})
    EXPECT_TRUE(is_room_id(text)) << text;
  // Each text breaks one rule: upper case, version 3, a fourth group starting with 7, a digit
  // short, a 0 for the first hyphen, nothing at all.
  for (const char* text : {"6F1C1C1E-8F1A-4B2C-9D3E-0A1B2C3D4E5F", "6f1c1c1e-8f1a-3b2c-9d3e-0a1b2c3d4e5f",
                           "6f1c1c1e-8f1a-4b2c-7d3e-0a1b2c3d4e5f", "6f1c1c1e-8f1a-4b2c-9d3e-0a1b2c3d4e5",
                           "6f1c1c1e08f1a-4b2c-9d3e-0a1b2c3d4e5f", ""})
    EXPECT_FALSE(is_room_id(text)) << text;
}

TEST(LogLimiter, OneLinePerAddressPerIntervalThenTheCountHeldBack) {
  LogLimiter limiter(10s, 100);
  auto t0 = LogLimiter::Clock::now();
  EXPECT_EQ(limiter.admit("a", t0), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limiter.admit("a", t0 + 1s), std::nullopt) << i;
  EXPECT_EQ(limiter.admit("b", t0 + 2s), 0u);  // another address is not held back by the first
  EXPECT_EQ(limiter.admit("a", t0 + 9s), std::nullopt);
  // Five lines held back at 1 s and one at 9 s make six. The interval runs from the line shown at
  // t0, so held lines do not extend it.
  EXPECT_EQ(limiter.admit("a", t0 + 10s), 6u);
  EXPECT_EQ(limiter.admit("a", t0 + 20s), 0u);
  limiter.prune(t0 + 25s);
  EXPECT_EQ(limiter.tracked_keys(), 1u);  // only "a", shown 5 s ago, is still remembered
  limiter.prune(t0 + 30s);
  EXPECT_EQ(limiter.tracked_keys(), 0u);
}

TEST(LogLimiter, PastTheKeyLimitNewcomersShareOneLine) {
  LogLimiter limiter(10s, 2);
  auto t0 = LogLimiter::Clock::now();
  EXPECT_EQ(limiter.admit("a", t0), 0u);
  EXPECT_EQ(limiter.admit("b", t0), 0u);
  EXPECT_EQ(limiter.admit("c", t0), 0u);
  EXPECT_EQ(limiter.admit("d", t0), std::nullopt);
  // "c" took the shared line at t0 and "d" was held back, so "e" receives that count of one.
  EXPECT_EQ(limiter.admit("e", t0 + 10s), 1u);
  EXPECT_EQ(limiter.tracked_keys(), 3u);
}

}  // namespace
}  // namespace korvel::server
