// Listen and dial addresses of the public entry, as "host:port" text ("[v6]:port" for IPv6).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

struct HostPort {
  std::string host;  // without brackets; may be empty
  std::string port;
};

// "host:port" or "[host]:port"; nothing when the text does not split (no port, a bare IPv6
// address, stray brackets).
std::optional<HostPort> splitHostPort(std::string_view address);

// "tcp6" for an IPv6 literal that is not an IPv4-mapped address, "tcp4" in every other case (an
// IPv4 literal, a host name, an empty host, text that does not split).
std::string networkFor(std::string_view address);

}  // namespace tavrin
