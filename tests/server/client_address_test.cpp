/*
 * Checks how the server settles on a client's address behind proxies, which proxy ranges it
 * accepts and how addresses are grouped for limits. Ranges parsed from text feed the choice of
 * address, and the grouping is tested separately on addresses of both families.
 */
#include "client_address.hpp"

#include <gtest/gtest.h>

namespace korvel::server {
namespace {

namespace ip = boost::asio::ip;

// `value()` throws on a range that doesn't parse, so a typo stops the test instead of quietly
// shortening the list.
std::vector<TrustedProxy> proxies(std::initializer_list<const char*> texts) {
  std::vector<TrustedProxy> out;
  for (const char* text : texts) out.push_back(parse_trusted_proxy(text).value());
  return out;
}

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromTrustedProxies) {
  auto trusted = proxies({"10.0.0.5", "192.168.0.0/16", "fd00::/8"});
  struct {
    const char* peer;
    const char* header;
    const char* client;
  } cases[] = {
      {"203.0.113.9", "198.51.100.1", "203.0.113.9"},                      // untrusted peer: header ignored
      {"10.0.0.5", "", "10.0.0.5"},                                        // trusted, no header
      {"10.0.0.5", "198.51.100.1", "198.51.100.1"},                        // trusted proxy speaks for client
      {"10.0.0.5", "1.2.3.4, 198.51.100.1", "198.51.100.1"},               // leftmost could be forged
      {"10.0.0.5", "1.2.3.4, 198.51.100.1, 192.168.3.3", "198.51.100.1"},  // chain of trusted proxies
      {"10.0.0.5", "garbage, 192.168.3.3", "192.168.3.3"},                 // stop at what can't be read
      {"10.0.0.5", "2001:db8::1%-5, 192.168.3.3", "192.168.3.3"},          // a zone index is not an address
      {"10.0.0.5", " 2001:db8::1 ", "2001:db8::1"},
      {"::ffff:10.0.0.5", "198.51.100.1", "198.51.100.1"},  // v4-mapped peer address
      {"fd12::1", "198.51.100.7", "198.51.100.7"},
      {"10.0.0.6", "198.51.100.1", "10.0.0.6"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client_address(ip::make_address(c.peer), c.header, trusted).to_string(), c.client)
        << c.peer << " / " << c.header;
}

TEST(ClientAddress, ProxyRangesParse) {
  for (const char* ok : {"10.0.0.1", "10.0.0.0/8", "0.0.0.0/0", "::1", "fd00::/8", "::/0"})
    EXPECT_TRUE(parse_trusted_proxy(ok).has_value()) << ok;
  // Prefixes may not exceed the address width, 32 or 128 bits, and a zone index is refused with or
  // without a prefix.
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "host.example", "10.0.0.0/8/8",
                          "fe80::%-5/64", "fe80::1%eth0"})
    EXPECT_FALSE(parse_trusted_proxy(bad).has_value()) << bad;
}

// The two 2001:db8:1:2 addresses differ only in their lower 64 bits and share a bucket;
// 2001:db8:1:3::1 differs above them and gets another.
TEST(ClientAddress, LimitsCountAnIpv4AddressAndAnIpv6Slash64) {
  struct {
    const char* address;
    const char* bucket;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},  // an IPv4 client seen through an IPv6 socket
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_bucket(ip::make_address(c.address)), c.bucket) << c.address;
}

}  // namespace
}  // namespace korvel::server
