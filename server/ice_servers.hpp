#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace korvel::server {

using Json = nlohmann::ordered_json;

// Builds the ICE server list each member gets. A member that asks for a relay also gets the
// TURN servers with time-limited credentials in the form of the TURN REST convention (coturn's
// use-auth-secret): username "expiry:random", credential base64(HMAC-SHA1(secret, username)).
class IceServers {
 public:
  IceServers(std::vector<std::string> stunUrls, std::vector<std::string> turnUrls, std::string turnSecret,
             std::chrono::seconds ttl);

  Json list(bool relay, std::chrono::system_clock::time_point now) const;

  bool relayAvailable() const { return !turnUrls_.empty() && !turnSecret_.empty(); }

 private:
  std::vector<std::string> stunUrls_;
  std::vector<std::string> turnUrls_;
  std::string turnSecret_;
  std::chrono::seconds ttl_;
};

// base64 (standard alphabet, padded) of HMAC-SHA1(key, message).
std::string hmacSha1Base64(const std::string& key, const std::string& message);

}  // namespace korvel::server
