#include "frontend/address.hpp"


namespace tavrin {

std::string networkFor(const IPEndpoint& endpoint) { return endpoint.address.unmapped().v6 ? "tcp6" : "tcp4"; }

std::string networkFor(std::string_view address) {
  auto endpoint = parseIPEndpoint(address);
  return endpoint ? networkFor(*endpoint) : "tcp4";
}

}  // namespace tavrin
