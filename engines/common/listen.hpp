// The one way the engines open a listening TCP socket: address reuse (a restarted engine takes its
// port back while old connections linger in TIME_WAIT), both families on an IPv6 wildcard, and,
// for one listener per reactor on the same address, a shared port.
#pragma once

#include <string>

#include "core/error.hpp"
#include "engines/common/asio.hpp"

namespace tavrin::engines {

enum class PortSharing { none, perReactor };

// Refusals read "listen 127.0.0.1:80: Address already in use".
Result<tcp::acceptor> listenOn(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                               PortSharing sharing = PortSharing::none);

// "1.2.3.4:80" or "[::1]:80".
std::string endpointText(const tcp::endpoint& endpoint);

}  // namespace tavrin::engines
