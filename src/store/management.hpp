// The management settings shared by both roles: where the manager listens and the public TLS entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host_port.hpp"
#include "core/ip.hpp"
#include "core/json.hpp"

namespace tavrin {

// The address a field holds when it is text that parses as an IP address.
std::optional<IPAddress> ipAddressOf(const json::Value* value);

// The keys `management` may hold, and those it must hold.
const std::vector<std::string_view>& managementKeys();
const std::vector<std::string_view>& requiredManagementKeys();

// The public TLS entry when `frontend` is an object with an IP `listen` and a valid `port`.
std::optional<IPEndpoint> frontendEndpoint(const json::Value* management);

// The management section as its validation read it: what the role's own rules compare with.
struct ManagementDocument {
  IPEndpoint listen;  // the saved port
  std::optional<IPEndpoint> frontend;
};

// Whether a listener on address:port would collide with one on listen:listenPort.
bool endpointConflict(const IPAddress& address, std::int64_t port, std::string_view listen, std::int64_t listenPort);

// 0.0.0.0 or ::, the addresses that listen on every interface.
bool isWildcard(const IPAddress& address);
// Same family, bytes and zone.
bool sameAddress(const IPAddress& a, const IPAddress& b);

}  // namespace tavrin
