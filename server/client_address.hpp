#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::server {

// An address or a CIDR range of addresses that may speak for their clients.
struct TrustedProxy {
  boost::asio::ip::address network;
  unsigned prefix;
};

std::optional<TrustedProxy> parse_trusted_proxy(std::string_view text);

bool is_trusted(const std::vector<TrustedProxy>& proxies, const boost::asio::ip::address& address);

// The address rate limits count by. Only when the direct peer is a trusted proxy is
// X-Forwarded-For believed, and then read from the right: the first entry not itself a trusted
// proxy is the client. Entries to the left of it could have been written by anyone.
boost::asio::ip::address client_address(const boost::asio::ip::address& peer, std::string_view forwarded_for,
                                        const std::vector<TrustedProxy>& proxies);

// What per-address limits count by: an IPv4 address itself, and for IPv6 the /64 it lies in,
// since one subscriber is routinely given a whole /64 and could otherwise spread over 2^64
// buckets. Written as the address ("198.51.100.7") or the network ("2001:db8:1:2::/64").
std::string address_bucket(const boost::asio::ip::address& address);

}  // namespace korvel::server
