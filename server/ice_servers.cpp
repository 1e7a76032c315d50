#include "ice_servers.hpp"

#include "random.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace korvel::server {

IceServers::IceServers(std::vector<std::string> stunUrls, std::vector<std::string> turnUrls, std::string turnSecret,
                       std::chrono::seconds ttl)
    : stunUrls_(std::move(stunUrls)), turnUrls_(std::move(turnUrls)), turnSecret_(std::move(turnSecret)), ttl_(ttl) {}

Json IceServers::list(bool relay, std::chrono::system_clock::time_point now) const {
  Json servers = Json::array();
  if (!stunUrls_.empty()) servers.push_back({{"urls", stunUrls_}});
  if (relay && relayAvailable()) {
    auto expiry = std::chrono::duration_cast<std::chrono::seconds>((now + ttl_).time_since_epoch()).count();
    std::string username = std::to_string(expiry) + ":" + randomHex(8);
    servers.push_back(
        {{"urls", turnUrls_}, {"username", username}, {"credential", hmacSha1Base64(turnSecret_, username)}});
  }
  return servers;
}

std::string hmacSha1Base64(const std::string& key, const std::string& message) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest.data(), &length);
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  int written = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(written));
}

}  // namespace korvel::server
