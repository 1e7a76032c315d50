/*
 * Works out which address a connection counts against, and reads the proxy ranges that decide it.
 * Parsing turns IPv4-mapped IPv6 into plain IPv4, so a range and a client written in different
 * forms still compare in one family. client_address walks X-Forwarded-For from the right while the
 * hops lie in trusted ranges, and address_bucket turns an address into the text that limits are
 * kept under.
 */
#include "client_address.hpp"

#include <algorithm>
#include <charconv>

namespace korvel::server {
namespace ip = boost::asio::ip;

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<ip::address> parse_address(std::string_view text) {
  // A zone index names an interface of the machine that wrote it and means nothing here; the
  // parser would also take junk after the '%' ("%-5", "%x", nothing) as a zone.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // An IPv4 client seen through an IPv6 socket is still that IPv4 client.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

std::vector<unsigned char> bytes_of(const ip::address& address) {
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return {bytes.begin(), bytes.end()};
  }
  auto bytes = address.to_v6().to_bytes();
  return {bytes.begin(), bytes.end()};
}

bool in_range(const TrustedProxy& proxy, const ip::address& address) {
  if (proxy.network.is_v4() != address.is_v4()) return false;
  auto network_bytes = bytes_of(proxy.network);
  auto address_bytes = bytes_of(address);
  unsigned bits = proxy.prefix;
  // Compares byte by byte until the prefix is used up: /12 checks the first byte with mask 0xff,
  // then the top 4 bits of the second with 0xf0. A prefix of 0 skips the loop and matches the
  // whole family.
  for (std::size_t i = 0; i < network_bytes.size() && bits > 0; ++i) {
    unsigned take = bits >= 8 ? 8 : bits;
    auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((network_bytes[i] & mask) != (address_bytes[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

}  // namespace

std::optional<TrustedProxy> parse_trusted_proxy(std::string_view text) {
  auto slash = text.find('/');
  auto address = parse_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  unsigned max_prefix = address->is_v4() ? 32 : 128;
  unsigned prefix = max_prefix;
  if (slash != std::string_view::npos) {
    std::string_view bits = text.substr(slash + 1);
    // from_chars stops at the first character it cannot use, so the end pointer is checked too:
    // "/24x" is refused, and so is a slash with nothing after it.
    auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (bits.empty() || ec != std::errc{} || ptr != bits.data() + bits.size() || prefix > max_prefix)
      return std::nullopt;
  }
  return TrustedProxy{*address, prefix};
}

bool is_trusted(const std::vector<TrustedProxy>& proxies, const ip::address& address) {
  for (const auto& proxy : proxies) {
    if (in_range(proxy, address)) return true;
  }
  return false;
}

std::string address_bucket(const ip::address& address) {
  if (address.is_v4()) return address.to_string();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

ip::address client_address(const ip::address& peer, std::string_view forwarded_for,
                           const std::vector<TrustedProxy>& proxies) {
  // Turns a mapped IPv4 peer into IPv4. A peer with a zone index does not parse and is kept as it
  // is.
  ip::address client = parse_address(peer.to_string()).value_or(peer);
  if (!is_trusted(proxies, client)) return client;
  while (!forwarded_for.empty()) {
    auto comma = forwarded_for.rfind(',');
    std::string_view entry = trim(comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
    // Cuts off the entry just taken: for "a, b, p" with p trusted, the next pass reads b and
    // returns it if b is not trusted.
    forwarded_for = comma == std::string_view::npos ? std::string_view{} : forwarded_for.substr(0, comma);
    auto address = parse_address(entry);
    if (!address) return client;  // garbage: stop at the last address we could trust
    client = *address;
    if (!is_trusted(proxies, client)) return client;
  }
  // An empty header ends here with the peer itself, a header of trusted proxies only with its
  // leftmost entry.
  return client;
}

}  // namespace korvel::server
