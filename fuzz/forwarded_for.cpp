// Which address the server counts a client by, from the socket's peer, the configured trusted
// proxies and an X-Forwarded-For header anyone may have written. The answer is the peer itself
// unless the peer is a trusted proxy; otherwise it is an address from the header with only
// trusted proxies to its right, or the last trusted hop when the header runs out or turns to
// garbage. The proxy ranges are checked bit by bit, and each one printed reads back the same.
#include "check.hpp"
#include "client_address.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ip = boost::asio::ip;
using korvel::fuzz::require;
using korvel::server::TrustedProxy;

std::vector<unsigned char> bytes_of(const ip::address& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  auto bytes = address.to_v6().to_bytes();
  return {bytes.begin(), bytes.end()};
}

bool bit(const std::vector<unsigned char>& bytes, unsigned index) { return (bytes[index / 8] >> (7 - index % 8)) & 1; }

bool in_range(const TrustedProxy& proxy, const ip::address& address) {
  if (proxy.network.is_v4() != address.is_v4()) return false;
  const auto network = bytes_of(proxy.network);
  const auto candidate = bytes_of(address);
  for (unsigned i = 0; i < proxy.prefix; ++i) {
    if (bit(network, i) != bit(candidate, i)) return false;
  }
  return true;
}

bool trusted(const std::vector<TrustedProxy>& proxies, const ip::address& address) {
  for (const auto& proxy : proxies) {
    if (in_range(proxy, address)) return true;
  }
  return false;
}

// An IPv4 client on an IPv6 socket is that IPv4 client.
ip::address plain(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::optional<ip::address> entry_address(std::string entry) {
  while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.erase(0, 1);
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.pop_back();
  if (entry.find('%') != std::string::npos) return std::nullopt;  // no zone indexes
  boost::system::error_code ec;
  auto address = ip::make_address(entry, ec);
  if (ec) return std::nullopt;
  return plain(address);
}

// The client by the rule, walking the header's entries from the right.
ip::address expected_client(const ip::address& peer, const std::string& header,
                            const std::vector<TrustedProxy>& proxies) {
  ip::address client = plain(peer);
  if (!trusted(proxies, client)) return client;
  std::vector<std::string> entries{""};
  for (char c : header) {
    if (c == ',')
      entries.emplace_back();
    else
      entries.back().push_back(c);
  }
  if (header.empty()) return client;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    auto address = entry_address(*entry);
    if (!address) return client;
    client = *address;
    if (!trusted(proxies, client)) return client;
  }
  return client;
}

ip::address make_peer(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      std::array<unsigned char, 4> bytes{};
      for (auto& b : bytes) b = in.ConsumeIntegral<unsigned char>();
      return ip::address_v4(bytes);
    }
    case 1: {
      std::array<unsigned char, 4> bytes{};
      for (auto& b : bytes) b = in.ConsumeIntegral<unsigned char>();
      return ip::make_address_v6(ip::v4_mapped, ip::address_v4(bytes));
    }
    default: {
      std::array<unsigned char, 16> bytes{};
      for (auto& b : bytes) b = in.ConsumeIntegral<unsigned char>();
      return ip::address_v6(bytes);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<TrustedProxy> proxies;
  const int ranges = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < ranges; ++i) {
    const std::string text = in.ConsumeRandomLengthString(48);
    const auto proxy = korvel::server::parse_trusted_proxy(text);
    if (!proxy) continue;
    require(proxy->prefix <= (proxy->network.is_v4() ? 32u : 128u), "a prefix fits its address family");
    require(!(proxy->network.is_v6() && proxy->network.to_v6().is_v4_mapped()), "a range is never IPv4-mapped IPv6");
    const auto again =
        korvel::server::parse_trusted_proxy(proxy->network.to_string() + "/" + std::to_string(proxy->prefix));
    require(again && again->network == proxy->network && again->prefix == proxy->prefix, "a range reads back");
    require(korvel::server::is_trusted({*proxy}, proxy->network), "a range holds its own address");
    proxies.push_back(*proxy);
  }

  const ip::address peer = make_peer(in);
  const std::string header = in.ConsumeRemainingBytesAsString();
  for (const auto& address : {plain(peer), entry_address(header).value_or(plain(peer))}) {
    require(korvel::server::is_trusted(proxies, address) == trusted(proxies, address), "range checks agree");
  }
  const ip::address client = korvel::server::client_address(peer, header, proxies);
  require(client == expected_client(peer, header, proxies), "the client is the one the rule picks");
  require(!(client.is_v6() && client.to_v6().is_v4_mapped()), "a client is never IPv4-mapped IPv6");
  return 0;
}
