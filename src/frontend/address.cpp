#include "frontend/address.hpp"

#include "core/ip.hpp"

namespace tavrin {

std::string networkFor(std::string_view address) {
  auto split = splitHostPort(address);
  if (!split) return "tcp4";
  auto ip = parseIP(split->host);
  if (ip && ip->unmapped().v6) return "tcp6";
  return "tcp4";
}

}  // namespace tavrin
