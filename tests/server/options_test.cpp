#include "options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace korvel::server {
namespace {

TEST(Options, DefaultsSuitDevelopment) {
  auto parsed = parse_options({});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const auto& o = std::get<Options>(parsed);
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 3000);
  EXPECT_EQ(o.room_expiry, std::chrono::seconds(600));
  EXPECT_TRUE(o.stun_urls.empty());
  EXPECT_FALSE(o.log_addresses);
  EXPECT_FALSE(o.redis.has_value());
  EXPECT_EQ(o.max_sockets_per_address, 32u);
  EXPECT_EQ(o.max_connections_per_address, 128u);
  EXPECT_EQ(o.max_signals, 256u);
  EXPECT_EQ(o.max_signal_bytes, 262144u);
  EXPECT_EQ(o.turn_ttl, std::chrono::seconds(3600));
  EXPECT_TRUE(o.allowed_origins.empty());
}

TEST(Options, BothFormsAndRepeatedFlags) {
  auto parsed = parse_options({"--port=0",
                               "--stun",
                               "stun:a:3478",
                               "--stun=stun:b",
                               "--room-expiry",
                               "5",
                               "--turn",
                               "turn:t",
                               "--turn-secret-file",
                               "/s",
                               "--log-addresses",
                               "--public-origin",
                               "https://chat.example/",
                               "--allow-origin",
                               "Capacitor://Localhost",
                               "--allow-origin=https://app.example:443",
                               "--max-sockets-per-address",
                               "4",
                               "--max-connections-per-address=12",
                               "--max-signals=9",
                               "--max-signal-bytes",
                               "1000"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  const auto& o = std::get<Options>(parsed);
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.stun_urls, (std::vector<std::string>{"stun:a:3478", "stun:b"}));
  EXPECT_EQ(o.room_expiry, std::chrono::seconds(5));
  EXPECT_TRUE(o.log_addresses);
  EXPECT_EQ(o.public_origin, "https://chat.example");
  EXPECT_EQ(o.allowed_origins, (std::vector<std::string>{"capacitor://localhost", "https://app.example"}));
  EXPECT_EQ(o.max_sockets_per_address, 4u);
  EXPECT_EQ(o.max_connections_per_address, 12u);
  EXPECT_EQ(o.max_signals, 9u);
  EXPECT_EQ(o.max_signal_bytes, 1000u);
}

TEST(Options, MistakesAreReportedNotGuessed) {
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--port", "70000"}, "--port must be a port number from 0 to 65535"},
      {{"--port"}, "--port needs a value"},
      {{"--colour"}, "unknown option --colour (see --help)"},
      {{"--room-expiry", "0"}, "--room-expiry must be a whole number of seconds, at least 1"},
      {{"--capacity", "-1"}, "--capacity must be a whole number above 0"},
      {{"--rate-burst", "nan"}, "--rate-burst must be a number above 0"},
      {{"--log-addresses=yes"}, "--log-addresses takes no value"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--turn", "turn:x"}, "--turn needs --turn-secret-file"},
      {{"--public-origin", "https://x; script-src *"}, "--public-origin must be a plain origin"},
      {{"--allow-origin", "https://chat.example/page"}, "--allow-origin must be an origin: scheme://host[:port]"},
      {{"--max-sockets-per-address", "0"}, "--max-sockets-per-address must be a whole number above 0"},
      {{"--redis-password-file", "/p"}, "--redis-password-file needs --redis"},
      {{"--redis", "redis://:hunter2@cache:6379"},
       "--redis must not hold a user or password: put the password in --redis-password-file"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_options(c.args);
    ASSERT_TRUE(std::holds_alternative<OptionsError>(parsed)) << c.message;
    EXPECT_EQ(std::get<OptionsError>(parsed).message, c.message);
  }
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse_options({"--port", "1", "--help"})));
  EXPECT_NE(usage_text().find("--turn-secret-file"), std::string::npos);
}

TEST(Options, RedisAddresses) {
  struct {
    const char* url;
    std::optional<RedisAddress> expected;
  } cases[] = {
      {"redis://127.0.0.1:6380", RedisAddress{"127.0.0.1", 6380, 0}},
      {"redis://cache.internal:6379/3", RedisAddress{"cache.internal", 6379, 3}},
      {"redis://cache", RedisAddress{"cache", 6379, 0}},
      {"redis://cache/", RedisAddress{"cache", 6379, 0}},
      {"redis://[::1]:7000/1", RedisAddress{"::1", 7000, 1}},
      {"rediss://cache:6379", std::nullopt},
      {"http://cache:6379", std::nullopt},
      {"redis://", std::nullopt},
      {"redis://:6379", std::nullopt},
      {"redis://cache:", std::nullopt},
      {"redis://cache:0", std::nullopt},
      {"redis://cache:65536", std::nullopt},
      {"redis://cache:63x", std::nullopt},
      {"redis://cache:6379/x", std::nullopt},
      {"redis://cache:6379/-1", std::nullopt},
      {"redis://cache name:6379", std::nullopt},
      {"redis://[::1:6379", std::nullopt},
      {"redis://user@cache:6379", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string problem;
    EXPECT_EQ(parse_redis_url(c.url, problem), c.expected) << c.url;
    if (!c.expected) {
      EXPECT_FALSE(problem.empty()) << c.url;
    }
  }
  auto parsed = parse_options({"--redis", "redis://10.0.0.5:6379/2", "--redis-password-file", "/etc/korvel/redis"});
  ASSERT_TRUE(std::holds_alternative<Options>(parsed));
  EXPECT_EQ(std::get<Options>(parsed).redis, (RedisAddress{"10.0.0.5", 6379, 2}));
  EXPECT_EQ(std::get<Options>(parsed).redis_password_file, "/etc/korvel/redis");
}

TEST(Options, MetricsEventsAndVersion) {
  EXPECT_TRUE(std::holds_alternative<VersionRequested>(parse_options({"--port", "1", "--version"})));
  auto plain = std::get<Options>(parse_options({}));
  EXPECT_FALSE(plain.metrics);
  EXPECT_FALSE(plain.metrics_listen);
  EXPECT_FALSE(plain.log_events);
  auto events = std::get<Options>(parse_options({"--log-events", "--metrics"}));
  EXPECT_TRUE(events.log_events);
  EXPECT_TRUE(events.metrics);
  EXPECT_FALSE(events.metrics_listen);
  struct {
    const char* value;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  } cases[] = {
      {"127.0.0.1:9100", std::pair(std::string("127.0.0.1"), std::uint16_t{9100})},
      {"[::1]:0", std::pair(std::string("::1"), std::uint16_t{0})},
      {"0.0.0.0:65535", std::pair(std::string("0.0.0.0"), std::uint16_t{65535})},
      {"9100", std::nullopt},
      {":9100", std::nullopt},
      {"::1:9100", std::nullopt},
      {"[]:9100", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_options({"--metrics-listen", c.value});
    if (!c.expected) {
      EXPECT_TRUE(std::holds_alternative<OptionsError>(parsed)) << c.value;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Options>(parsed)) << c.value;
    EXPECT_EQ(std::get<Options>(parsed).metrics_listen, c.expected) << c.value;
    EXPECT_TRUE(std::get<Options>(parsed).metrics) << c.value;
  }
  EXPECT_NE(usage_text().find("--version"), std::string::npos);
}

TEST(Options, InstalledBesideItsSiteFilesTheServerServesThem) {
  auto root = std::filesystem::temp_directory_path() / ("korvel-prefix-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "usr/bin");
  std::filesystem::create_directories(root / "usr/share/korvel-server/public");
  std::filesystem::create_directories(root / "build/server");

  auto installed = defaults_for(root / "usr/bin/korvel-server");
  EXPECT_EQ(installed.public_dir, (root / "usr/share/korvel-server/public").string());
  EXPECT_EQ(installed.vendor_dir, (root / "usr/share/korvel-server/vendor").string());
  // Flags still win over the defaults.
  auto parsed = std::get<Options>(parse_options({"--public-dir", "/srv/site"}, installed));
  EXPECT_EQ(parsed.public_dir, "/srv/site");
  EXPECT_EQ(parsed.vendor_dir, installed.vendor_dir);

  // A build folder, or a bin folder without the site beside it, keeps the source tree's.
  const Options source;
  for (auto executable : {root / "build/server/korvel-server", root / "opt/bin/korvel-server"}) {
    auto defaults = defaults_for(executable);
    EXPECT_EQ(defaults.public_dir, source.public_dir) << executable;
    EXPECT_EQ(defaults.vendor_dir, source.vendor_dir) << executable;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace korvel::server
