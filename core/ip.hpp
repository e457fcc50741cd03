// IP addresses and prefixes as text, parsed strictly: dotted-quad IPv4 without leading zeros,
// RFC 4291 IPv6 (an IPv4 tail allowed, an optional %zone), no brackets and no port.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

struct IPAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
  std::string zone;

  // An IPv4-mapped IPv6 address as its IPv4 address; anything else unchanged.
  IPAddress unmapped() const;
  bool isLoopback() const;
  std::size_t bitLength() const { return v6 ? 128 : 32; }
};

std::optional<IPAddress> parseIP(std::string_view text);

struct IPPrefix {
  IPAddress base;
  unsigned bits = 0;
  // The address has the prefix's family and its first `bits` bits match.
  bool contains(const IPAddress& address) const;
};

// "address/bits" with bits within the family's length.
std::optional<IPPrefix> parsePrefix(std::string_view text);

}  // namespace tavrin
