// Addresses written as "host:port", with an IPv6 host in square brackets ("[v6]:port").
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

}  // namespace tavrin
