// The values the runtime and the public entry take from a plan, read from its engine options.
#pragma once

#include <cstdint>
#include <string>

#include "render/plan.hpp"

namespace tavrin {

// Relay: host:port of the proxy engine's VLESS inbound, an IPv6 host in brackets; empty on a
// connector. The public entry forwards proxy connections there.
std::string proxyAddress(const Plan& plan);
// Relay: the TLS server name that inbound expects; empty on a connector.
std::string serverName(const Plan& plan);
// Relay: the path of that inbound's certificate chain; empty on a connector.
std::string proxyCertificatePath(const Plan& plan);
// Connector: the port of the local SOCKS entry; 0 on a relay.
std::uint16_t socksPort(const Plan& plan);

}  // namespace tavrin
