// The unit one party is taken to hold when connections are counted per source: an IPv4 address,
// or the /64 network of an IPv6 address (one host is usually handed a whole /64).
#pragma once

#include <algorithm>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace tavrin::net {

inline std::string addressGroup(const boost::asio::ip::address& address) {
  namespace ip = boost::asio::ip;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6()).to_string();
  }
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace tavrin::net
