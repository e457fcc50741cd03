// Where a request wants to go: an IP address or a domain name, and a port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/ip.hpp"

namespace tavrin::proxy {

struct Destination {
  std::optional<IPAddress> ip;  // set for address requests
  std::string domain;           // set for name requests
  std::uint16_t port = 0;
};

// Result of a parse over the bytes received so far.
enum class Parse { complete, incomplete, invalid };

}  // namespace tavrin::proxy
