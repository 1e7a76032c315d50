/*
 * Builds the ICE server list for one member and signs its TURN credentials afresh at each call, so
 * nothing about them needs to be stored here.
 */
#include "ice_servers.hpp"

#include "random.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace korvel::server {

IceServers::IceServers(std::vector<std::string> stun_urls, std::vector<std::string> turn_urls, std::string turn_secret,
                       std::chrono::seconds ttl)
    : stun_urls_(std::move(stun_urls)),
      turn_urls_(std::move(turn_urls)),
      turn_secret_(std::move(turn_secret)),
      ttl_(ttl) {}

Json IceServers::list(bool relay, std::chrono::system_clock::time_point now) const {
  Json servers = Json::array();
  // A kind of server without URLs is left out, so the list may be an empty array.
  if (!stun_urls_.empty()) servers.push_back({{"urls", stun_urls_}});
  if (relay && relay_available()) {
    // The end of validity in Unix seconds: at 1700000000 with a ttl of 600, the username begins
    // with "1700000600:".
    auto expiry = std::chrono::duration_cast<std::chrono::seconds>((now + ttl_).time_since_epoch()).count();
    std::string username = std::to_string(expiry) + ":" + random_hex(8);
    servers.push_back(
        {{"urls", turn_urls_}, {"username", username}, {"credential", hmac_sha1_base64(turn_secret_, username)}});
  }
  return servers;
}

std::string hmac_sha1_base64(const std::string& key, const std::string& message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest.data(), &length);
  // Base64 turns each 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock adds a NUL that
  // its result does not count. SHA-1's 20 bytes give 28 characters.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  int written = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(written));
}

}  // namespace korvel::server
