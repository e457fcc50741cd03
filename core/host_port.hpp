// Addresses written as "host:port", with an IPv6 host in square brackets ("[v6]:port"), and the
// one reading of a port number (and of the digits it is written in) the whole program uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ip.hpp"

namespace tavrin {

struct HostPort {
  std::string host;  // without brackets; may be empty
  std::string port;
};

// "host:port" or "[host]:port"; nothing when the text does not split (no port, a bare IPv6
// address, stray brackets).
std::optional<HostPort> splitHostPort(std::string_view address);

// A count written as ASCII digits and nothing else (no sign, no spaces), up to 2^63 - 1: a port,
// a length in a header.
std::optional<std::int64_t> parseDigits(std::string_view text);

// A port number from 0 to 65535 (0: whichever port the system picks for a listener).
std::optional<std::uint16_t> portNumber(std::int64_t value);
// A port written as 1 to 5 ASCII digits and nothing else: no sign, no spaces.
std::optional<std::uint16_t> parsePort(std::string_view text);

// An IP address and a port, the address kept as it was written (without brackets).
struct IPEndpoint {
  std::string host;
  IPAddress address;
  std::uint16_t port = 0;
};

// "ip:port" or "[ipv6]:port"; nothing for a name, an empty host or a port parsePort refuses.
std::optional<IPEndpoint> parseIPEndpoint(std::string_view address);

// "host:port", the host in brackets when it holds a colon (an IPv6 address).
std::string joinHostPort(std::string_view host, std::uint16_t port);
std::string joinHostPort(const IPEndpoint& endpoint);

}  // namespace tavrin
