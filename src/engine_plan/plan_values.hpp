// The values the runtime and the public entry take from a plan, read from its engine options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/host_port.hpp"
#include "render/plan.hpp"

namespace tavrin {

// Relay: the address and port of the proxy engine's VLESS inbound; none on a connector. The
// public entry forwards proxy connections there.
std::optional<IPEndpoint> proxyAddress(const Plan& plan);
// Relay: the TLS server name that inbound expects; empty on a connector.
std::string serverName(const Plan& plan);
// Relay: the path of that inbound's certificate chain; empty on a connector.
std::string proxyCertificatePath(const Plan& plan);
// Connector: the port of the local SOCKS entry; 0 on a relay.
std::uint16_t socksPort(const Plan& plan);

}  // namespace tavrin
