// The address forms VLESS and SOCKS5 share (IPv4, length-prefixed domain, IPv6); the two protocols
// number them differently.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engines/proxy/protocol/destination.hpp"

namespace tavrin::proxy {

enum class AddressKind { ipv4, domain, ipv6 };

// Reads the address of `kind` at `pos`, advancing it.
Parse readAddress(std::span<const std::uint8_t> bytes, std::size_t& pos, AddressKind kind, Destination& out);
// Appends the type code of the destination's form, then its address.
void appendAddress(std::vector<std::uint8_t>& out, const Destination& d, std::uint8_t ipv4Code, std::uint8_t domainCode,
                   std::uint8_t ipv6Code);

}  // namespace tavrin::proxy
