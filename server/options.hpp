#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace korvel::server {

// Everything the server can be told on its command line. Defaults suit `make run`.
struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 3000;  // 0 picks a free port; the start line says which
  std::string publicDir = "public";
  std::string vendorDir = "node_modules/qrcode-generator/dist";
  std::string downloadsDir;  // empty: /downloads/ answers 404
  std::string publicOrigin;  // e.g. https://chat.example; empty: taken from each request's Host

  std::chrono::seconds roomExpiry{600};
  std::size_t capacity = 10000;        // rooms open at once
  std::size_t maxConnections = 20000;  // sockets open at once
  double rateBurst = 20;               // chats one client address may start at once
  double ratePerMinute = 10;           // and the pace at which that allowance comes back

  std::vector<std::string> stunUrls;
  std::vector<std::string> turnUrls;
  std::string turnSecretFile;  // the shared secret of the TURN server, read from this file
  std::chrono::seconds turnTtl{86400};

  std::string tlsCert;
  std::string tlsKey;
  std::vector<std::string> trustedProxies;  // addresses or CIDR ranges

  std::chrono::seconds handshakeTimeout{10};
  std::chrono::seconds idleTimeout{60};
  bool logAddresses = false;
};

struct HelpRequested {};
struct OptionsError {
  std::string message;
};

using ParsedOptions = std::variant<Options, HelpRequested, OptionsError>;

// Parses `--name value` and `--name=value` flags. Never throws.
ParsedOptions parseOptions(const std::vector<std::string>& args);

std::string usageText();

}  // namespace korvel::server
