// Listen and dial addresses of the public entry, as "host:port" text ("[v6]:port" for IPv6).
#pragma once

#include <string>
#include <string_view>

#include "core/host_port.hpp"

namespace tavrin {

// "tcp6" for an IPv6 literal that is not an IPv4-mapped address, "tcp4" in every other case (an
// IPv4 literal, a host name, an empty host, text that does not split).
std::string networkFor(std::string_view address);
std::string networkFor(const IPEndpoint& endpoint);

}  // namespace tavrin
