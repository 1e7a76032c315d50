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
  IceServers(std::vector<std::string> stun_urls, std::vector<std::string> turn_urls, std::string turn_secret,
             std::chrono::seconds ttl);

  Json list(bool relay, std::chrono::system_clock::time_point now) const;

  bool relay_available() const { return !turn_urls_.empty() && !turn_secret_.empty(); }

 private:
  std::vector<std::string> stun_urls_;
  std::vector<std::string> turn_urls_;
  std::string turn_secret_;
  std::chrono::seconds ttl_;
};

// base64 (standard alphabet, padded) of HMAC-SHA1(key, message).
std::string hmac_sha1_base64(const std::string& key, const std::string& message);

}  // namespace korvel::server
