#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel::server {

// Where the shared rooms live: redis://HOST[:PORT][/DB].
struct RedisAddress {
  std::string host;
  std::uint16_t port = 6379;
  int database = 0;

  bool operator==(const RedisAddress&) const = default;
};

// Everything the server can be told on its command line. Defaults suit `make run`.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3000;  // 0 picks a free port; the start line says which
  std::string public_dir = "public";
  std::string vendor_dir = "node_modules/qrcode-generator/dist";
  std::string downloads_dir;                 // empty: /downloads/ answers 404
  std::string public_origin;                 // e.g. https://chat.example; empty: taken from each request's Host
  std::vector<std::string> allowed_origins;  // more page origins that may use /ws

  std::chrono::seconds room_expiry{600};
  std::size_t capacity = 10000;                   // rooms open at once
  std::size_t max_connections = 20000;            // sockets open at once
  std::size_t max_connections_per_address = 128;  // of those, from one IPv4 address or IPv6 /64
  std::size_t max_sockets_per_address = 32;       // signaling sockets open at once from one address
  double rate_burst = 20;                         // chats one client address may start at once
  double rate_per_minute = 10;                    // and the pace at which that allowance comes back
  std::size_t max_signals = 256;                  // signals one member may send in one chat
  std::size_t max_signal_bytes = 256 * 1024;      // and their bytes together

  std::vector<std::string> stun_urls;
  std::vector<std::string> turn_urls;
  std::string turn_secret_file;  // the shared secret of the TURN server, read from this file
  // coturn keeps an allocation going past its credential's expiry, so this bounds only how long
  // a credential handed out with a pairing can open new allocations.
  std::chrono::seconds turn_ttl{3600};

  std::string tls_cert;
  std::string tls_key;
  std::vector<std::string> trusted_proxies;  // addresses or CIDR ranges

  std::chrono::seconds handshake_timeout{10};
  std::chrono::seconds idle_timeout{60};
  bool log_addresses = false;
  bool log_events = false;  // one line per room made, paired, ended; per refusal and rate limit

  // Prometheus text at /metrics: on the main listener, or only on `metrics_listen` when given.
  bool metrics = false;
  std::optional<std::pair<std::string, std::uint16_t>> metrics_listen;  // address, port

  // Rooms shared with every instance that uses the same Redis; without it, this process alone.
  std::optional<RedisAddress> redis;
  std::string redis_password_file;  // Redis's password, read from this file
};

struct HelpRequested {};
struct VersionRequested {};
struct OptionsError {
  std::string message;
};

using ParsedOptions = std::variant<Options, HelpRequested, VersionRequested, OptionsError>;

// Parses `--name value` and `--name=value` flags over `defaults`. Never throws.
ParsedOptions parse_options(const std::vector<std::string>& args, const Options& defaults = {});

// The defaults for a server run from `executable`: installed as <prefix>/bin/korvel-server beside
// <prefix>/share/korvel-server/public, it serves those files; anywhere else (a build folder), the
// source tree's, for `make run` and the tests.
Options defaults_for(const std::filesystem::path& executable);

std::string usage_text();

// Parses redis://HOST[:PORT][/DB]; HOST may be a name, an IPv4 address or an IPv6 address in
// brackets. Nothing, with `problem` set, when the text is not such an address.
std::optional<RedisAddress> parse_redis_url(std::string_view text, std::string& problem);

}  // namespace korvel::server
